// The store page's version reader: the version text is what stands between the marker and the
// next "</div>" on the marker's line, and a version reads as two to four non-negative numbers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "MirelonJovex/check_for_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using MirelonJovex::CheckForUpdate;
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string_view marker = CheckForUpdate::kVersionMarker;
  if (const auto text = CheckForUpdate::pageVersionText(html)) {
    if (text->find('\n') != std::string::npos || text->find("</div>") != std::string::npos) std::abort();
    if (html.find(std::string(marker) + *text + "</div>") == std::string_view::npos) std::abort();
  }
  if (const auto parts = CheckForUpdate::parseVersion(html)) {
    if (parts->size() != 4 || (*parts)[0] < 0 || (*parts)[1] < 0) std::abort();
    bool ended = false;  // absent components (-1) only at the end
    for (const int64_t part : *parts) {
      if (part > INT32_MAX || part < -1 || (ended && part != -1)) std::abort();
      ended = ended || part == -1;
    }
  }
  return 0;
}
