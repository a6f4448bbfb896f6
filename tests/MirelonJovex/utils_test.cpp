/*
 * Checks the helpers a host calls for cached settings, mailto links, toasts, window settings,
 * GUIDs and longer execution, all against fake services. A test sets up a fake, makes the call and
 * reads back what the fake recorded. Mail sent through Subscribe and requests for more execution
 * time run on the scheduler, so those tests wait for it to be idle before they look. Several
 * helpers swallow platform errors and leave at most a log line, while the cache and the direct
 * mail call throw to their caller.
 */
#include "MirelonJovex/utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>
#include <set>

#include "platform/errors.h"
#include "support/test_services.h"

namespace MirelonJovex {
namespace {

using platform::Text;
using namespace std::chrono_literals;

class UtilsTest : public ::testing::Test {
 protected:
  platform::test::TestServices t_ = platform::test::makeTestServices({{"newsletter_address", "news@example.com"}});
  // Declared after t_ because members are built in order and this one needs the services. The null
  // second argument means there is no initializer to run.
  Utils utils_{t_.services, nullptr};
};

// The initializer runs once, inside the constructor, and its exception passes through, so no
// half-made Utils is left.
TEST_F(UtilsTest, ConstructionRunsTheInitializerAndFailsWithIt) {
  int runs = 0;
  Utils counted(t_.services, [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_THROW(Utils(t_.services, [] { throw platform::Error(platform::ErrorKind::InvalidCast, "stored OS"); }),
               platform::Error);
}

// Keys reach the settings store exactly as the host wrote them, so values are shared with whatever
// else uses that store. A prefix added later would hide the values already stored.
TEST_F(UtilsTest, CacheKeepsTheHostsKeysUnchanged) {
  EXPECT_EQ(utils_.GetFromCache("level"), "") << "never written";
  utils_.SaveToCache("level", "3");
  EXPECT_EQ(t_.settings->getText("level"), std::optional<std::string>("3")) << "no prefix of ours";
  utils_.SaveToCache("level", "4");
  EXPECT_EQ(utils_.GetFromCache("level"), "4") << "the second value wins";
  utils_.DeleteFromCache("level");
  EXPECT_EQ(utils_.GetFromCache("level"), "");
  EXPECT_NO_THROW(utils_.DeleteFromCache("level")) << "an absent key";
  utils_.SaveToCache("empty", "");
  // Read from the store itself, since GetFromCache gives an empty text for an absent key too. An
  // empty value is stored; it does not remove the key.
  EXPECT_EQ(t_.settings->getText("empty"), std::optional<std::string>(""));
}

TEST_F(UtilsTest, CacheGivesNumbersOfOtherPartsAsDecimalText) {
  t_.settings->set("small", int32_t{-42});
  // Too large for 32 bits, so a conversion through int32_t would show.
  t_.settings->set("large", int64_t{5000000000});
  EXPECT_EQ(utils_.GetFromCache("small"), "-42");
  EXPECT_EQ(utils_.GetFromCache("large"), "5000000000");
}

TEST_F(UtilsTest, CacheRefusesANullKeyAndRemovesForANullValue) {
  // An empty key is refused just like a null one, by all three calls.
  for (const Text& key : {Text(), Text("")}) {
    EXPECT_THROW(utils_.SaveToCache(key, "x"), platform::Error);
    EXPECT_THROW(utils_.GetFromCache(key), platform::Error);
    EXPECT_THROW(utils_.DeleteFromCache(key), platform::Error);
  }
  utils_.SaveToCache("k", "v");
  // Saving null is a removal, unlike saving an empty text, which stays in the store.
  utils_.SaveToCache("k", std::nullopt);
  EXPECT_EQ(t_.settings->get("k"), std::nullopt);
}

TEST(UtilsUrlEncodeForEmail, KeepsLettersDigitsAndSpacesAndEncodesTheRest) {
  struct Case {
    const char* text;
    const char* encoded;
  };
  // Encoding works on bytes: the plus sign is byte 2B and becomes %2B, and the accented letter is
  // two bytes in UTF-8, so it becomes two escapes. Spaces are left alone here and turn into %20 in
  // the finished URI.
  const Case cases[] = {
      {"", ""},
      {"Az09", "Az09"},
      {"two words", "two words"},
      {"1+1", "1%2B1"},
      {"a\r\nb", "a%0D%0Ab"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"a&cc=x@y?#%/", "a%26cc%3Dx%40y%3F%23%25%2F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Utils::UrlEncodeForEmail(std::string(c.text)), c.encoded);
  }
  EXPECT_THROW(Utils::UrlEncodeForEmail(std::nullopt), platform::Error);
}

TEST(UtilsMailtoUri, HostTextCannotChangeTheUrisStructure) {
  // Each argument carries characters that would start a new field if they got through. In the
  // addresses the @ survives while ?, = and & are escaped; in subject and body the @ is escaped
  // too, and the dot stays.
  const std::string uri = Utils::MailtoUri("news@example.com?body=spam&x", Text("a@b.c&bcc=evil@x"), std::nullopt,
                                           "Hi & bye?", "x=1&cc=evil@x.com\n#end");
  EXPECT_EQ(uri,
            "mailto:news@example.com%3Fbody%3Dspam%26x?subject=Hi%20%26%20bye%3F&cc=a@b.c%26bcc%3Devil@x"
            "&body=x%3D1%26cc%3Devil%40x.com%0A%23end");
  EXPECT_TRUE(platform::isLaunchableUri(uri));
  // An empty cc is left out just like a null one, and bcc takes its place between subject and
  // body.
  EXPECT_EQ(Utils::MailtoUri("a@b.c", Text(""), Text("c@d.e"), "s", "b"), "mailto:a@b.c?subject=s&bcc=c@d.e&body=b");
}

TEST_F(UtilsTest, SendEmailChecksRecipientSubjectAndBodyInOrder) {
  struct Case {
    Text recipient, subject, body;
    const char* message;
  };
  // Several rows have more than one bad argument, which fixes the order of the checks: with all
  // three null the recipient is named, and with an empty subject and a null body the subject is.
  // The spelling in the messages is compared letter by letter.
  const Case cases[] = {
      {Text(), Text(), Text(), "recipient must not be null or emtpy"},
      {Text(""), Text("s"), Text("b"), "recipient must not be null or emtpy"},
      {Text("a@b.c"), Text(""), Text(), "subject must not be null or emtpy"},
      {Text("a@b.c"), Text("s"), Text(), "body must not be null or emtpy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      Utils::SendEmailOverMailTo(*t_.ui, c.recipient, std::nullopt, std::nullopt, c.subject, c.body);
      ADD_FAILURE() << "no error";
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.kind(), platform::ErrorKind::InvalidArgument);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_TRUE(t_.ui->launchedUris().empty());
  // A launch the platform turns down is reported as false and not as an exception; exceptions are
  // kept for bad arguments.
  t_.ui->setLaunchResult(false);
  EXPECT_FALSE(Utils::SendEmailOverMailTo(*t_.ui, Text("a@b.c"), std::nullopt, std::nullopt, Text("s"), Text("b")));
}

TEST_F(UtilsTest, SubscribeMailsTheNewsletterOnTheScheduler) {
  Utils::Subscribe(t_.services, Text("Please add me\nThanks"), Text("Join the list"));
  // Subscribe hands the mail to the scheduler, so the launch list is complete only after this
  // wait.
  ASSERT_TRUE(t_.scheduler->waitIdle());
  const std::vector<std::string> expected = {
      "mailto:news@example.com?subject=Join%20the%20list&body=Please%20add%20me%0AThanks"};
  EXPECT_EQ(t_.ui->launchedUris(), expected);
}

TEST_F(UtilsTest, SubscribeWithoutTitleBodyOrAddressLaunchesNothing) {
  Utils::Subscribe(t_.services, Text(""), Text("title"));
  Utils::Subscribe(t_.services, Text("body"), std::nullopt);
  // Services without a newsletter address, with a log of their own, so the two lines counted below
  // come from the first two calls.
  auto unset = platform::test::makeTestServices();
  Utils::Subscribe(unset.services, Text("body"), Text("title"));
  ASSERT_TRUE(t_.scheduler->waitIdle());
  ASSERT_TRUE(unset.scheduler->waitIdle());
  EXPECT_TRUE(t_.ui->launchedUris().empty());
  EXPECT_TRUE(unset.ui->launchedUris().empty());
  auto lines = t_.log->lines();  // the two ran on the pool side by side
  // Sorting makes the order independent of which task finished first: the line about the body
  // comes before the one about the subject.
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("body must not be null or emtpy"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("subject must not be null or emtpy"), std::string::npos) << lines[1];
}

TEST_F(UtilsTest, RegisterNotificationSchedulesTheToastAtNowPlusTheDelay) {
  // Clock readings on both sides of the call bracket the unknown moment at which it reads the
  // time. The delay is in seconds and its fraction counts: 90.5 becomes 90500 ms.
  const auto before = platform::WallClock::now();
  utils_.RegisterNotification("Energy full", "Come back and play", 90.5);
  const auto after = platform::WallClock::now();
  const auto scheduled = t_.ui->scheduledToasts();
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].toast.title, "Energy full");
  EXPECT_EQ(scheduled[0].toast.message, "Come back and play");
  EXPECT_GE(scheduled[0].toast.deliveryTime, before + 90500ms);
  EXPECT_LE(scheduled[0].toast.deliveryTime, after + 90500ms);

  utils_.RegisterNotification(std::nullopt, std::nullopt, 10);
  ASSERT_EQ(t_.ui->scheduledToasts().size(), 2u);
  EXPECT_EQ(t_.ui->scheduledToasts()[1].toast.title, "") << "null is the empty text";
}

TEST_F(UtilsTest, RegisterNotificationDropsDelaysThePlatformRefusesOrCannotAdd) {
  // Zero and negative delays are not in the future, NaN and the infinities are no durations, and
  // 1e300 seconds cannot be added to the clock without overflow. Each is dropped without an
  // exception, so the host gets no sign that no toast will come.
  for (double delay : {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
    SCOPED_TRACE(delay);
    EXPECT_NO_THROW(utils_.RegisterNotification("t", "m", delay));
  }
  EXPECT_TRUE(t_.ui->scheduledToasts().empty());
}

TEST_F(UtilsTest, RemoveAllNotificationsRemovesEveryScheduledToastOnly) {
  EXPECT_NO_THROW(utils_.RemoveAllNotifications()) << "nothing scheduled";
  // Due after one millisecond, so deliverDue() with a time one second ahead delivers this toast
  // and leaves the other two scheduled.
  utils_.RegisterNotification("soon", "m", 0.001);
  utils_.RegisterNotification("later", "m", 600);
  // Put into the schedule without going through Utils: removal clears the whole schedule, not just
  // the toasts Utils registered.
  t_.ui->addToSchedule({"not ours", "m", platform::WallClock::now() + 1h});
  t_.ui->deliverDue(platform::WallClock::now() + 1s);
  utils_.RemoveAllNotifications();
  EXPECT_TRUE(t_.ui->scheduledToasts().empty());
  ASSERT_EQ(t_.ui->delivered().size(), 1u) << "a delivered toast is not touched";
  EXPECT_EQ(t_.ui->delivered()[0].title, "soon");
}

// Fails the n-th removal.
class FailingRemovalUi : public platform::RecordingUi {
 public:
  // Counted from 1, so 2 lets the first removal through and fails the second.
  explicit FailingRemovalUi(int failAt) : failAt_(failAt) {}
  void removeFromSchedule(uint64_t id) override {
    // The counter rises before the comparison and also for the call that throws, so exactly one
    // removal fails.
    if (++calls_ == failAt_) throw platform::Error(platform::ErrorKind::Failure, "refused");
    RecordingUi::removeFromSchedule(id);
  }

 private:
  int failAt_;
  int calls_ = 0;
};

TEST_F(UtilsTest, ARemovalThatFailsLeavesTheRestScheduled) {
  auto ui = std::make_shared<FailingRemovalUi>(2);
  // The swap works although utils_ already exists, because it looks up the UI through the shared
  // services at each call.
  t_.services->ui = ui;
  for (const char* title : {"a", "b", "c"}) utils_.RegisterNotification(title, "m", 60);
  // The first toast goes, the second removal throws and the loop stops there, so the third is
  // never tried. The caller sees no exception and has to count on toasts possibly remaining.
  EXPECT_NO_THROW(utils_.RemoveAllNotifications());
  const auto left = ui->scheduledToasts();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].toast.title, "b");
  EXPECT_EQ(left[1].toast.title, "c");
}

TEST_F(UtilsTest, WindowSettingsApplyWhereThePlatformHasThem) {
  Utils::SetLaunchInFullscreen(*t_.services);
  Utils::SetWindowMinSize(*t_.services, 800, 600);
  EXPECT_EQ(t_.ui->launchWindowingMode(), platform::WindowingMode::FullScreen);
  EXPECT_EQ(t_.ui->minSize(), (platform::WindowSize{800, 600}));

  auto bare = platform::test::makeTestServices();
  // Where the platform lacks these settings, both calls do nothing and report nothing; the empty
  // optionals show that no value was stored.
  bare.ui->setWindowSettingsAvailable(false);
  EXPECT_NO_THROW(Utils::SetLaunchInFullscreen(*bare.services));
  EXPECT_NO_THROW(Utils::SetWindowMinSize(*bare.services, 1, 1));
  EXPECT_EQ(bare.ui->launchWindowingMode(), std::nullopt);
  EXPECT_EQ(bare.ui->minSize(), std::nullopt);
}

TEST(UtilsCreateGuid, LowercaseEightFourFourFourTwelveAndNewEachTime) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string guid = Utils::CreateGuid();
    // regex_match has to match the whole text, so braces or stray characters around the GUID would
    // fail too.
    EXPECT_TRUE(std::regex_match(guid, form)) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(UtilsTest, AppDataFolderPathIsTheLocalFolderWithoutATrailingSeparator) {
  const std::string path = Utils::GetAppDataFolderPath(*t_.services);
  EXPECT_EQ(path, t_.storage->localFolderPath());
  // ASSERT and not EXPECT, since back() on an empty string is undefined.
  ASSERT_FALSE(path.empty());
  EXPECT_NE(path.back(), '/');
}

TEST_F(UtilsTest, ExtendExecutionTimeKeepsAnAllowedSessionAndClosesADeniedOne) {
  struct Case {
    platform::ExtendedExecutionResult result;
    std::string failure;
    bool closed;
  };
  const Case cases[] = {
      {platform::ExtendedExecutionResult::Allowed, "", false},
      {platform::ExtendedExecutionResult::Denied, "", true},
  };
  for (const auto& c : cases) {
    // Fresh services for each row, so exactly one session is on record whichever row runs.
    auto t = platform::test::makeTestServices();
    t.appModel->setExtensionResult(c.result);
    Utils utils(t.services, nullptr);
    utils.ExtendExecutionTime();
    ASSERT_TRUE(t.scheduler->waitIdle());
    const auto sessions = t.appModel->sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0]->requested());
    EXPECT_EQ(sessions[0]->reason(), platform::ExtendedExecutionReason::Unspecified);
    // An allowed session has to stay open, since closing it would give the extra time back; a
    // denied one is of no use and is closed.
    EXPECT_EQ(sessions[0]->closed(), c.closed);
  }
}

// The request fails on the scheduler, after the call has returned, so the log is the one place
// where the reason can be found.
TEST_F(UtilsTest, ExtendExecutionTimeLogsAFailedRequestAndReturnsNormally) {
  t_.appModel->setRequestFailure("no extension service");
  utils_.ExtendExecutionTime();
  ASSERT_TRUE(t_.scheduler->waitIdle());
  const auto lines = t_.log->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("no extension service"), std::string::npos);
}

TEST_F(UtilsTest, DeviceRegionCountryIsThePlatformsHomeRegion) {
  // Compared with the fake's own value and not a literal, so the check holds for whatever region
  // the fake is given.
  EXPECT_EQ(utils_.GetDeviceRegionCountry(), t_.device->homeRegion());
}

}  // namespace
}  // namespace MirelonJovex
