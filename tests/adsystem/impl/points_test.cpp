// The points module driven through a real Communicator: rewards asked one at a time, the stored
// consume list, its acknowledgement by the answer to its own request, resending after a failed
// pass, overlapping passes, a pending batch, the replay, restarts and unreadable input.
#include "adsystem/impl/points.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <set>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "adsystem/impl/module_session.h"

namespace adsystem::impl {
namespace {

using platform::JsonNode;
using platform::Text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Settings key under which the list of accepted rewards outlives a run; tests seed it and read it
// under this name.
constexpr const char* kConsumeKey = "AdSystem_points_to_consume";

// Grants every reward unless its name is listed as declined or failing.
class Host : public PointsListener {
 public:
  explicit Host(platform::test::CallLog& journal) : journal_(journal) {}
  // The journal line comes first, so a reward that makes the host throw still counts as asked. A
  // null name is shown, declined and failed under `(null)`.
  bool OnPointsReceived(const Text& name, int32_t count, int32_t type) override {
    const std::string shown = name.value_or("(null)");
    journal_.add(shown + " " + std::to_string(count) + " " + std::to_string(type));
    if (failing.count(shown)) throw std::runtime_error("host failure");
    return !declined.count(shown);
  }
  std::set<std::string> declined, failing;

 private:
  platform::test::CallLog& journal_;
};

class PointsTest : public test::ModuleSessionTest {
 protected:
  // host_ is created even when the module gets no listener, so a test may set its `declined` names
  // in either case.
  void createPoints(bool withHost = true) {
    host_ = std::make_shared<Host>(journal_);
    points_ = Points::Create(t_.services, communicator_, withHost ? host_ : nullptr);
  }
  // The stored list in compact form, or "(none)".
  std::string stored() {
    // A missing value and a stored empty list differ: `(none)` against `[]`. The value must be
    // text holding JSON, as std::get throws for another kind.
    const auto value = t_.settings->get(kConsumeKey);
    if (!value) return "(none)";
    return JsonNode::parse(std::get<std::string>(*value)).toCompact();
  }
  // The "consume" member of the last request in compact form, or "(none)".
  std::string lastConsume() {
    // Needs at least one request sent. The copy in `bodies` has to stay alive while `consume`
    // points into it.
    const auto bodies = sent();
    const JsonNode* consume = bodies.back().find("consume");
    return consume ? consume->toCompact() : "(none)";
  }

  std::shared_ptr<Host> host_;
  std::shared_ptr<Points> points_;
};

TEST_F(PointsTest, AcceptedRewardsAreStoredSentAndAcknowledged) {
  createPoints();
  accept(R"("rewards":[{"name":"gold","count":5},{"name":"gems","count":2,"type":1}])");
  start();
  EXPECT_THAT(journal_.take(), ElementsAre("gold 5 0", "gems 2 1")) << "asked once each, in array order";
  // Compares the raw text, line breaks and indentation included, where stored() would hide the
  // layout by parsing it.
  EXPECT_EQ(t_.settings->getText(kConsumeKey),
            "[\r\n  {\r\n    \"name\": \"gold\",\r\n    \"count\": 5\r\n  },\r\n"
            "  {\r\n    \"name\": \"gems\",\r\n    \"count\": 2,\r\n    \"type\": 1\r\n  }\r\n]")
      << "indented, and \"type\" only when not 0";

  // This pass carries gold and gems; its accepted answer clears them and also opens the batch with
  // `more`. The two passes after it carry `more` and then nothing.
  accept(R"("rewards":[{"name":"more","count":1}])");
  nextPass();
  EXPECT_EQ(lastConsume(), R"([{"name":"gold","count":5},{"name":"gems","count":2,"type":1}])");
  EXPECT_THAT(journal_.take(), ElementsAre("more 1 0")) << "the acknowledging answer starts the next batch";
  EXPECT_EQ(stored(), R"([{"name":"more","count":1}])");

  accept();
  nextPass();
  EXPECT_EQ(lastConsume(), R"([{"name":"more","count":1}])");
  EXPECT_EQ(stored(), "(none)");
  accept();
  nextPass();
  EXPECT_EQ(lastConsume(), "(none)");
}

TEST_F(PointsTest, TheStoredListHoldsWhatTheHostAccepted) {
  struct Case {
    const char* name;
    const char* rewards;
    std::set<std::string> declined;
    bool withHost;
    std::vector<std::string> asked;
    const char* stored;
  };
  // A reward is stored when the host accepts it and its count isn't 0. Once a batch has finished,
  // the list is stored even if empty, so `[]` is sent and acknowledged like any other. A missing
  // count or type reads as 0.
  const Case cases[] = {
      {"first accepted, second declined", R"([{"name":"a","count":1},{"name":"b","count":2}])", {"b"}, true,
       {"a 1 0", "b 2 0"}, R"([{"name":"a","count":1}])"},
      {"every reward declined", R"([{"name":"a","count":1},{"name":"b","count":2}])", {"a", "b"}, true,
       {"a 1 0", "b 2 0"}, "[]"},
      {"accepted with a count of 0", R"([{"name":"a","count":0},{"name":"b"}])", {}, true, {"a 0 0", "b 0 0"}, "[]"},
      {"no name, and JSON null members", R"([{"count":3,"type":1},{"name":null,"count":null,"type":null}])", {}, true,
       {"(null) 3 1", "(null) 0 0"}, R"([{"name":null,"count":3,"type":1}])"},
      {"numbers given as text, a name given as a number", R"([{"name":42,"count":"7","type":" 1 "}])", {}, true,
       {"42 7 1"}, R"([{"name":"42","count":7,"type":1}])"},
      {"no host declines every reward", R"([{"name":"a","count":1}])", {}, false, {}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useSystem(0);
    createPoints(c.withHost);
    host_->declined = c.declined;
    accept(std::string("\"rewards\":") + c.rewards);
    start();
    EXPECT_EQ(journal_.take(), c.asked);
    EXPECT_EQ(stored(), c.stored);
    accept();
    nextPass();
    EXPECT_EQ(lastConsume(), c.stored) << "sent as stored, an empty list too";
    EXPECT_EQ(stored(), "(none)") << "acknowledged";
  }
}

TEST_F(PointsTest, AnEmptyOrMissingRewardsStartsNoBatch) {
  createPoints();
  // An empty array must not leave a batch open, or the reward in the next answer would be held
  // back.
  accept(R"("rewards":[])");
  start();
  accept(R"("rewards":[{"name":"a","count":1}])");
  nextPass();
  EXPECT_THAT(journal_.take(), ElementsAre("a 1 0"));
  EXPECT_EQ(stored(), R"([{"name":"a","count":1}])");
}

TEST_F(PointsTest, APassWithoutAnAcceptedAnswerSendsTheSameListAgain) {
  struct Case {
    const char* name;
    void (*fail)(platform::FakeHttpClient&);
  };
  const Case cases[] = {
      {"failed exchange", [](platform::FakeHttpClient& http) { http.fail(platform::hr::WININET_E_TIMEOUT_); }},
      {"wrong signature", [](platform::FakeHttpClient& http) { http.reply(200, R"({"Stamp":99})", {{"Content-Hash", "0"}}); }},
      {"stamp not newer",
       [](platform::FakeHttpClient& http) {
         // Correctly signed, but stamp 1 equals that of the first accepted answer and so isn't
         // newer. The lambda can call sign() without a capture because it is static, which the
         // plain function pointer in Case requires.
         const std::string body = R"({"Stamp":1,"rewards":[{"name":"x","count":1}]})";
         http.reply(200, body, {{"Content-Hash", sign(body)}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useSystem(0);
    createPoints();
    accept(R"("rewards":[{"name":"a","count":1}])");
    start();
    // Queued before nextPass so that the second pass meets it. The list went out with that pass
    // but wasn't acknowledged, so the third has to carry it again.
    c.fail(*t_.http);
    nextPass();
    EXPECT_EQ(lastConsume(), R"([{"name":"a","count":1}])");
    accept(R"("rewards":[{"name":"b","count":2}])");
    nextPass();
    EXPECT_EQ(lastConsume(), R"([{"name":"a","count":1}])") << "sent again, and now in flight with this pass";
    EXPECT_THAT(journal_.take(), ElementsAre("a 1 0", "b 2 0")) << "x is never offered";
    EXPECT_EQ(stored(), R"([{"name":"b","count":2}])");
  }
}

// Two passes at once: the one that carries the list is answered only after the other's answer has
// been handled, so that answer arrives while the list is in flight with another pass.
TEST_F(PointsTest, WhileTheListIsInFlightAnswersToOtherPassesAreIgnored) {
  createPoints();
  accept(R"("rewards":[{"name":"a","count":1}])");
  start();
  // While deactivated the scheduled pass is held; activation then frees it and forces another,
  // which puts two passes under way together.
  system_->ApplicationDeactivated();
  t_.scheduler->advance(std::chrono::seconds(60));  // the next pass waits at the gate
  settle();

  std::mutex mutex;
  std::condition_variable changed;
  bool otherHandled = false;
  std::vector<std::string> carried;
  // Requests are told apart by whether they carry the list. The carrier waits for the other's
  // answer and gets stamp 20 against 10, so its answer still counts as newer when it comes last.
  t_.http->setHandler([&](const platform::HttpRequest& request) {
    const JsonNode body = JsonNode::parse(request.body);
    const bool carries = body.find("consume") != nullptr;
    std::string reply;
    if (carries) {
      // wait_for gives the mutex up while waiting, so the other request and the watcher can take
      // it; the 10-second limit turns a missing signal into a failure rather than a hang.
      std::unique_lock lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return otherHandled; }));
      reply = R"({"Stamp":20,"rewards":[{"name":"b","count":2}]})";
    } else {
      reply = R"({"Stamp":10,"rewards":[{"name":"x","count":9}]})";
    }
    {
      // The lock above ended with its branch. std::mutex can't be locked twice by one thread, so
      // taking this one inside that branch would deadlock.
      std::lock_guard lock(mutex);
      carried.push_back(carries ? "consume" : "none");
    }
    return signedResponse(reply);
  });
  // The other pass's answer has been handled once it is saved, after every module has read it.
  std::thread watcher([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto saved = [&] {
      return t_.settings->getText("AdSystemResponse").value_or("").find("\"Stamp\":10") != std::string::npos;
    };
    while (!saved() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Setting the flag under the mutex keeps the wake-up from falling between the waiter's check
    // and its sleep. It is set after the deadline too, so the carrier is released either way.
    std::lock_guard lock(mutex);
    otherHandled = true;
    changed.notify_all();
  });
  system_->ApplicationActivated();  // the held pass and a forced one
  // Watcher and handler use the test's locals by reference, so both must be finished before the
  // checks read `carried` and the test returns.
  watcher.join();
  settle();

  EXPECT_THAT(carried, ::testing::UnorderedElementsAre("consume", "none")) << "only one request carries the list";
  EXPECT_EQ(communicator_->GetTimeStamp(), 20);
  EXPECT_THAT(journal_.take(), ElementsAre("a 1 0", "b 2 0")) << "x came while the list was in flight";
  EXPECT_EQ(stored(), R"([{"name":"b","count":2}])");
}

TEST_F(PointsTest, RewardsWaitWhileABatchIsPendingWithTheHost) {
  useSystem(-1);
  createPoints();
  accept(R"("rewards":[{"name":"a","count":1},{"name":"b","count":2}])");
  start();
  // The batch of a and b is still queued with the host, so this answer's c is passed over and
  // nothing has been stored to send.
  accept(R"("rewards":[{"name":"c","count":3}])");
  nextPass();
  EXPECT_EQ(lastConsume(), "(none)") << "nothing to send before the host has answered";
  system_->ExecuteCallbacks();
  EXPECT_THAT(journal_.take(), ElementsAre("a 1 0", "b 2 0")) << "c was not taken";
  EXPECT_EQ(stored(), R"([{"name":"a","count":1},{"name":"b","count":2}])");
  accept();
  nextPass();
  EXPECT_EQ(lastConsume(), R"([{"name":"a","count":1},{"name":"b","count":2}])");
}

TEST_F(PointsTest, RewardsWaitWhileAStoredListWaitsToBeSent) {
  useSystem(-1);
  createPoints();
  accept(R"("rewards":[{"name":"a","count":1}])");
  start();
  // The host answers while the next pass is under way: that pass went out without the list, and
  // its answer finds the list stored.
  t_.http->setHandler([&](const platform::HttpRequest&) {
    system_->ExecuteCallbacks();
    return signedResponse(R"({"Stamp":2,"rewards":[{"name":"c","count":3}]})");
  });
  // The handler's answer uses stamp 2 by itself, so the later accept() must go on with 3.
  stamp_ = 2;
  nextPass();
  EXPECT_EQ(lastConsume(), "(none)");
  EXPECT_EQ(stored(), R"([{"name":"a","count":1}])");
  system_->ExecuteCallbacks();
  EXPECT_THAT(journal_.take(), ElementsAre("a 1 0")) << "c was not taken";
  accept();
  nextPass();
  EXPECT_EQ(lastConsume(), R"([{"name":"a","count":1}])");
}

TEST_F(PointsTest, TheReplayedAnswerDeliversNoRewards) {
  // These rewards belong to an answer accepted in an earlier run, so offering them from the replay
  // could grant them twice. The failed exchange leaves the replay as the only answer.
  t_.settings->set("AdSystemResponse", std::string(R"({"Stamp":1,"rewards":[{"name":"old","count":1}]})"));
  t_.settings->set("AdSystemResponseUpTime", int64_t{0});
  t_.settings->set("AdSystemResponseSavedOn", int64_t{0});
  createPoints();
  t_.http->fail(platform::hr::WININET_E_CANNOT_CONNECT_);
  start();
  EXPECT_THAT(journal_.take(), IsEmpty());
  EXPECT_EQ(stored(), "(none)");
}

TEST_F(PointsTest, AListStoredInAnEarlierRunGoesWithTheFirstRequest) {
  // Seeded before the module and the first pass exist. The host isn't asked about a again, since
  // the list holds what it has already accepted.
  t_.settings->set(kConsumeKey, std::string("[\r\n  {\r\n    \"name\": \"a\",\r\n    \"count\": 1\r\n  }\r\n]"));
  createPoints();
  accept(R"("rewards":[{"name":"b","count":2}])");
  start();
  EXPECT_EQ(lastConsume(), R"([{"name":"a","count":1}])");
  EXPECT_THAT(journal_.take(), ElementsAre("b 2 0")) << "its answer acknowledges it and starts a batch";
  EXPECT_EQ(stored(), R"([{"name":"b","count":2}])");
}

// Such a value could never be sent nor acknowledged and would hold back every reward, run after
// run: it is dropped.
TEST_F(PointsTest, AStoredValueThatIsNotAListIsDropped) {
  const platform::SettingValue values[] = {std::string("not json"), std::string(R"({"name":"a"})"),
                                           std::string(""), int32_t{5}, int64_t{5}};
  for (const auto& value : values) {
    SCOPED_TRACE(testing::PrintToString(value));
    useSystem(0);
    // Has to follow useSystem, which replaces the settings, and precede createPoints and start().
    t_.settings->set(kConsumeKey, value);
    createPoints();
    accept(R"("rewards":[{"name":"b","count":2}])");
    start();
    EXPECT_EQ(lastConsume(), "(none)");
    EXPECT_THAT(journal_.take(), ElementsAre("b 2 0"));
    EXPECT_EQ(stored(), R"([{"name":"b","count":2}])");
    ASSERT_FALSE(t_.log->lines().empty());
    EXPECT_THAT(t_.log->lines().front(), HasSubstr("dropped"));
  }
}

// Every element is read before the host is asked, so a bad one cannot leave a batch waiting for
// an answer that never comes.
TEST_F(PointsTest, UnreadableRewardsStartNoBatchAndLaterRewardsAreTaken) {
  // Not an array, elements that can't be read as rewards, or members of the wrong kind. In the
  // fourth value the readable a stands before the bad b and still isn't offered.
  const char* unreadable[] = {R"(null)", R"({"a":1})", R"([1])", R"([{"name":"a","count":1},{"name":"b","count":"x"}])",
                              R"([{"name":{},"count":1}])", R"([{"name":"a","type":[]}])"};
  for (const char* rewards : unreadable) {
    SCOPED_TRACE(rewards);
    useSystem(0);
    createPoints();
    accept(std::string("\"rewards\":") + rewards);
    start();
    EXPECT_THAT(journal_.take(), IsEmpty());
    EXPECT_EQ(stored(), "(none)");
    accept(R"("rewards":[{"name":"c","count":3}])");
    nextPass();
    EXPECT_THAT(journal_.take(), ElementsAre("c 3 0"));
    EXPECT_EQ(stored(), R"([{"name":"c","count":3}])");
  }
}

TEST_F(PointsTest, AFailingHostDeclinesAndTheBatchStillCompletes) {
  // With 0 the callbacks run during the pass and the host's exception doesn't reach the test. With
  // -1 it leaves ExecuteCallbacks and ends that drain, so a second call is needed to reach b.
  for (int32_t callbacksCount : {0, -1}) {
    SCOPED_TRACE(callbacksCount);
    useSystem(callbacksCount);
    createPoints();
    host_->failing = {"a"};
    accept(R"("rewards":[{"name":"a","count":1},{"name":"b","count":2}])");
    start();
    if (callbacksCount != 0) {
      EXPECT_THROW(system_->ExecuteCallbacks(), std::runtime_error) << "the host's failure reaches the drainer";
      system_->ExecuteCallbacks();
    }
    EXPECT_THAT(journal_.take(), ElementsAre("a 1 0", "b 2 0")) << "b is still asked";
    EXPECT_EQ(stored(), R"([{"name":"b","count":2}])");
  }
}

// A module after Points that fails to build its members ends the pass before it is sent: Points
// must hear that its list did not go out, or it would ignore every later answer.
TEST_F(PointsTest, APassEndedByAnotherModulesMembersSendsTheListAgain) {
  class FailingOnce : public ICommunicatorModule {
   public:
    void Start() override {}
    void BuildRefreshQuery(JsonNode&, bool, int64_t) override {
      // exchange reads and clears the flag in one step, so just one pass fails.
      if (fail.exchange(false)) throw std::runtime_error("cannot build");
    }
    void RefreshFromCache(const JsonNode&, int64_t, int64_t) override {}
    void Refresh(const JsonNode&, int64_t) override {}
    void RefreshFailed(int64_t) override {}
    void SetLanguage(const Text&) override {}
    std::atomic<bool> fail{false};
  };
  auto failing = std::make_shared<FailingOnce>();
  communicator_->SetModule(ECommunicatorModule::MODULE_EVENTS, failing);
  createPoints();
  accept(R"("rewards":[{"name":"a","count":1}])");
  start();
  // Set after start(), so the first pass succeeds and stores a. The second fails before sending,
  // which is why the request count stays at 1; the third then carries a.
  failing->fail = true;
  nextPass();
  EXPECT_EQ(t_.http->requests().size(), 1u) << "the failed pass sent nothing";
  accept(R"("rewards":[{"name":"b","count":2}])");
  nextPass();
  EXPECT_EQ(lastConsume(), R"([{"name":"a","count":1}])");
  EXPECT_THAT(journal_.take(), ElementsAre("a 1 0", "b 2 0"));
  EXPECT_EQ(stored(), R"([{"name":"b","count":2}])");
}

TEST_F(PointsTest, ReleaseLeavesTheStoredListAndPostedCallbacks) {
  useSystem(-1);
  createPoints();
  accept(R"("rewards":[{"name":"a","count":1}])");
  start();
  // The callback for a is queued but hasn't run. Its result is still stored afterwards, and since
  // the released module no longer adds members to a request, the list stays in the settings
  // unsent.
  points_->Release();
  system_->ExecuteCallbacks();
  EXPECT_THAT(journal_.take(), ElementsAre("a 1 0")) << "the posted callback still ran";
  EXPECT_EQ(stored(), R"([{"name":"a","count":1}])");
  accept();
  nextPass();
  EXPECT_EQ(lastConsume(), "(none)") << "released: no longer asked for members";
  EXPECT_EQ(stored(), R"([{"name":"a","count":1}])") << "kept for the next run";
}

TEST_F(PointsTest, CreationNeedsACommunicator) {
  // Create throws instead of returning null, here checked by type alone and not by kind.
  EXPECT_THROW(Points::Create(t_.services, nullptr, nullptr), platform::Error);
}

}  // namespace
}  // namespace adsystem::impl
