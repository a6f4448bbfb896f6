/*
 * Reads loosely typed JSON members as 32-bit integers, takes the wall-clock time and formats bytes
 * as hex, with no state kept between calls.
 */
#include "adsystem/impl/utils.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace adsystem::impl {

namespace {

using platform::Error;
using platform::ErrorKind;
using platform::JsonNode;

int32_t checkedInt32(double value, const std::string& key) {
  // Written as a negated range test so that NaN, which fails both comparisons, raises too; casting
  // such a value to int32_t would be undefined.
  if (!(value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()))
    throw Error(ErrorKind::Overflow, "\"" + key + "\" is outside the 32-bit range");
  return static_cast<int32_t>(value);
}

}  // namespace

int32_t Utils::OptIntFromJson(const JsonNode* json, const platform::Text& key, int32_t fallback) {
  if (!json || !key) return fallback;
  const JsonNode* member = json->find(*key);
  if (!member || member->isNull()) return fallback;
  switch (member->kind()) {
    case JsonNode::Kind::Integer:
      return member->asInt32();
    case JsonNode::Kind::Float:
      // Rounding precedes the range check: 2.5 gives 2, 3.5 gives 4, and 2147483647.4 still fits
      // while 2147483647.5 rounds up and raises.
      return checkedInt32(std::nearbyint(member->asDouble()), *key);  // half to even by default
    case JsonNode::Kind::Text:
      return static_cast<int32_t>(platform::parseDecimal(member->asText(), *key, std::numeric_limits<int32_t>::min(),
                                                        std::numeric_limits<int32_t>::max()));
    case JsonNode::Kind::Boolean:
      return member->asBoolean() ? 1 : 0;
    default:
      throw Error(ErrorKind::InvalidCast, "\"" + *key + "\" is not a number");
  }
}

// Reads the system clock, which can be set back, so a later call may return a smaller value.
double Utils::GetMilliSeconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double, std::milli>(now).count();
}

std::string Utils::AsHex(std::span<const uint8_t> buf) {
  return platform::toHex(std::vector<uint8_t>(buf.begin(), buf.end()));
}

}  // namespace adsystem::impl
