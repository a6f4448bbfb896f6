// Script documents of the development server: the example file and what is refused.

#include <gtest/gtest.h>

#include "script.h"

namespace devserver {
namespace {

// Ties the example file to fixed positions: entries 2, 3 and 4 of "ss" must stay the failing
// status, the wrong signature and the two-second delay. Inserting an answer before them means
// changing the indexes below.
TEST(ScriptTest, ExampleFileHasTheDocumentedAnswers) {
  Script script = loadScriptFile(TESSERA_DEVSERVER_EXAMPLE);
  ASSERT_FALSE(script["ss"].empty());
  const Json& first = *script["ss"][0].body;
  for (const char* member : {"TestMode", "Refresh", "OfferID", "OfferTime", "rewards", "Video"}) {
    EXPECT_TRUE(first.contains(member)) << member;
  }
  // Holds only if Json keeps members in insertion order; a sorted object would put "OfferID"
  // first.
  EXPECT_EQ(first.begin().key(), "TestMode");  // order kept as written
  EXPECT_FALSE(first.contains("Stamp"));       // left to the automatic stamp
  ASSERT_FALSE(script["appsWall"].empty());
  const Json& wall = *script["appsWall"][0].body;
  ASSERT_TRUE(wall.is_array());
  for (const auto& entry : wall) {
    for (const char* member : {"AppID", "Icon", "h", "Name", "Desc", "Link"}) {
      EXPECT_TRUE(entry.contains(member)) << member;
    }
  }
  EXPECT_EQ(script["ss"][2].status, 500);
  EXPECT_EQ(script["ss"][3].signature, Signature::Wrong);
  EXPECT_EQ(script["ss"][4].delay, std::chrono::milliseconds(2000));
}

// Sets all the members in one entry, so one that is parsed but not stored shows up. A negative
// stamp is accepted.
TEST(ScriptTest, EveryMemberIsRead) {
  Script script = scriptFromJson(Json::parse(R"({"err": [{
      "text": "raw", "body": {"a": 1}, "autoStamp": false, "stamp": -5, "status": 503,
      "signature": "twoFirstWrong", "delayMs": 7, "close": "midBody"}]})"));
  const Answer& a = script.at("err").at(0);
  EXPECT_EQ(a.text, "raw");
  EXPECT_EQ(a.body, Json::parse(R"({"a": 1})"));
  EXPECT_EQ(a.autoStamp, false);
  EXPECT_EQ(a.stamp, -5);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.signature, Signature::TwoFirstWrong);
  EXPECT_EQ(a.delay, std::chrono::milliseconds(7));
  EXPECT_EQ(a.cut, Cut::MidBody);
}

TEST(ScriptTest, MistakesAreRefusedWithTheirName) {
  struct Case {
    const char* document;
    // Text that the error message must contain, so the person editing a script can find the
    // mistake.
    const char* named;
  } cases[] = {
      {R"([])", "object"},
      {R"({"refresh": []})", "refresh"},
      {R"({"ss": {}})", "\"ss\" must be an array"},
      {R"({"ss": [1]})", "object"},
      {R"({"ss": [{"Body": {}}]})", "Body"},
      {R"({"ss": [{"text": 5}]})", "text"},
      {R"({"ss": [{"status": 99}]})", "status"},
      {R"({"ss": [{"status": "500"}]})", "status"},
      {R"({"ss": [{"signature": "bad"}]})", "signature"},
      {R"({"ss": [{"close": true}]})", "close"},
      {R"({"ss": [{"delayMs": -1}]})", "delayMs"},
      {R"({"ss": [{"stamp": 1.5}]})", "stamp"},
      {R"({"ss": [{"stamp": 18446744073709551615}]})", "stamp"},
      {R"({"ss": [{}, {"autoStamp": 1}]})", "entry 1"},
  };
  // Covers unknown names, wrong types and values out of range. Member names are case-sensitive, so
  // "Body" is refused. The stamp 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit
  // integer. Entries count from 0: in the last case the empty entry 0 passes and entry 1 is named.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    try {
      scriptFromJson(Json::parse(c.document));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
  // An unreadable file raises a different exception type than a mistake in the content.
  EXPECT_THROW(loadScriptFile("/nonexistent/script.json"), std::runtime_error);
}

}  // namespace
}  // namespace devserver
