/*
 * Checks how connectivity is judged, stored and announced, and where error messages go. Init opens
 * the logging channel, evaluates the network, stores the answer in a static flag and then raises
 * the instance's delegate; a status change raised by the network evaluates again for each
 * subscribed instance. The flag and the channel belong to the process and not to an instance, so
 * they carry over from one test to the next. Tests therefore call Init or raise a change before
 * they look at either, and the state before any Init is examined in a child process.
 */
#include "GCS/utils_jovex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "GCS/logging_channel.h"
#include "platform/errors.h"
#include "support/test_services.h"

namespace GCS {
namespace {

using platform::NetworkConnectivityLevel;

std::vector<std::string> channelLines(const platform::test::TestServices& t) {
  return t.storage->logLines(LoggingChannel::logFileOf(UtilsJovex::kChannelName));
}

// With a profile, any level above None is enough, LocalAccess included, and at None a Wi-Fi or
// mobile connection still counts. That leaves no profile and a wired one at None as the
// unconnected cases.
TEST(UtilsJovexEvaluation, LevelOrWifiOrMobileCountsAsConnected) {
  struct Case {
    const char* what;
    std::optional<platform::ConnectionProfile> profile;
    bool connected;
  };
  const Case cases[] = {
      {"no profile", std::nullopt, false},
      {"wired at None", platform::ConnectionProfile{NetworkConnectivityLevel::None, false, false}, false},
      {"wired at LocalAccess", platform::ConnectionProfile{NetworkConnectivityLevel::LocalAccess, false, false}, true},
      {"wired at Constrained", platform::ConnectionProfile{NetworkConnectivityLevel::ConstrainedInternetAccess, false, false}, true},
      {"wired at InternetAccess", platform::ConnectionProfile{NetworkConnectivityLevel::InternetAccess, false, false}, true},
      {"Wi-Fi at None", platform::ConnectionProfile{NetworkConnectivityLevel::None, true, false}, true},
      {"mobile at None", platform::ConnectionProfile{NetworkConnectivityLevel::None, false, true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::FakeNetworkStatus network;
    network.setProfile(c.profile);
    EXPECT_EQ(UtilsJovex::evaluateConnection(network), c.connected);
  }
}

// Checks on the statics of a fresh process; returns 0 when all hold.
int freshProcessChecks() {
  auto t = platform::test::makeTestServices();
  // Offline from the start, so the flag can be seen going from its initial true to false through
  // Init.
  t.network->setOffline();
  UtilsJovex utils(t.services);
  int failed = 0;
  // Each check has its own bit, so the exit status names the failures: 6, for example, means that
  // the flag stayed true after Init and that the log was wrong.
  if (!UtilsJovex::connectedToInternet()) failed |= 1;
  UtilsJovex::LogError("before init");
  utils.Init();
  if (UtilsJovex::connectedToInternet()) failed |= 2;
  UtilsJovex::LogError("after init");
  const std::vector<std::string> expected = {"open channel 4bd2826e-54a1-4ba9-bf63-92b73ea1ac4a", "activity INIT",
                                             "message after init"};
  if (channelLines(t) != expected) failed |= 4;
  return failed;
}

// Statics start fresh only in a fresh process: this runs in a child of its own.
TEST(UtilsJovexFreshProcess, FlagIsTrueAndLogErrorIsDroppedUntilInit) {
  // In this style the child runs the test binary anew instead of continuing a fork of this
  // process, which would inherit statics that earlier tests had already changed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(freshProcessChecks()), ::testing::ExitedWithCode(0), "");
}

class UtilsJovexTest : public ::testing::Test {
 protected:
  platform::test::TestServices t_ = platform::test::makeTestServices();
};

TEST_F(UtilsJovexTest, InitTwiceOpensASecondChannelAndActivity) {
  UtilsJovex utils(t_.services);
  utils.Init();
  UtilsJovex::LogError("first");
  utils.Init();
  UtilsJovex::LogError("");
  UtilsJovex::LogError("two\nlines");
  // Messages go to the channel opened last. An empty message still writes a line, and a line break
  // inside a message stays part of the one entry.
  const std::vector<std::string> expected = {
      "open channel 4bd2826e-54a1-4ba9-bf63-92b73ea1ac4a", "activity INIT", "message first",
      "open channel 4bd2826e-54a1-4ba9-bf63-92b73ea1ac4a", "activity INIT", "message ", "message two\nlines"};
  EXPECT_EQ(channelLines(t_), expected);
}

TEST_F(UtilsJovexTest, InitRaisesTheDelegateOnlyWhenSet) {
  UtilsJovex utils(t_.services);
  // The level is None, so it is the second argument that makes this count as connected. Init must
  // also work without a delegate here.
  t_.network->setOnline(NetworkConnectivityLevel::None, true);
  utils.Init();
  EXPECT_TRUE(UtilsJovex::connectedToInternet());
  std::vector<bool> seen;
  utils.setOnNetworkStatusChange([&](bool connected) { seen.push_back(connected); });
  EXPECT_TRUE(seen.empty()) << "setting the delegate raises nothing";
  t_.network->setOffline();
  utils.Init();
  EXPECT_EQ(seen, std::vector<bool>{false});
  EXPECT_FALSE(UtilsJovex::connectedToInternet());
  UtilsJovex::setConnectedToInternet(true);
  EXPECT_TRUE(UtilsJovex::connectedToInternet()) << "a host write stays until the next evaluation";
}

TEST_F(UtilsJovexTest, DelegateFailureInInitReachesTheCallerAfterTheFlagIsStored) {
  UtilsJovex utils(t_.services);
  utils.setOnNetworkStatusChange([](bool) { throw platform::Error(platform::ErrorKind::Failure, "host failed"); });
  t_.network->setOffline();
  EXPECT_THROW(utils.Init(), platform::Error);
  EXPECT_FALSE(UtilsJovex::connectedToInternet());
  // The exception leaves Init from its last step. The stored flag and this line show that the
  // channel and the flag were dealt with before the delegate was called.
  UtilsJovex::LogError("channel is in place");
  EXPECT_EQ(channelLines(t_).back(), "message channel is in place");
}

TEST_F(UtilsJovexTest, EveryInstanceEvaluatesOnEachChangeAndOutlivesItsOwner) {
  std::atomic<int> first{0}, second{0}, third{0};
  UtilsJovex a(t_.services);
  UtilsJovex b(t_.services);
  a.setOnNetworkStatusChange([&](bool) { ++first; });
  // Adding 1 for connected and 100 for not connected makes the sum tell the answers apart: one of
  // each gives 101, while two equal answers would give 2 or 200.
  b.setOnNetworkStatusChange([&](bool connected) { second += connected ? 1 : 100; });
  {
    // Destroyed before the first change is raised, yet its delegate is still called for both. The
    // counter it refers to is declared outside the block for that reason.
    UtilsJovex gone(t_.services);
    gone.setOnNetworkStatusChange([&](bool) { ++third; });
  }
  t_.network->setOffline();
  // Setting the double offline or online raises nothing by itself; the two explicit raises account
  // for the count of 2. The handlers have finished when the raise returns, so the flag can be read
  // at once.
  t_.network->raiseStatusChanged();
  EXPECT_FALSE(UtilsJovex::connectedToInternet());
  t_.network->setOnline();
  t_.network->raiseStatusChanged();
  EXPECT_TRUE(UtilsJovex::connectedToInternet());
  EXPECT_EQ(first.load(), 2);
  EXPECT_EQ(second.load(), 101);
  EXPECT_EQ(third.load(), 2) << "the subscription is never removed; its state lives on with it";
}

TEST_F(UtilsJovexTest, SubscriptionOutlivingItsNetworkSourceIsHarmless) {
  {
    auto t = platform::test::makeTestServices();
    UtilsJovex utils(t.services);
    utils.setOnNetworkStatusChange([](bool) {});
  }
  UtilsJovex other(t_.services);
  // Raised on the fixture's own network after the other services have gone out of scope. There is
  // no value to compare; the test passes if nothing crashes.
  t_.network->raiseStatusChanged();
  SUCCEED();
}

}  // namespace
}  // namespace GCS
