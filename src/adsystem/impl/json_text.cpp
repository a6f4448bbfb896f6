#include "adsystem/impl/json_text.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "platform/errors.h"

namespace adsystem::impl {

namespace {

using platform::JsonNode;

// The shortest text that reads back as `value`, laid out as the invariant culture writes doubles:
// plain digits for decimal exponents from -5 to 14, otherwise "d.dddE+XX" with at least two
// exponent digits.
std::string numberText(double value) {
  char scientific[64];
  const auto end = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
  const std::string text(scientific, end);
  const size_t e = text.find('e');
  const int exponent = std::atoi(text.c_str() + e + 1);
  if (exponent >= -5 && exponent < 15) {
    char fixed[400];
    const auto fixedEnd = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed).ptr;
    return std::string(fixed, fixedEnd);
  }
  std::string digits = std::to_string(exponent < 0 ? -exponent : exponent);
  if (digits.size() < 2) digits.insert(0, "0");
  return text.substr(0, e) + (exponent < 0 ? "E-" : "E+") + digits;
}

}  // namespace

platform::Text OptTextFromJson(const JsonNode& json, std::string_view key) {
  const JsonNode* member = json.find(key);
  if (!member) return std::nullopt;
  switch (member->kind()) {
    case JsonNode::Kind::Null:
      return std::nullopt;
    case JsonNode::Kind::Text:
      return std::string(member->asText());
    case JsonNode::Kind::Integer:
      return std::to_string(member->asInt64());
    case JsonNode::Kind::Float:
      return numberText(member->asDouble());
    case JsonNode::Kind::Boolean:
      return std::string(member->asBoolean() ? "True" : "False");
    default:
      throw platform::Error(platform::ErrorKind::InvalidCast, "\"" + std::string(key) + "\" is not a text");
  }
}

}  // namespace adsystem::impl
