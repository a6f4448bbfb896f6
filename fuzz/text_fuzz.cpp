// The host's text: any sequence of UTF-16 units survives the trip through UTF-8 (WTF-8) and back,
// and any bytes read as UTF-8 give units that survive it too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string units;
  for (size_t i = 0; i + 1 < size; i += 2) units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  const std::string bytes = platform::toUtf8(units);
  if (platform::toUtf16(bytes) != units) std::abort();

  // Cut anywhere and joined again, the text is the same.
  const size_t cut = size ? data[0] % (units.size() + 1) : 0;
  std::string joined = platform::toUtf8(std::u16string_view(units).substr(0, cut));
  platform::appendUtf8(joined, platform::toUtf8(std::u16string_view(units).substr(cut)));
  if (joined != bytes) std::abort();

  const std::u16string read = platform::toUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  if (platform::toUtf16(platform::toUtf8(read)) != read) std::abort();
  return 0;
}
