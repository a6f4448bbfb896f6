// The events module and the maker's events provider, driven through a real Communicator: counters
// kept in local settings, uploaded with a refresh, taken off when that very request is answered,
// sent again when it is not.
#include "adsystem/impl/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "adsystem/impl/advertisers.h"
#include "adsystem/impl/karvelind.h"
#include "module_fixture.h"
#include "platform/errors.h"

namespace adsystem::impl {
namespace {

using platform::JsonNode;
using platform::Text;
using ::testing::Contains;
using ::testing::HasSubstr;

// Adds an Events module to the base fixture's services and communicator. SetUp turns on the
// provider's events flag but creates no module, so each test can first change flags or seed the
// settings and then call createEvents.
class EventsTest : public test::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    parameters_->Set(EKey::KARVELIND_FLAGS, static_cast<int32_t>(EModule::EVENTS));
  }
  void TearDown() override {
    dropModule();
    ModuleTest::TearDown();
  }
  // Release comes before the reset because dropping the pointer alone does not detach the module:
  // the communicator still holds it and goes on uploading its counters. The null check lets this
  // run before createEvents and more than once.
  void dropModule() override {
    if (events_) events_->Release();
    events_.reset();
  }
  void createEvents() { events_ = Events::Create(t_.services, communicator_, parameters_); }
  std::optional<std::string> stored() { return t_.settings->getText(Karvelind::kEventsKey); }
  // Passes compact JSON through the parser and the indenter, so an expectation can be compared as
  // text with what the settings hold. The comparison covers member order as well as values.
  static std::string indented(const char* json) { return JsonNode::parse(json).toIndented(); }
  // The "events" of a request; JSON null when it carries none.
  static JsonNode eventsOf(const JsonNode& request) {
    // A default JsonNode equals JSON null, so a missing member and an empty object stay distinct
    // in the expectations.
    const JsonNode* events = request.find("events");
    return events ? *events : JsonNode();
  }

  std::shared_ptr<Events> events_;
};

TEST_F(EventsTest, CountersAreStoredIndentedThenUploadedWithTheLocaleAndTakenOffWhenAcknowledged) {
  createEvents();
  // Counts for one event add up under its number as a text key, so three calls give "5": 3. A
  // negative number such as -2 is a valid key too.
  for (int i = 0; i < 3; ++i) events_->SendEvent(5, 1);
  events_->SendEvent(-2, 4);
  events_->SetStoreLocale(Text("de-DE"));
  // Spelled out rather than built with indented(), so that the stored format itself is pinned:
  // CRLF line ends, two spaces, members in the order they were first counted.
  EXPECT_EQ(stored(), "{\r\n  \"5\": 3,\r\n  \"-2\": 4\r\n}");
  EXPECT_EQ(t_.settings->getText(Karvelind::kLocaleKey), "de-DE");

  answer(R"({"Stamp":1,"Refresh":30})");
  communicator_->Start();
  settle();
  const JsonNode request = lastSent();
  EXPECT_EQ(eventsOf(request), JsonNode::parse(R"({"5":3,"-2":4})"));
  EXPECT_EQ(request.find("sc")->asText(), "de-DE");
  EXPECT_EQ(request.members().front().first, "events") << "module members come before the base data";
  EXPECT_EQ(stored(), "{}") << "acknowledged";

  answer(R"({"Stamp":2,"Refresh":30})");
  nextPass();
  EXPECT_EQ(eventsOf(lastSent()), JsonNode()) << "nothing left to send";
  EXPECT_EQ(lastSent().find("sc"), nullptr) << "no locale without counters";
}

TEST_F(EventsTest, EventsCountedWhileTheSnapshotIsOutStayForTheNextUpload) {
  struct Case {
    const char* name;
    int32_t during;  // counted for event 5 while the stored 3 is in flight
    const char* left;
  };
  // An acknowledgement subtracts what was sent from what is stored by then. With 3 sent: 3+2-3
  // leaves 2; 3-3 is 0 and the member goes; 3-5 is -2, and -2-3 leaves -5.
  const Case cases[] = {
      {"two more", 2, R"({"5":2})"},
      {"none", 0, "{}"},
      {"a decrement below what was sent", -5, R"({"5":-5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings survive startRun, so the leftovers of the previous case must be removed by hand.
    t_.settings->remove(Karvelind::kEventsKey);
    startRun();
    createEvents();
    events_->SendEvent(5, 3);
    // The handler runs after the request body is built and before its answer is processed. An
    // event sent here therefore falls between the snapshot and its acknowledgement.
    t_.http->setHandler([&](const platform::HttpRequest&) {
      if (c.during) events_->SendEvent(5, c.during);
      return signedResponse(R"({"Stamp":1,"Refresh":30})");
    });
    communicator_->Start();
    settle();
    EXPECT_EQ(eventsOf(lastSent()), JsonNode::parse(R"({"5":3})"));
    EXPECT_EQ(stored(), indented(c.left));
  }
}

TEST_F(EventsTest, APassWithoutAUsableAnswerSendsTheCountersAgain) {
  struct Case {
    const char* name;
    std::function<void()> firstAnswer;
  };
  // Four ways for a pass to end without an accepted answer. The bad signature comes with status
  // 200 and a newer stamp, so that the signature alone is what makes it unusable.
  const Case cases[] = {
      {"failed exchange", [this] { t_.http->fail(platform::hr::WININET_E_TIMEOUT_); }},
      {"bad signature", [this] { t_.http->reply(200, R"({"Stamp":5})", {{"Content-Hash", "0"}}); }},
      {"stamp not newer", [this] { answer(R"({"Stamp":0})"); }},
      {"not an object", [this] { answer("[1]"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t_.settings->remove(Karvelind::kEventsKey);
    startRun();
    createEvents();
    events_->SendEvent(7, 2);
    c.firstAnswer();
    communicator_->Start();
    settle();
    EXPECT_EQ(eventsOf(lastSent()), JsonNode::parse(R"({"7":2})"));
    EXPECT_EQ(stored(), indented(R"({"7":2})")) << "kept";

    // The retry must be built from the settings as they are now, not from the unanswered snapshot:
    // 2+1 gives 3 for event 7, and event 8 joins with 1. Acknowledging that new snapshot then
    // empties the store.
    events_->SendEvent(7, 1);
    events_->SendEvent(8, 1);
    answer(R"({"Stamp":9,"Refresh":30})");
    nextPass();
    EXPECT_EQ(eventsOf(lastSent()), JsonNode::parse(R"({"7":3,"8":1})")) << "a new snapshot";
    EXPECT_EQ(stored(), "{}");
  }
}

TEST_F(EventsTest, CountsOnlyWithTheEventsFlagAndDropsTextEvents) {
  parameters_->Set(EKey::KARVELIND_FLAGS, static_cast<int32_t>(EModule::ADVERTISERS));
  createEvents();
  events_->SendEvent(5, 1);
  events_->SetStoreLocale(Text("fr-FR"));
  // get() rather than getText(), to show that no value of any type was written, not even an empty
  // object.
  EXPECT_EQ(t_.settings->get(Karvelind::kEventsKey), std::nullopt);
  EXPECT_EQ(t_.settings->get(Karvelind::kLocaleKey), std::nullopt);
  // Released before createEvents replaces the pointer, since an unreleased module would stay
  // registered with the communicator.
  events_->Release();

  parameters_->Set(EKey::KARVELIND_FLAGS, static_cast<int32_t>(EModule::EVENTS));
  parameters_->Set(EKey::FLURRY_FLAGS, static_cast<int32_t>(EModule::EVENTS));
  createEvents();
  events_->SendEvent(Text("level-up"));
  int reads = 0;
  // The parameters arrive as a callback so that they cost nothing when no provider wants them. The
  // comma expression counts each call, and reads must stay 0.
  events_->SendEvent(Text("level-up"), [&] { return ++reads, EventParameters{{"level", "3"}}; });
  events_->SendEvent(std::nullopt, [&] { return ++reads, EventParameters{}; });
  EXPECT_EQ(reads, 0) << "no provider reads the parameters";
  EXPECT_EQ(t_.settings->get(Karvelind::kEventsKey), std::nullopt) << "no provider for text events";
  answer(R"({"Stamp":1})");
  communicator_->Start();
  settle();
  EXPECT_EQ(eventsOf(lastSent()), JsonNode());
}

TEST_F(EventsTest, CountsStayWithinThe32BitRange) {
  createEvents();
  // Sums saturate instead of wrapping: INT_MAX+1 stays at 2147483647 and INT_MIN-1 at -2147483648.
  // Counting down to zero, as event 3 does with 3-3, keeps the member, whereas an acknowledgement
  // that reaches zero removes it.
  events_->SendEvent(1, INT_MAX);
  events_->SendEvent(1, 1);
  events_->SendEvent(2, INT_MIN);
  events_->SendEvent(2, -1);
  events_->SendEvent(3, 3);
  events_->SendEvent(3, -3);
  EXPECT_EQ(stored(), indented(R"({"1":2147483647,"2":-2147483648,"3":0})"));
  answer(R"({"Stamp":1})");
  communicator_->Start();
  settle();
  EXPECT_EQ(eventsOf(lastSent()), JsonNode::parse(R"({"1":2147483647,"2":-2147483648,"3":0})")) << "a zero count is still uploaded";
  EXPECT_EQ(stored(), "{}");
}

TEST_F(EventsTest, AcknowledgementLeavesMembersItDidNotCarry) {
  t_.settings->set(Karvelind::kEventsKey, std::string(R"({"1":2,"2":null})"));
  createEvents();
  t_.http->setHandler([&](const platform::HttpRequest&) {
    // Replaces the store while {"1":2,"2":null} is in flight. The acknowledgement must not bring
    // "1" back as -2, must leave "2" at 5 because the null it sent holds no count to subtract, and
    // must not touch "9", which was not sent.
    t_.settings->set(Karvelind::kEventsKey, std::string(R"({"2":5,"9":1})"));  // "1" vanished meanwhile
    return signedResponse(R"({"Stamp":1,"Refresh":30})");
  });
  communicator_->Start();
  settle();
  EXPECT_EQ(eventsOf(lastSent()), JsonNode::parse(R"({"1":2,"2":null})"));
  EXPECT_EQ(stored(), indented(R"({"2":5,"9":1})"));
}

TEST_F(EventsTest, UnreadableCountersNeitherFailTheHostNorTheSession) {
  // Text that is not JSON, JSON that is not an object, and a setting that is not text at all.
  const platform::SettingValue cases[] = {std::string("not json"), std::string("[1,2]"), int32_t{4}};
  for (const auto& value : cases) {
    t_.settings->set(Karvelind::kEventsKey, value);
    startRun();
    createEvents();
    EXPECT_NO_THROW(events_->SendEvent(5, 1));
    EXPECT_EQ(t_.settings->get(Karvelind::kEventsKey), value) << "left for whoever looks at it";
    answer(R"({"Stamp":1})");
    communicator_->Start();
    settle();
    EXPECT_EQ(eventsOf(lastSent()), JsonNode());
    EXPECT_EQ(communicator_->GetTimeStamp(), 1) << "the pass went through";
    events_->Release();
  }
  EXPECT_THAT(t_.log->lines(), Contains(HasSubstr("not a JSON object")));
}

TEST_F(EventsTest, CountersOutliveARestartButNotTheirAcknowledgement) {
  createEvents();
  events_->SendEvent(5, 2);
  // The failed exchange leaves the 2 in the settings. The next run adds 1 to it and uploads 3, so
  // nothing in the module's memory is needed to carry a count over.
  t_.http->fail(platform::hr::WININET_E_CANNOT_CONNECT_);
  communicator_->Start();
  settle();
  events_->Release();

  startRun();  // the game restarts on the same settings
  createEvents();
  events_->SendEvent(5, 1);
  answer(R"({"Stamp":1})");
  communicator_->Start();
  settle();
  EXPECT_EQ(eventsOf(lastSent()), JsonNode::parse(R"({"5":3})"));
  events_->Release();

  startRun();
  createEvents();
  answer(R"({"Stamp":2})");
  communicator_->Start();
  settle();
  EXPECT_EQ(eventsOf(lastSent()), JsonNode()) << "acknowledged counts are not sent twice";
}

TEST_F(EventsTest, TestModeReportsTheProvidersUnderProviders) {
  struct Case {
    const char* name;
    int32_t flags;
    Text locale;
    const char* providers;
  };
  // The last case stores a locale but sets no flag, which shows that the entry comes from the
  // provider and not from the stored setting. Without a locale the provider is still listed, with
  // an empty object.
  const Case cases[] = {
      {"locale", static_cast<int32_t>(EModule::EVENTS), Text("de-DE"), R"({"Karvelind":{"Store country":"de-DE"}})"},
      {"no locale", static_cast<int32_t>(EModule::EVENTS), std::nullopt, R"({"Karvelind":{}})"},
      {"no provider", 0, Text("de-DE"), "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t_.settings->remove(Karvelind::kLocaleKey);
    if (c.locale) t_.settings->set(Karvelind::kLocaleKey, *c.locale);
    parameters_->Set(EKey::KARVELIND_FLAGS, c.flags);
    startRun();
    createEvents();
    // An answer's test mode takes effect on the request after it. The first answer switches it on
    // for the second request, and the second answer, which lacks the member, switches it off for
    // the third.
    answer(R"({"Stamp":1,"TestMode":true,"Refresh":30})");
    answer(R"({"Stamp":2,"Refresh":30})");
    communicator_->Start();
    settle();
    EXPECT_EQ(lastSent().find("providers"), nullptr) << "not in test mode yet";
    nextPass();
    ASSERT_NE(lastSent().find("providers"), nullptr);
    EXPECT_EQ(*lastSent().find("providers"), JsonNode::parse(c.providers));
    nextPass();
    EXPECT_EQ(lastSent().find("providers"), nullptr) << "test mode is over";
  }
}

TEST_F(EventsTest, ReleaseLeavesTheCommunicatorAndLaterCallsDoNothing) {
  createEvents();
  events_->SendEvent(5, 1);
  events_->Release();
  events_->Release();
  // Had this been counted, the stored value below would be 2. The count of 1 stays in the
  // settings, yet the request carries no events because the released module is no longer asked for
  // its part.
  events_->SendEvent(5, 1);
  events_->SetStoreLocale(Text("it-IT"));
  EXPECT_EQ(stored(), indented(R"({"5":1})"));
  EXPECT_EQ(t_.settings->get(Karvelind::kLocaleKey), std::nullopt);
  answer(R"({"Stamp":1})");
  communicator_->Start();
  settle();
  EXPECT_EQ(eventsOf(lastSent()), JsonNode()) << "unregistered";
}

// A null text and the empty text are one at the boundary: both are stored, and go out as "sc": "".
TEST_F(EventsTest, ALocaleGivenAsNullIsStoredAsTheEmptyText) {
  createEvents();
  events_->SetStoreLocale(Text("de-DE"));
  // The null overwrites the earlier "de-DE" with an empty text; it neither removes the setting nor
  // leaves the old locale in place.
  events_->SetStoreLocale(std::nullopt);
  EXPECT_EQ(t_.settings->getText(Karvelind::kLocaleKey), "");
  // The locale travels only together with counters, so one event is needed for "sc" to appear.
  events_->SendEvent(5, 1);
  answer(R"({"Stamp":1})");
  communicator_->Start();
  settle();
  const JsonNode request = lastSent();
  const JsonNode* sc = request.find("sc");
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->asText(), "");
}

// Two passes at once (one held at the gate, the activation's own): only one carries a snapshot.
TEST_F(EventsTest, OverlappingPassesCarryOneSnapshot) {
  createEvents();
  answer(R"({"Stamp":1,"Refresh":30})");
  communicator_->Start();
  settle();
  events_->SendEvent(5, 1);
  system_->ApplicationDeactivated();
  t_.scheduler->advance(std::chrono::seconds(30));
  settle();

  std::mutex mutex;
  std::condition_variable arrived;
  int requests = 0;
  std::atomic<int> stamp{10};
  t_.http->setHandler([&](const platform::HttpRequest&) {
    std::unique_lock lock(mutex);
    ++requests;
    arrived.notify_all();
    // Holds each answer until both requests have arrived, so both bodies are built before either
    // is acknowledged. The time limit keeps the test from hanging if the second request does not
    // come.
    arrived.wait_for(lock, std::chrono::seconds(10), [&] { return requests >= 2; });
    return signedResponse(R"({"Refresh":30,"Stamp":)" + std::to_string(stamp++) + "}");
  });
  system_->ApplicationActivated();
  settle();
  // The previous handler would make the next, single pass wait for a partner. Stamp 20 is newer
  // than both earlier ones, so this answer is accepted whatever their order was.
  t_.http->setHandler([&](const platform::HttpRequest&) { return signedResponse(R"({"Stamp":20})"); });
  const auto bodies = sent();
  ASSERT_EQ(bodies.size(), 3u);
  // Adds two booleans: exactly one of the overlapping requests lacks events. If both carried the
  // count, it could be subtracted twice.
  EXPECT_EQ(eventsOf(bodies[1]).isNull() + eventsOf(bodies[2]).isNull(), 1);

  nextPass();  // whichever way the two ended, the count is either acknowledged or sent again now
  EXPECT_EQ(stored(), "{}");
}

// Initialize adds a user and Release takes one off. Here the count goes 1, 2, 1, 2, 1, 0, and the
// next Initialize has to build a new instance. The local pointers keep the old object alive, so
// the inequality cannot be upset by a reused address.
TEST(Karvelind, InitializeSharesOneInstanceUntilTheLastUserReleasesIt) {
  auto t = platform::test::makeTestServices();
  auto parameters = std::make_shared<Parameters>();
  auto first = Karvelind::Initialize(parameters, t.services);
  auto second = Karvelind::Initialize(std::make_shared<Parameters>(), t.services);
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->parameters(), parameters) << "the first creator's parameters";
  first->Release();
  EXPECT_EQ(Karvelind::Initialize(parameters, t.services), first) << "one user still holds it";
  first->Release();
  first->Release();
  auto fresh = Karvelind::Initialize(parameters, t.services);
  EXPECT_NE(fresh, first);
  first->Release();  // a stale instance's release changes nothing
  EXPECT_EQ(Karvelind::Initialize(parameters, t.services), fresh);
  // Two releases match the two calls that returned this instance. With no instance left, the null
  // parameters below are not hidden by an existing one.
  fresh->Release();
  fresh->Release();
  EXPECT_THROW(Karvelind::Initialize(nullptr, t.services), platform::Error);
}

// A host that drops the module without Release still has its counters uploaded; once the
// Communicator is released nothing holds the module, and its provider is given back.
TEST_F(EventsTest, AModuleDroppedWithoutReleaseWorksUntilItsCommunicatorIsReleased) {
  // Makes the test the provider's first user and the module its second. After the module is gone,
  // one Release must bring the count to zero; if the module had kept its share, Initialize would
  // return the same instance again.
  auto held = Karvelind::Initialize(parameters_, t_.services);
  createEvents();
  events_->SendEvent(5, 2);
  std::weak_ptr<Events> weak = events_;
  events_.reset();
  answer(R"({"Stamp":1})");
  communicator_->Start();
  settle();
  EXPECT_EQ(eventsOf(lastSent()), JsonNode::parse(R"({"5":2})"));
  EXPECT_EQ(stored(), indented("{}")) << "acknowledged";

  letGo(communicator_);
  EXPECT_TRUE(weak.expired());
  held->Release();
  auto next = Karvelind::Initialize(parameters_, t_.services);
  EXPECT_NE(next, held) << "no user was left";
  next->Release();
}

TEST_F(EventsTest, AdvertisersAdapterReportsItsProvidersInEveryRequest) {
  t_.settings->set(Karvelind::kLocaleKey, std::string("fr-FR"));
  struct Case {
    int32_t karvelindFlags;
    const char* providers;
  };
  // Only a provider flagged for advertisers is reported. The other service has that flag in both
  // cases and adds no entry, so the second case yields an empty object.
  const Case cases[] = {
      {static_cast<int32_t>(EModule::ADVERTISERS), R"({"Karvelind":{"Store country":"fr-FR"}})"},
      {static_cast<int32_t>(EModule::EVENTS), "{}"},
  };
  for (const auto& c : cases) {
    parameters_->Set(EKey::KARVELIND_FLAGS, c.karvelindFlags);
    parameters_->Set(EKey::ADDUPLEX_FLAGS, static_cast<int32_t>(EModule::ADVERTISERS));
    auto adapter = std::make_shared<Advertisers::Interface>(t_.services, communicator_, parameters_);
    JsonNode query = JsonNode::object();
    adapter->BuildRefreshQuery(query, false, 1);
    EXPECT_EQ(query, JsonNode::parse(std::string(R"({"providers":)") + c.providers + "}"));

    // An array cannot take named members, so adding a provider's entry throws. This is checked
    // only for the case in which there is an entry to add.
    JsonNode wrong = JsonNode::parse(R"({"providers":[]})");
    if (c.karvelindFlags == static_cast<int32_t>(EModule::ADVERTISERS)) {
      EXPECT_THROW(adapter->BuildRefreshQuery(wrong, false, 1), platform::Error);
    }
    communicator_->SetModule(ECommunicatorModule::MODULE_ADVERTISERS, adapter);
    adapter->Release();
    // A released adapter still writes "providers", but empty. The final request has no such member
    // at all, which tells an emptied slot from a released adapter that is still being asked.
    JsonNode after = JsonNode::object();
    adapter->BuildRefreshQuery(after, false, 2);
    EXPECT_EQ(after, JsonNode::parse(R"({"providers":{}})")) << "released";
  }
  answer(R"({"Stamp":1})");
  communicator_->Start();
  settle();
  EXPECT_EQ(lastSent().find("providers"), nullptr) << "Release emptied its slot";
}

}  // namespace
}  // namespace adsystem::impl
