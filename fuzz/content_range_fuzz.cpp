// The download's Content-Range reader: outside input, so whatever it accepts must be a range that
// fits its own total, and it must read the same when printed back in the canonical form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "GCS/content_range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto range = GCS::parseContentRange(value);
  if (!range) return 0;
  if (range->first > range->last) std::abort();
  if (range->total && range->last >= *range->total) std::abort();
  const std::string canonical = "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" +
                                (range->total ? std::to_string(*range->total) : std::string("*"));
  if (GCS::parseContentRange(canonical) != range) std::abort();
  return 0;
}
