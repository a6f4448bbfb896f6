/*
 * Exercises the AdSystem singleton directly in C++: its callback queue, its stored consent and its
 * listener fan-outs. The count given at creation decides whether a callback runs at once on the
 * posting thread or waits for ExecuteCallbacks. The singleton is process-wide state, so a new
 * count or a fresh read of the settings needs ApplicationClosing first, and the fixture closes
 * whatever a test leaves open. Settings live in memory in the fixture's services, which is how a
 * value outlasts one singleton and reaches the next within a test.
 */
#include "adsystem/impl/ad_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/testing/memory_settings.h"

namespace adsystem::impl {
namespace {

using ::testing::ElementsAre;

class AdSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services_ = std::make_shared<platform::Services>();
    services_->settings = platform::makeMemorySettings();
  }
  void TearDown() override {
    if (auto system = AdSystem::GetAdSystemInstance()) system->ApplicationClosing();
  }
  std::shared_ptr<AdSystem> create(int32_t count) { return AdSystem::CreateAdSystemInstance(count, services_); }

  // Queues `n` callbacks that record their number in ran_.
  void post(AdSystem& system, int n) {
    // The number is fixed when the callback is posted, not when it runs. Numbers go 0, 1, 2
    // without a gap only while nothing has run: after two posted and run, the next would be 2 + 2
    // = 4. Tests that post again after a drain must reset ran_ and posted_ first.
    for (int i = 0; i < n; ++i) system.AddCallback([this, i = static_cast<int>(ran_.size() + posted_++)] { ran_.push_back(i); });
  }

  std::shared_ptr<platform::Services> services_;
  std::vector<int> ran_;
  int posted_ = 0;
};

// With count 0 nothing is queued: AddCallback returns false, a later drain finds nothing, and an
// exception from the callback reaches the poster.
TEST_F(AdSystemTest, CountZeroRunsAtOnceOnThePostingThread) {
  auto system = create(0);
  bool ran = false;
  EXPECT_FALSE(system->AddCallback([&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(system->ExecuteCallbacks(), 0);
  EXPECT_THROW(system->AddCallback([] { throw std::runtime_error("host failed"); }), std::runtime_error);
}

TEST_F(AdSystemTest, ExecuteCallbacksTakesTheConfiguredCount) {
  struct Case {
    int32_t count;
    int queued;
    int32_t returned;
    size_t ran;
  };
  // Count -1 drains everything and a positive count is an upper limit: 2 of 5 run, or 3 when only
  // 3 wait. Another negative count runs nothing yet is itself returned, so -5 gives -5 with 0 run;
  // hence the separate returned and ran columns.
  const Case cases[] = {
      {-1, 5, 5, 5}, {2, 5, 2, 2}, {10, 3, 3, 3}, {10, 0, 0, 0}, {-5, 3, -5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count));
    auto system = create(c.count);
    ran_.clear();
    posted_ = 0;
    post(*system, c.queued);
    EXPECT_EQ(system->ExecuteCallbacks(), c.returned);
    ASSERT_EQ(ran_.size(), c.ran);
    for (size_t i = 0; i < ran_.size(); ++i) EXPECT_EQ(ran_[i], static_cast<int>(i)) << "posting order";
    // Without this the next create would hand back the same singleton, still with the previous
    // count.
    system->ApplicationClosing();
  }
}

// Even with count -1 a drain covers only what was queued when it began, so a callback that keeps
// posting itself cannot hold the host in one call.
TEST_F(AdSystemTest, CallbackPostedDuringADrainWaitsForTheNextOne) {
  auto system = create(-1);
  std::vector<std::string> log;
  system->AddCallback([&] {
    log.push_back("first");
    system->AddCallback([&] { log.push_back("posted by first"); });
  });
  EXPECT_EQ(system->ExecuteCallbacks(), 1);
  EXPECT_THAT(log, ElementsAre("first"));
  EXPECT_EQ(system->ExecuteCallbacks(), 1);
  EXPECT_THAT(log, ElementsAre("first", "posted by first"));
}

// The failing callback is removed, not retried: of five queued, 0 and 1 run, the third throws, and
// the next drain returns 2 for the ones behind it.
TEST_F(AdSystemTest, FailingCallbackEndsTheDrainAndLeavesTheRestQueued) {
  auto system = create(-1);
  post(*system, 2);
  system->AddCallback([] { throw platform::Error(platform::ErrorKind::Failure, "third fails"); });
  post(*system, 2);
  EXPECT_THROW(system->ExecuteCallbacks(), platform::Error);
  EXPECT_THAT(ran_, ElementsAre(0, 1));
  EXPECT_EQ(system->ExecuteCallbacks(), 2);
  EXPECT_THAT(ran_, ElementsAre(0, 1, 2, 3));
}

TEST_F(AdSystemTest, NullCallbackIsCountedButNotRun) {
  auto system = create(-1);
  system->AddCallback(nullptr);
  EXPECT_EQ(system->ExecuteCallbacks(), 1);
}

TEST_F(AdSystemTest, SingletonLifeCycle) {
  EXPECT_EQ(AdSystem::GetAdSystemInstance(), nullptr);
  EXPECT_FALSE(AdSystem::Post([] { FAIL() << "no singleton: the post is dropped"; }));
  auto first = create(3);
  EXPECT_EQ(create(0), first) << "a second creation returns the singleton and ignores its count";
  post(*first, 5);
  EXPECT_EQ(first->ExecuteCallbacks(), 3);
  EXPECT_EQ(AdSystem::GetAdSystemInstance(), first);
  first->ApplicationClosing();
  EXPECT_EQ(AdSystem::GetAdSystemInstance(), nullptr);
  // Closing neither empties the queue nor resets the count: 5 were posted, 3 ran before, so 2 are
  // left under the limit of 3.
  EXPECT_EQ(first->ExecuteCallbacks(), 2) << "a reference the host kept stays usable";
  auto second = create(0);
  EXPECT_NE(second, first);
}

TEST_F(AdSystemTest, ConsentIsPersistedAndReadBackByALaterSingleton) {
  auto system = create(0);
  EXPECT_EQ(system->GetGDPRConsentStatus(), EGDPRConsentStatus::UNKNOWN);
  system->SetGDPRConsentStatus(EGDPRConsentStatus::GRANTED);
  EXPECT_EQ(services_->settings->getInt32("AdSystemGDPRConsent"), 2);
  system->ApplicationClosing();
  EXPECT_EQ(create(0)->GetGDPRConsentStatus(), EGDPRConsentStatus::GRANTED);
}

// Writes each notification to a log shared by reference, so the log must outlive the listener. On
// closing it removes itself through GetAdSystemInstance, which therefore must still return the
// singleton while that fan-out runs.
struct RecordingListener : IAdSystemNotification {
  explicit RecordingListener(std::vector<std::string>& log, std::string name = "l") : log(log), name(std::move(name)) {}
  void ApplicationLaunching() override { log.push_back(name + ":launching"); }
  void ApplicationActivated() override { log.push_back(name + ":activated"); if (onActivated) onActivated(); }
  void ApplicationDeactivated() override { log.push_back(name + ":deactivated"); }
  void ApplicationClosing() override {
    log.push_back(name + ":closing");
    if (removeOnClosing) AdSystem::GetAdSystemInstance()->RemoveListener(this);
  }
  void OnPlayerIdSet(const platform::Text& id) override { log.push_back(name + ":player " + id.value_or("<null>")); }
  void OnGDPRConsentStatusUpdated(EGDPRConsentStatus s) override {
    log.push_back(name + ":consent " + std::to_string(static_cast<int>(s)));
  }
  std::vector<std::string>& log;
  std::string name;
  bool removeOnClosing = true;
  // Lets a test act in the middle of a fan-out.
  std::function<void()> onActivated;
};

TEST_F(AdSystemTest, ConsentChangeIsWrittenBeforeListenersHearAndUnchangedStatusDoesNothing) {
  auto system = create(0);
  std::vector<std::string> log;
  auto listener = std::make_shared<RecordingListener>(log);
  system->AddListener(listener);
  // A new system already reports UNKNOWN, so this is no change: neither a write nor a notification
  // follows.
  system->SetGDPRConsentStatus(EGDPRConsentStatus::UNKNOWN);
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(services_->settings->get("AdSystemGDPRConsent").has_value()) << "no write for an unchanged status";
  // The number is not checked against the enumerators: 7 is stored, announced and read back as 7.
  system->SetGDPRConsentStatus(static_cast<EGDPRConsentStatus>(7));
  EXPECT_THAT(log, ElementsAre("l:consent 7"));
  EXPECT_EQ(services_->settings->getInt32("AdSystemGDPRConsent"), 7);
  EXPECT_EQ(static_cast<int>(system->GetGDPRConsentStatus()), 7);
}

TEST_F(AdSystemTest, ConsentOfAnotherTypeFailsCreationAndLeavesNoSingleton) {
  services_->settings->set("AdSystemGDPRConsent", std::string("granted"));
  // The second attempt proves the first left nothing behind: a half-made singleton would be
  // returned without reading the setting, and nothing would throw.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      create(0);
      FAIL() << "creation must fail";
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.kind(), platform::ErrorKind::InvalidOperation);
    }
    EXPECT_EQ(AdSystem::GetAdSystemInstance(), nullptr);
  }
}

TEST_F(AdSystemTest, ListenersAreHeldOnceAndCalledInOrder) {
  auto system = create(0);
  std::vector<std::string> log;
  auto a = std::make_shared<RecordingListener>(log, "a");
  auto b = std::make_shared<RecordingListener>(log, "b");
  system->AddListener(a);
  system->AddListener(b);
  // Adding a again neither doubles its calls nor moves it behind b, and removing null is harmless.
  system->AddListener(a);
  system->RemoveListener(nullptr);
  system->ApplicationLaunching();
  system->ApplicationActivated();
  system->ApplicationDeactivated();
  // An absent id and an empty one stay distinct all the way to the listeners: "<null>" against "".
  system->SetPlayerId(std::nullopt);
  system->SetPlayerId(std::string());
  EXPECT_THAT(log, ElementsAre("a:launching", "b:launching", "a:activated", "b:activated", "a:deactivated",
                               "b:deactivated", "a:player <null>", "b:player <null>", "a:player ", "b:player "));
}

TEST_F(AdSystemTest, ChangingTheSetDuringAFanOutStopsItWithInvalidOperation) {
  auto system = create(0);
  std::vector<std::string> log;
  auto a = std::make_shared<RecordingListener>(log, "a");
  auto b = std::make_shared<RecordingListener>(log, "b");
  auto c = std::make_shared<RecordingListener>(log, "c");
  // The set grows from inside a's own call, so neither b, already registered, nor the new c hears
  // the activation.
  a->onActivated = [&] { system->AddListener(c); };
  system->AddListener(a);
  system->AddListener(b);
  try {
    system->ApplicationActivated();
    FAIL() << "the fan-out must stop";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.kind(), platform::ErrorKind::InvalidOperation);
  }
  EXPECT_THAT(log, ElementsAre("a:activated")) << "listeners after the change are not called";
}

TEST_F(AdSystemTest, ClosingEndsWithListenersThatDoNotRemoveThemselves) {
  auto system = create(0);
  std::vector<std::string> log;
  auto polite = std::make_shared<RecordingListener>(log, "polite");
  auto stubborn = std::make_shared<RecordingListener>(log, "stubborn");
  // This one stays registered after its closing call, so closing cannot wait for the set to become
  // empty. It is added first to show that polite, behind it, is still reached, and each is called
  // once.
  stubborn->removeOnClosing = false;
  system->AddListener(stubborn);
  system->AddListener(polite);
  auto gone = std::make_shared<RecordingListener>(log, "gone");
  system->AddListener(gone);
  // The system does not keep its listeners alive; an expired one is skipped. TearDown relies on
  // this too, since by then the listeners local to a test are destroyed.
  gone.reset();  // its owner dropped it without removing it
  system->ApplicationClosing();
  EXPECT_THAT(log, ElementsAre("stubborn:closing", "polite:closing"));
  EXPECT_EQ(AdSystem::GetAdSystemInstance(), nullptr);
}

}  // namespace
}  // namespace adsystem::impl
