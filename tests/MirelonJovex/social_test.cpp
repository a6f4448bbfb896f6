// Facebook and Twitter on scripted social services: the events each action leaves for PopTask.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "MirelonJovex/event_queue.h"
#include "MirelonJovex/facebook.h"
#include "MirelonJovex/twitter.h"
#include "support/test_services.h"

namespace MirelonJovex {
namespace {

using platform::FakeTwitterClient;

// Since -1 stands for an empty queue, it is no use as an event value. The two equal events pushed
// in a row must both come out; the queue does not merge duplicates.
TEST(EventQueue, GivesTheOldestFirstAndMinusOneWhenEmpty) {
  EventQueue queue;
  EXPECT_EQ(queue.pop(), -1);
  queue.push(1);
  queue.push(2);
  queue.push(2);
  EXPECT_EQ(queue.pop(), 1);
  EXPECT_EQ(queue.pop(), 2);
  EXPECT_EQ(queue.pop(), 2);
  EXPECT_EQ(queue.pop(), -1);
}

// Four pushers add 2000 events each, so 8000 must be counted in the end. A lost event leaves the
// total below that, and one handed out twice can push it above, because the last drain counts
// whatever is still there.
TEST(EventQueue, AppendsFromSeveralThreadsWhilePoppingLoseNothing) {
  EventQueue queue;
  constexpr int kThreads = 4, kEach = 2000;
  std::atomic<int> popped{0};
  std::vector<std::thread> pushers;
  for (int i = 0; i < kThreads; ++i)
    pushers.emplace_back([&] {
      for (int n = 0; n < kEach; ++n) queue.push(1);
    });
  std::thread popper([&] {
    // Bounded at 32000 attempts, so the thread ends even if events go missing or it runs far ahead
    // of the pushers. What it did not reach is drained after both joins, when no other thread
    // touches the queue.
    for (int n = 0; n < kThreads * kEach * 4 && popped < kThreads * kEach; ++n)
      if (queue.pop() == 1) ++popped;
  });
  for (auto& p : pushers) p.join();
  popper.join();
  while (queue.pop() == 1) ++popped;
  EXPECT_EQ(popped, kThreads * kEach);
}

class FacebookTest : public ::testing::Test {
 protected:
  // Log-ins and log-outs finish on the scheduler, so their events and the id are checked after
  // this wait.
  void settle() { ASSERT_TRUE(t.scheduler->waitIdle()); }

  platform::test::TestServices t = platform::test::makeTestServices({{"facebook_app_id", "123456789012345"}});
};

// The callback address is set before the instance is made, because both ids are expected in the
// session as soon as the constructor has returned.
TEST_F(FacebookTest, NewInstanceSetsTheSessionIdsAndHasNothingPending) {
  t.webAuth->setCallbackUri("tessera-app://example.game/");
  Facebook facebook(t.services);
  EXPECT_EQ(t.facebook->fbAppId(), "123456789012345");
  EXPECT_EQ(t.facebook->winAppId(), "tessera-app://example.game/");
  EXPECT_EQ(facebook.PopTask(), -1);
  EXPECT_EQ(facebook.Getid(), "");
  EXPECT_FALSE(facebook.IsLoggedIn());
}

// The script has to be in place before LogIn(), which starts the work. Event 1 means success here;
// the Twitter tests below use 1 for failure and 2 for success.
TEST_F(FacebookTest, SuccessfulLogInGivesOneEventTheIdAndTheSessionsState) {
  Facebook facebook(t.services);
  t.facebook->scriptLogIn(true, "10001");
  facebook.LogIn();
  settle();
  EXPECT_EQ(facebook.PopTask(), 1);
  EXPECT_EQ(facebook.PopTask(), -1);
  EXPECT_EQ(facebook.Getid(), "10001");
  EXPECT_TRUE(facebook.IsLoggedIn());
  // The nested braces are one empty inner list: a single log-in was made and it asked for no
  // permissions.
  EXPECT_EQ(t.facebook->logInPermissions(), std::vector<std::vector<std::string>>{{}});
}

// The first log-in succeeds to give the instance an id, so that the later failures have something
// they could wrongly erase.
TEST_F(FacebookTest, RefusedOrFailedLogInGivesTwoAndKeepsTheId) {
  Facebook facebook(t.services);
  t.facebook->scriptLogIn(true, "10001");
  facebook.LogIn();
  settle();
  ASSERT_EQ(facebook.PopTask(), 1);

  // A cancelled log-in and a failing SDK give the same single event 2, so the host cannot tell
  // them apart through PopTask.
  for (bool sdkFails : {false, true}) {
    SCOPED_TRACE(sdkFails ? "SDK failure" : "cancelled");
    if (sdkFails) t.facebook->scriptLogInFailure("network down");
    else t.facebook->scriptLogIn(false);
    facebook.LogIn();
    settle();
    EXPECT_EQ(facebook.PopTask(), 2);
    EXPECT_EQ(facebook.PopTask(), -1);
    EXPECT_EQ(facebook.Getid(), "10001");
  }
}

// Nothing is popped between the two log-ins, so both events are pending together and their order
// is really tested.
TEST_F(FacebookTest, EventsOfSeveralLogInsComeOutOldestFirst) {
  Facebook facebook(t.services);
  t.facebook->scriptLogIn(true, "10001");
  facebook.LogIn();
  settle();
  t.facebook->scriptLogIn(false);
  facebook.LogIn();
  settle();
  // Each pending event exactly once, in the order the log-ins ended.
  EXPECT_EQ(facebook.PopTask(), 1);
  EXPECT_EQ(facebook.PopTask(), 2);
  EXPECT_EQ(facebook.PopTask(), -1);
}

// The failing log-out runs first, while there is still an id to keep. Neither result adds an
// event, so a host learns of a log-out from Getid() or IsLoggedIn() and not from PopTask.
TEST_F(FacebookTest, LogOutEmptiesTheIdUnlessItFails) {
  Facebook facebook(t.services);
  t.facebook->scriptLogIn(true, "10001");
  facebook.LogIn();
  settle();
  ASSERT_EQ(facebook.PopTask(), 1);

  t.facebook->setLogOutFailure("SDK says no");
  facebook.LogOut();
  settle();
  EXPECT_EQ(facebook.Getid(), "10001");
  EXPECT_EQ(facebook.PopTask(), -1);

  t.facebook->setLogOutFailure("");
  facebook.LogOut();
  settle();
  EXPECT_EQ(facebook.Getid(), "");
  EXPECT_FALSE(facebook.IsLoggedIn());
  EXPECT_EQ(facebook.PopTask(), -1);
  // The failed attempt counts as well: both calls reached the session.
  EXPECT_EQ(t.facebook->logOuts(), 2);
}

TEST_F(FacebookTest, ALogInOutlivesTheInstance) {
  // Holding the log-in makes sure it is still unfinished when the block below destroys the
  // instance. Its completion then runs without a Facebook object, so it must not depend on that
  // object's lifetime.
  t.facebook->holdLogIns();
  t.facebook->scriptLogIn(true, "10001");
  {
    Facebook facebook(t.services);
    facebook.LogIn();
  }
  t.facebook->releaseLogIns();
  settle();
  EXPECT_TRUE(t.facebook->loggedIn());
}

TEST_F(FacebookTest, WithoutASignInWindowTheLinuxSessionFailsWithoutSendingAnything) {
  t.webAuth->setUnavailable("no display");
  // The real session replaces the fake before Facebook is constructed. It shares the test's HTTP
  // and sign-in fakes, which is how the last two checks can see that neither was used.
  t.services->social->facebook = platform::makeGraphFacebookSession({.http = t.http,
                                                                     .broker = t.webAuth,
                                                                     .secrets = std::make_shared<platform::FakeSecretStore>(),
                                                                     .dialogUrl = "http://127.0.0.1:9/dialog/oauth",
                                                                     .graphUrl = "http://127.0.0.1:9",
                                                                     .redirectUri = "http://127.0.0.1:9/cb"});
  Facebook facebook(t.services);
  facebook.LogIn();
  settle();
  // The missing window arrives as the ordinary failure event, the same one a cancelled log-in
  // gives.
  EXPECT_EQ(facebook.PopTask(), 2);
  EXPECT_EQ(facebook.PopTask(), -1);
  EXPECT_FALSE(facebook.IsLoggedIn());
  EXPECT_TRUE(t.http->requests().empty());
  EXPECT_TRUE(t.webAuth->requestUris().empty());
}

class TwitterTest : public ::testing::Test {
 protected:
  // Kept as a constant because the logging test searches the log for this exact text.
  static constexpr const char* kSecret = "consumersecret-that-must-never-be-logged";

  // One FollowKarvelind, run to its end; the events it left.
  std::vector<int32_t> followOnce() {
    // A new instance for each run, so the list holds the events of this follow and none from an
    // earlier one. EXPECT is used below because ASSERT cannot leave a function that returns a
    // value.
    Twitter twitter(t.services);
    twitter.FollowKarvelind();
    EXPECT_TRUE(t.scheduler->waitIdle());
    std::vector<int32_t> events;
    // Pops until -1 and keeps what came, so a surplus event makes the list longer and fails the
    // comparison.
    for (int32_t e = twitter.PopTask(); e != -1; e = twitter.PopTask()) events.push_back(e);
    return events;
  }

  platform::test::TestServices t = platform::test::makeTestServices({{"twitter_consumer_key", "consumerkey"},
                                                                      {"twitter_consumer_secret", kSecret},
                                                                      {"twitter_oauth_callback", "https://maker.example/cb"},
                                                                      {"twitter_screen_name", "MakerAccount"}});
};

// Event 2 means the follow was accepted and 1 that it was not, whichever step stopped it. The call
// counts show how far each run got: a cancelled sign-in has one authorize call and no follow.
TEST_F(TwitterTest, EachRoadEndsInItsEvent) {
  using A = FakeTwitterClient::Authorize;
  using F = FakeTwitterClient::Follow;
  struct Case {
    const char* name;
    bool saved;
    A authorize;
    F follow;
    std::vector<int32_t> events;
    int authorizeCalls;
    size_t follows;
  };
  // The rows with saved credentials script the sign-in to fail, so they would show a wrong event
  // or a count of 1 if the sign-in were tried anyway.
  const Case cases[] = {
      {"saved credentials, follow accepted", true, A::Fail, F::Succeed, {2}, 0, 1},
      {"saved credentials, follow refused", true, A::Fail, F::Refuse, {1}, 0, 1},
      {"signed in, follow accepted", false, A::Grant, F::Succeed, {2}, 1, 1},
      {"sign-in cancelled", false, A::Cancel, F::Succeed, {1}, 1, 0},
      {"sign-in failed", false, A::Fail, F::Succeed, {1}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client starts the counters at zero for each row. Both pointers must change together:
    // the code under test uses the one in services, the checks use the one in t.
    t.twitter = std::make_shared<FakeTwitterClient>();
    t.services->social->twitter = t.twitter;
    t.twitter->setSaved(c.saved);
    t.twitter->setAuthorize(c.authorize);
    t.twitter->setFollow(c.follow);
    EXPECT_EQ(followOnce(), c.events);
    EXPECT_EQ(t.twitter->authorizeCalls(), c.authorizeCalls);
    EXPECT_EQ(t.twitter->follows().size(), c.follows);
  }
}

TEST_F(TwitterTest, TheDeploymentGivesCredentialsCallbackAndAccount) {
  t.twitter->setSaved(true);
  ASSERT_EQ(followOnce(), std::vector<int32_t>{2});
  const auto calls = t.twitter->authorizers();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].credentials.consumerKey, "consumerkey");
  EXPECT_EQ(calls[0].credentials.consumerSecret, kSecret);
  EXPECT_TRUE(calls[0].compression);
  EXPECT_EQ(calls[0].callbackUri, "https://maker.example/cb");
  EXPECT_EQ(t.twitter->follows(), std::vector<std::string>{"MakerAccount"});

  // Every follow makes a new authorizer.
  ASSERT_EQ(followOnce(), std::vector<int32_t>{2});
  // The fake keeps its records between runs: one authorizer from the first follow and one from the
  // second.
  EXPECT_EQ(t.twitter->authorizers().size(), 2u);
}

TEST_F(TwitterTest, WithoutConsumerKeyOrSecretTheFailureComesAtOnceAndNothingIsTried) {
  // Neither setting, the key alone and the secret alone: each half is useless without the other.
  for (const auto& settings : {std::map<std::string, std::string>{},
                               std::map<std::string, std::string>{{"twitter_consumer_key", "consumerkey"}},
                               std::map<std::string, std::string>{{"twitter_consumer_secret", kSecret}}}) {
    auto bare = platform::test::makeTestServices(settings);
    // With saved credentials the follow would otherwise succeed, so the failure can come from the
    // missing settings alone.
    bare.twitter->setSaved(true);
    Twitter twitter(bare.services);
    twitter.FollowKarvelind();
    // Already there when the call returns.
    EXPECT_EQ(twitter.PopTask(), 1);
    // Waiting and popping again shows that the early failure left no scheduled work that adds a
    // second event.
    ASSERT_TRUE(bare.scheduler->waitIdle());
    EXPECT_EQ(twitter.PopTask(), -1);
    EXPECT_TRUE(bare.twitter->authorizers().empty());
    EXPECT_TRUE(bare.twitter->follows().empty());
  }
}

TEST_F(TwitterTest, WithoutSettingsTheDocumentedDefaultsApply) {
  // Key and secret are the two settings a follow cannot do without; callback and screen name are
  // left out so that their defaults show.
  auto bare = platform::test::makeTestServices({{"twitter_consumer_key", "k"}, {"twitter_consumer_secret", "s"}});
  bare.twitter->setSaved(true);
  Twitter twitter(bare.services);
  twitter.FollowKarvelind();
  ASSERT_TRUE(bare.scheduler->waitIdle());
  EXPECT_EQ(twitter.PopTask(), 2);
  EXPECT_EQ(bare.twitter->follows(), std::vector<std::string>{Twitter::kDefaultScreenName});
  EXPECT_EQ(bare.twitter->authorizers().at(0).callbackUri, Twitter::kDefaultCallback);
}

// Steps that fail before the API's outcome is known end in Event_Failed as well: every follow
// that ends adds one event, so a host waiting for it never waits for ever.
TEST_F(TwitterTest, FailuresOutsideTheRoadAreLoggedWithoutSecretAndEndInTheFailureEvent) {
  // A plain function pointer is enough, as the lambdas in the table capture nothing.
  struct Case {
    const char* name;
    void (*script)(FakeTwitterClient&);
    const char* logged;
  };
  // Each row fails one step later than the one before. The last two set saved credentials so that
  // the run gets past the sign-in to the step it is meant to break.
  const Case cases[] = {
      {"authorizer", [](FakeTwitterClient& c) { c.setCreateAuthorizerFails(true); }, "creating the authorizer"},
      {"context", [](FakeTwitterClient& c) { c.setSaved(true), c.setCreateContextFails(true); }, "creating the context"},
      {"follow call", [](FakeTwitterClient& c) { c.setSaved(true), c.setFollow(FakeTwitterClient::Follow::FailAtOnce); },
       "requesting the follow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t.twitter = std::make_shared<FakeTwitterClient>();
    t.services->social->twitter = t.twitter;
    c.script(*t.twitter);
    EXPECT_EQ(followOnce(), std::vector<int32_t>{1});
    // The log is shared by the three runs, so the newest line belongs to this case, and the search
    // after the loop covers the lines of them all.
    const auto lines = t.log->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(c.logged), std::string::npos) << lines.back();
  }
  for (const auto& line : t.log->lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
}

TEST_F(TwitterTest, PopTaskOnANewInstanceGivesMinusOne) {
  Twitter twitter(t.services);
  EXPECT_EQ(twitter.PopTask(), -1);
}

}  // namespace
}  // namespace MirelonJovex
