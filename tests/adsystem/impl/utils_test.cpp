/*
 * Pins down how a JSON member becomes a 32-bit integer, and checks two small helpers, the hex text
 * and the millisecond clock. The conversion tests are split by outcome: a value, the fallback, or
 * an error of a certain kind. Each table parses one JSON object and looks up its members by key,
 * so a new case needs both a member in the JSON and a row in the table.
 */
#include "adsystem/impl/utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/errors.h"

namespace adsystem::impl {
namespace {

using platform::ErrorKind;
using platform::JsonNode;

TEST(OptIntFromJson, ConvertsEachKindOfMember) {
  const auto json = JsonNode::parse(R"({
    "int": 5, "zero": 0, "text": "7", "padded": " -12 ", "plus": "+3", "min": "-2147483648",
    "null": null, "true": true, "false": false, "half": 2.5, "halfUp": 3.5, "negHalf": -2.5, "frac": 1.7
  })");
  struct Case {
    const char* key;
    int32_t expected;
  };
  // Fractions round to the nearest integer and ties go to the even one: 2.5 gives 2, 3.5 gives 4,
  // -2.5 gives -2 and 1.7 gives 2. The fallback 42 is expected for the null and missing members
  // alone, so a wrong fallback elsewhere would show.
  const Case cases[] = {
      {"int", 5}, {"zero", 0}, {"text", 7}, {"padded", -12}, {"plus", 3}, {"min", INT32_MIN},
      {"null", 42}, {"missing", 42}, {"true", 1}, {"false", 0}, {"half", 2}, {"halfUp", 4},
      {"negHalf", -2}, {"frac", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(Utils::OptIntFromJson(&json, std::string(c.key), 42), c.expected) << c.key;
}

TEST(OptIntFromJson, NullJsonOrKeyGivesTheFallback) {
  const auto json = JsonNode::parse(R"({"a": 1})");
  EXPECT_EQ(Utils::OptIntFromJson(nullptr, std::string("a"), 9), 9);
  EXPECT_EQ(Utils::OptIntFromJson(&json, std::nullopt, 9), 9);
}

TEST(OptIntFromJson, UnconvertibleMembersRaise) {
  const auto json = JsonNode::parse(R"({
    "abc": "abc", "fraction": "5.0", "empty": "", "sign": "-", "big": 2147483648, "bigText": "2147483648",
    "small": -2147483649, "bigFloat": 3e10, "object": {}, "array": []
  })");
  struct Case {
    const char* key;
    ErrorKind kind;
  };
  // Text must be a whole integer, so "5.0" is a format error although the number 2.5 converts. The
  // overflow cases sit just outside the range: 2147483648 is one above the largest value and
  // -2147483649 one below the smallest.
  const Case cases[] = {
      {"abc", ErrorKind::Format},         {"fraction", ErrorKind::Format}, {"empty", ErrorKind::Format},
      {"sign", ErrorKind::Format},        {"big", ErrorKind::Overflow},    {"bigText", ErrorKind::Overflow},
      {"small", ErrorKind::Overflow},     {"bigFloat", ErrorKind::Overflow}, {"object", ErrorKind::InvalidCast},
      {"array", ErrorKind::InvalidCast},
  };
  for (const auto& c : cases) {
    try {
      Utils::OptIntFromJson(&json, std::string(c.key), 0);
      // Reached only when the call returned normally, which would otherwise let the case pass
      // unnoticed.
      ADD_FAILURE() << c.key << " must raise";
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.key;
    }
  }
  const auto array = JsonNode::parse("[1]");
  EXPECT_THROW(Utils::OptIntFromJson(&array, std::string("a"), 0), platform::Error) << "not an object";
}

TEST(Utils, AsHexAndMilliseconds) {
  // The bytes 0x00 and 0x0F show that each byte keeps its leading zero: without it the text would
  // be "0fa0", not "000fa0".
  const std::vector<uint8_t> bytes = {0x00, 0x0F, 0xA0};
  EXPECT_EQ(Utils::AsHex(bytes), "000fa0");
  EXPECT_EQ(Utils::AsHex({}), "");
  const double ms = Utils::GetMilliSeconds();
  EXPECT_GT(ms, 1.7e12);  // after 2023
}

}  // namespace
}  // namespace adsystem::impl
