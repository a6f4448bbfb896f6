// Any text as a URL: it is refused with InvalidArgument, or its normal form is visible ASCII only
// (so it can go in a request line as it is) and is its own normal form. The same for a host
// setting, and a redirect target is checked without a fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/url.h"

namespace {

bool visibleAscii(std::string_view text) {
  for (const char c : text)
    if (c <= 0x20 || c >= 0x7F || c == '\\') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const std::string normal = platform::normalizeHttpUrl(text);
    if (!visibleAscii(normal) || platform::normalizeHttpUrl(normal) != normal) std::abort();
    if (!normal.starts_with("http://") && !normal.starts_with("https://")) std::abort();
  } catch (const platform::Error& e) {
    if (e.kind() != platform::ErrorKind::InvalidArgument) std::abort();
  }
  try {
    const std::string host = platform::normalizeHttpHost(text);
    if (!visibleAscii(host) || platform::normalizeHttpUrl("http://" + host + "/") != "http://" + host + "/") std::abort();
  } catch (const platform::Error& e) {
    if (e.kind() != platform::ErrorKind::InvalidArgument) std::abort();
  }
  try {
    platform::checkHttpRedirect(text);
  } catch (const platform::Error& e) {
    if (e.kind() != platform::ErrorKind::InvalidArgument) std::abort();
  }
  return 0;
}
