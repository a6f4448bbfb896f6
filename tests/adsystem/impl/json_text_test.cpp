// Text members of answers as the modules read them: every scalar as text, null for none.
#include "adsystem/impl/json_text.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace adsystem::impl {
namespace {

using platform::JsonNode;

// The number rows pin where the text changes form. 1.5e14 is still written out as 150000000000000
// while 1e15 becomes 1E+15, and 0.0001 stays plain while -1.25e-7 becomes -1.25E-07 with a
// two-digit exponent. A whole number written as 5.0 loses its fraction.
TEST(OptTextFromJsonTest, GivesEveryScalarAsText) {
  const std::pair<const char*, platform::Text> cases[] = {
      {R"("abc")", "abc"},   {R"("")", ""},          {"-12", "-12"},
      {"2.5", "2.5"},        {"5.0", "5"},           {"0.0001", "0.0001"},
      {"1.5e14", "150000000000000"},                 {"1e15", "1E+15"},
      {"1e20", "1E+20"},     {"-1.25e-7", "-1.25E-07"}, {"true", "True"},
      {"false", "False"},    {"null", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    // The row's value is pasted in as raw JSON, so text rows have to carry their own quotes.
    const JsonNode json = JsonNode::parse(std::string(R"({"v":)") + value + "}");
    EXPECT_EQ(OptTextFromJson(json, "v"), expected);
  }
  // A missing member gives the same null as a JSON null.
  EXPECT_EQ(OptTextFromJson(JsonNode::parse("{}"), "v"), std::nullopt);
}

TEST(OptTextFromJsonTest, RefusesObjectsArraysAndNonObjects) {
  // The last two texts are valid JSON whose root is no object, so the lookup itself has to refuse
  // them.
  for (const char* text : {R"({"v":{}})", R"({"v":[]})", "[1]", R"("v")"}) {
    SCOPED_TRACE(text);
    try {
      OptTextFromJson(JsonNode::parse(text), "v");
      ADD_FAILURE() << "accepted";
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.kind(), platform::ErrorKind::InvalidCast);
    }
  }
}

}  // namespace
}  // namespace adsystem::impl
