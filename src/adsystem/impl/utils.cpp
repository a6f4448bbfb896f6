#include "adsystem/impl/utils.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "platform/crypto.h"
#include "platform/errors.h"

namespace adsystem::impl {

namespace {

using platform::Error;
using platform::ErrorKind;
using platform::JsonNode;

int32_t checkedInt32(double value, const std::string& key) {
  if (!(value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()))
    throw Error(ErrorKind::Overflow, "\"" + key + "\" is outside the 32-bit range");
  return static_cast<int32_t>(value);
}

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A decimal integer with optional blanks around it and one leading sign.
int32_t parseDecimal(const std::string& text, const std::string& key) {
  size_t begin = 0, end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  bool negative = false;
  if (begin < end && (text[begin] == '+' || text[begin] == '-')) negative = text[begin++] == '-';
  if (begin == end) throw Error(ErrorKind::Format, "\"" + key + "\" holds no integer");
  // Accumulate in 64 bits with the sign so that the 32-bit minimum parses.
  int64_t value = 0;
  for (size_t i = begin; i < end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') throw Error(ErrorKind::Format, "\"" + key + "\" is not a decimal integer");
    value = value * 10 + (c - '0');
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1)
      throw Error(ErrorKind::Overflow, "\"" + key + "\" is outside the 32-bit range");
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max())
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
      return checkedInt32(std::nearbyint(member->asDouble()), *key);  // half to even by default
    case JsonNode::Kind::Text:
      return parseDecimal(member->asText(), *key);
    case JsonNode::Kind::Boolean:
      return member->asBoolean() ? 1 : 0;
    default:
      throw Error(ErrorKind::InvalidCast, "\"" + *key + "\" is not a number");
  }
}

double Utils::GetMilliSeconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double, std::milli>(now).count();
}

std::string Utils::AsHex(std::span<const uint8_t> buf) {
  return platform::toHex(std::vector<uint8_t>(buf.begin(), buf.end()));
}

}  // namespace adsystem::impl
