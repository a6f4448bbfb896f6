// The Communicator's session, transport and refresh cycle against doubles: a scripted HTTP client,
// manual time, a network status set by hand and modules that record what they are told.
#include "adsystem/impl/communicator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/text.h"
#include "platform/errors.h"
#include "platform/url.h"
#include "support/call_log.h"
#include "support/test_services.h"

namespace adsystem::impl {
namespace {

using platform::JsonNode;
using platform::Text;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The fixture stores this as the secret key and sign() uses it by default. TearDown searches the
// log for this exact text, so it has to stay a string that no ordinary log line would contain by
// accident.
constexpr const char* kKey = "s3cret";
constexpr const char* kDid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// One journal for the listener and every module, so tests can check the order across them.
using Journal = platform::test::CallLog;

// Writes the host's callbacks to the journal with the prefix "host:". The journal is held by
// reference and must outlive the listener, so communicators have to be released before the
// fixture's members go.
class RecordingListener : public CommunicatorListener {
 public:
  explicit RecordingListener(Journal& journal) : journal_(journal) {}
  void OnCommunicatorResponseReceived() override { journal_.add("host:Received"); }
  void OnCommunicatorResponseReceiveFailed() override { journal_.add("host:Failed"); }
  void OnCommunicatorDeviceIdLoaded() override { journal_.add("host:DeviceIdLoaded"); }

 private:
  Journal& journal_;
};

// A module that writes a line to the shared journal for each call and can be told to fail. The
// line is written before a scripted failure throws, so a failing call still shows up in the
// expected order.
class RecordingModule : public ICommunicatorModule {
 public:
  RecordingModule(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}

  void Start() override { journal_.add(name_ + ":Start"); }
  void BuildRefreshQuery(JsonNode& query, bool testMode, int64_t refreshCount) override {
    journal_.add(name_ + ":Build " + std::to_string(refreshCount) + (testMode ? " test" : ""));
    std::lock_guard lock(mutex_);
    if (failBuild) {
      // Cleared before the throw, so just one build fails and the next one succeeds. failRefresh
      // and failCache stay set until a test changes them.
      failBuild = false;
      throw std::runtime_error("module cannot build its members");
    }
    // Members go into the query in the order of the vector. That order is visible in the signed
    // body, where they stand ahead of the Communicator's own members.
    for (const auto& [member, value] : members) query.set(member, value);
  }
  // The saved-on time comes before the up-time, both here and in the journal line: saved values of
  // 70 (saved on) and -20 (up-time) are recorded as "70 -20".
  void RefreshFromCache(const JsonNode& json, int64_t savedTime, int64_t savedUptim) override {
    journal_.add(name_ + ":Cache " + json.toCompact() + " " + std::to_string(savedTime) + " " +
                 std::to_string(savedUptim));
    if (failCache) throw std::runtime_error("module cannot replay the saved answer");
  }
  void Refresh(const JsonNode& data, int64_t refreshCount) override {
    journal_.add(name_ + ":Refresh " + std::to_string(refreshCount));
    lastAnswer = data;
    if (failRefresh) throw std::runtime_error("module cannot read the answer");
  }
  void RefreshFailed(int64_t refreshCount) override { journal_.add(name_ + ":RefreshFailed " + std::to_string(refreshCount)); }
  void SetLanguage(const Text& lang) override { journal_.add(name_ + ":Language " + lang.value_or("(null)")); }

  std::mutex mutex_;
  // What this module adds to a refresh query. Tests fill it before Start, because builds run on
  // the pool's threads.
  std::vector<std::pair<std::string, JsonNode>> members;
  bool failBuild = false;
  bool failRefresh = false;
  bool failCache = false;
  JsonNode lastAnswer;

 private:
  Journal& journal_;
  std::string name_;
};

class CommunicatorTest : public ::testing::Test {
 protected:
  // The services and the singleton come first and the parameters after them. A later useServices()
  // call replaces the services but keeps parameters_, so a test that loops over cases carries its
  // parameters from one case to the next.
  void SetUp() override {
    useServices();
    parameters_ = std::make_shared<Parameters>();
    parameters_->Set(EKey::COMMUNICATOR_APP_ID, Text("1234"));
    parameters_->Set(EKey::COMMUNICATOR_SECRET_KEY, Text(kKey));
    parameters_->Set(EKey::COMMUNICATOR_LANGUAGE, Text("en"));
  }
  void TearDown() override {
    // The order matters. The pool must be idle before anything is taken apart, communicators are
    // released while the singleton still exists because Release throws without it, and the log is
    // read last so that lines written during the shutdown are checked too.
    EXPECT_TRUE(t_.scheduler->waitIdle());
    letGoAll();
    // A test may have closed the singleton itself, in which case there is no instance left to
    // close here.
    if (auto system = AdSystem::GetAdSystemInstance()) system->ApplicationClosing();
    for (const auto& line : t_.log->lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(kKey))) << "the key is never logged";
  }

  // Fresh doubles and a fresh singleton whose callbacks run at once, so the journal shows them in
  // posting order among the modules' calls.
  void useServices(std::map<std::string, std::string> deployment = {{"package_version", "1.4.2.0"}}) {
    // Communicators of the previous round are released before their singleton is closed and before
    // t_ is replaced, so a test can call this once per case without an old cycle running into the
    // next one.
    letGoAll();
    if (system_) system_->ApplicationClosing();
    t_ = platform::test::makeTestServices(std::move(deployment));
    t_.device = std::make_shared<platform::FixedDeviceInfo>(kDid);
    // The services hold their own pointer to the device. Changing t_.device alone would not reach
    // the code under test, so both are set, here and in tests that swap the device.
    t_.services->device = t_.device;
    system_ = AdSystem::CreateAdSystemInstance(0, t_.services);
  }
  // Each Communicator keeps itself alive until its Release; the fixture releases those the test
  // did not.
  std::shared_ptr<Communicator> create() {
    // Uses the services and parameters as they are at this moment. A test that wants another
    // device, scheduler or parameter set must put it in place before it calls create().
    auto communicator = Communicator::Create(t_.services, std::make_shared<RecordingListener>(journal_), parameters_);
    created_.push_back(communicator);
    return communicator;
  }
  void letGoAll() {
    for (const auto& weak : created_) {
      // Only weak references are kept, so the fixture does not prolong a Communicator's life and
      // the tests that check expiry stay meaningful. Those already gone are skipped.
      if (auto communicator = weak.lock()) {
        try {
          // Release throws when the singleton is closed but still lets the Communicator go, so the
          // error can be dropped here without leaving a cycle behind.
          communicator->Release();
        } catch (const platform::Error&) {
        }
      }
    }
    created_.clear();
  }
  std::shared_ptr<RecordingModule> addModule(Communicator& communicator, ECommunicatorModule slot, std::string name) {
    auto module = std::make_shared<RecordingModule>(journal_, std::move(name));
    // Setting a module also tells it the current language, which leaves a ":Language" line in the
    // journal. Tests that check what Start does call settle() first to clear that line.
    communicator.SetModule(slot, module);
    return module;
  }
  // Waits for the pool and returns everything recorded since the last call.
  std::vector<std::string> settle() {
    // Waiting does not move the manual time. A pass due after a delay stays pending, while passes
    // asked for with "Refresh": 0 run one after another before this returns.
    EXPECT_TRUE(t_.scheduler->waitIdle());
    return journal_.take();
  }
  // The digest used in both directions: SHA-1 in hex over the key directly followed by the body.
  // Tests use it to sign scripted answers and to compute the Content-Hash they expect on requests.
  static std::string sign(const std::string& body, const std::string& key = kKey) { return platform::sha1Hex(key + body); }
  // Queues one correctly signed answer; several calls are consumed one per request, oldest first.
  // The signature uses kKey, so a test that changes the key or needs a bad signature scripts the
  // reply itself.
  void answer(const std::string& body, int status = 200) {
    t_.http->reply(status, body, {{"Content-Hash", sign(body)}});
  }
  // The commands' bodies as parsed JSON, oldest first.
  std::vector<JsonNode> sentBodies() const {
    std::vector<JsonNode> bodies;
    for (const auto& request : t_.http->requests()) bodies.push_back(JsonNode::parse(request.body));
    return bodies;
  }
  // The delays of the tasks still waiting in the test scheduler. Tests check the number of entries
  // as well as the values, since a second entry would mean a second refresh chain.
  std::vector<milliseconds> pending() const { return t_.scheduler->pendingDelays(); }

  platform::test::TestServices t_;
  std::shared_ptr<AdSystem> system_;
  std::shared_ptr<Parameters> parameters_;
  Journal journal_;
  // Weak references to what create() handed out, read by letGoAll().
  std::vector<std::weak_ptr<Communicator>> created_;
};

TEST_F(CommunicatorTest, FirstRefreshSendsTheSignedRequestByteForByte) {
  // A device with an advertising id, put in place before create(). The fixture's default device
  // has none, and then "idfa" is left out of the request.
  t_.device = std::make_shared<platform::FixedDeviceInfo>(kDid, "ad-id-7");
  t_.services->device = t_.device;
  auto communicator = create();
  auto points = addModule(*communicator, ECommunicatorModule::MODULE_POINTS, "points");
  // The value holds an array, an escaped quote and an empty object, so the expected text settles
  // the indentation, the escaping and the short form {} in one request.
  points->members = {{"consume", JsonNode::parse(R"({"a":[1,"x\"y"],"e":{}})")}};
  EXPECT_THAT(settle(), ElementsAre("host:DeviceIdLoaded", "points:Language en"));

  answer(R"({"Stamp":10})");
  communicator->Start();
  settle();

  const auto requests = t_.http->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, platform::HttpMethod::Post);
  EXPECT_EQ(request.url, "http://127.0.0.1:8080/UDS/update_hd.php");
  const std::string expected =
      "{\r\n"
      "  \"consume\": {\r\n"
      "    \"a\": [\r\n"
      "      1,\r\n"
      "      \"x\\\"y\"\r\n"
      "    ],\r\n"
      "    \"e\": {}\r\n"
      "  },\r\n"
      "  \"cm\": \"ss\",\r\n"
      "  \"lang\": \"en\",\r\n"
      "  \"app\": \"1234\",\r\n"
      "  \"v\": 2,\r\n"
      "  \"cc\": \"-\",\r\n"
      "  \"version\": \"1.4.2 (0)\",\r\n"
      "  \"did\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\r\n"
      "  \"idfa\": \"ad-id-7\"\r\n"
      "}";
  EXPECT_EQ(request.body, expected);
  EXPECT_THAT(request.headers, ElementsAre(platform::HttpHeader{"Content-Type", "application/json"},
                                           platform::HttpHeader{"Content-Hash", sign(expected)}));
}

TEST_F(CommunicatorTest, CallerMembersComeFirstAndKeepTheirValues) {
  // Replaced before create(), so the Communicator starts with an empty parameter set and the
  // module is told a null language.
  parameters_ = std::make_shared<Parameters>();  // no language, no key, no app id
  auto communicator = create();
  auto offers = addModule(*communicator, ECommunicatorModule::MODULE_OFFERS, "offers");
  EXPECT_THAT(settle(), ElementsAre("host:DeviceIdLoaded", "offers:Language (null)"));

  JsonNode own = JsonNode::object();
  own.set("lang", JsonNode::text("de"));
  // An explicit null counts as a value the caller has supplied. The presence of the member
  // decides, not its content, so the device id must not overwrite it.
  own.set("did", JsonNode::null());
  t_.http->reply(200, "{}", {{"Content-Hash", sign("{}", "")}});
  EXPECT_EQ(communicator->SendRequest(own, true), "{}") << "no key: the digest covers the body alone";

  std::vector<std::string> names;
  for (const auto& member : own.members()) names.push_back(member.first.str());
  // The caller's two members keep their places and are not repeated; the missing ones are appended
  // behind them in a fixed order.
  EXPECT_THAT(names, ElementsAre("lang", "did", "app", "v", "cc", "version")) << "no idfa without one";
  EXPECT_EQ(own.find("lang")->asText(), "de");
  EXPECT_TRUE(own.find("did")->isNull());
  EXPECT_TRUE(own.find("app")->isNull()) << "an unset app id goes out as null";
  const auto request = t_.http->requests().at(0);
  EXPECT_EQ(request.body, own.toIndented()) << "the caller's object is completed in place";
  EXPECT_EQ(request.headers.at(1).value, platform::sha1Hex(request.body));
}

// The answer is read as text: bytes that are not UTF-8 (a surrogate's three-byte form included)
// become U+FFFD, and the signature covers that text. A key with an unpaired surrogate signs as
// its UTF-8, U+FFFD for the unit.
TEST_F(CommunicatorTest, AnswersAreReadAsUtf8AndSignedAsUtf8) {
  // The UTF-8 bytes of U+FFFD, which the expected texts contain wherever the wire carried bytes
  // that are not valid UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string key;       // as the host set it (WTF-8)
    std::string body;      // bytes on the wire
    std::string signedAs;  // the text the server's digest covers
    std::optional<std::string> result;
  };
  // In the surrogate case the three bytes ED A0 BD become a single U+FFFD. The literal is split
  // before "b" because a hex escape would otherwise take that letter as another digit. In the
  // raw-bytes case the digest covers FF, while the Communicator hashes the replaced text EF BF BD,
  // so the two differ and the answer is refused.
  const Case cases[] = {
      {"valid text", kKey, "{\"x\":\"\xC3\xA9\"}", "{\"x\":\"\xC3\xA9\"}", "{\"x\":\"\xC3\xA9\"}"},
      {"a surrogate's bytes", kKey, "{\"x\":\"a\xED\xA0\xBD" "b\"}", "{\"x\":\"a" + fffd + "b\"}",
       "{\"x\":\"a" + fffd + "b\"}"},
      {"a stray byte", kKey, "{\"x\":\"\xFF\"}", "{\"x\":\"" + fffd + "\"}", "{\"x\":\"" + fffd + "\"}"},
      {"signed over the raw bytes", kKey, "{\"x\":\"\xFF\"}", "{\"x\":\"\xFF\"}", std::nullopt},
      {"a key with a lone surrogate", "k\xED\xA0\xBD", "{}", "{}", "{}"},
  };
  auto communicator = create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parameters_->Set(EKey::COMMUNICATOR_SECRET_KEY, Text(c.key));  // read at every signing
    // The server's digest is built with the key after toValidUtf8, since a key with a lone
    // surrogate has no valid UTF-8 form of its own.
    t_.http->reply(200, c.body, {{"Content-Hash", sign(c.signedAs, platform::toValidUtf8(c.key))}});
    JsonNode request = JsonNode::object();
    EXPECT_EQ(communicator->SendRequest(request, false), c.result);
    const auto sent = t_.http->requests().back();
    // The request is signed with the same converted key, so both directions agree on how a damaged
    // key is read.
    EXPECT_EQ(sent.headers.at(1).value, sign(sent.body, platform::toValidUtf8(c.key)));
  }
}

TEST_F(CommunicatorTest, AnswersAreHandedOnOnlyWithTheirOwnSignature) {
  auto communicator = create();
  const std::string body = R"({"Stamp":5})";
  const std::string good = sign(body);
  // The same digest with its letters in upper case. The digest is compared exactly, while the
  // header's name is matched without regard to case.
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    int status;
    std::vector<platform::HttpHeader> headers;
    bool accepted;
  };
  // The signature alone decides: a status of 500 does not matter. When the header appears twice
  // the first one counts, so a good value in second place does not rescue a wrong first one.
  const Case cases[] = {
      {"good", 200, {{"Content-Hash", good}}, true},
      {"status 500 with a good signature", 500, {{"Content-Hash", good}}, true},
      {"header name in another case", 200, {{"content-hash", good}}, true},
      {"uppercase digest", 200, {{"Content-Hash", upper}}, false},
      {"missing", 200, {}, false},
      {"wrong", 200, {{"Content-Hash", sign(body, "other")}}, false},
      {"empty", 200, {{"Content-Hash", ""}}, false},
      {"two, first good", 200, {{"Content-Hash", good}, {"Content-Hash", "0"}}, true},
      {"two, first wrong", 200, {{"Content-Hash", "0"}, {"Content-Hash", good}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t_.http->reply(c.status, body, c.headers);
    JsonNode request = JsonNode::object();
    const auto result = communicator->SendRequest(request, false);
    if (c.accepted) {
      EXPECT_EQ(result, body);
    } else {
      EXPECT_EQ(result, std::nullopt);
    }
  }
  // Failures of the transport come back as an empty result, the same as a bad signature, and not
  // as an exception, so the caller has one failure case to handle.
  for (int32_t failure : {platform::hr::WININET_E_TIMEOUT_, platform::hr::WININET_E_CANNOT_CONNECT_,
                          platform::hr::WININET_E_NAME_NOT_RESOLVED_}) {
    t_.http->fail(failure);
    JsonNode request = JsonNode::object();
    EXPECT_EQ(communicator->SendRequest(request, false), std::nullopt);
  }
}

TEST_F(CommunicatorTest, AcceptedAnswerReachesModulesHostAndSettingsThenSchedulesTheNextPass) {
  auto communicator = create();
  auto offers = addModule(*communicator, ECommunicatorModule::MODULE_OFFERS, "offers");
  auto video = addModule(*communicator, ECommunicatorModule::MODULE_VIDEO, "video");
  auto points = addModule(*communicator, ECommunicatorModule::MODULE_POINTS, "points");
  settle();
  t_.clock->set(5000);
  // The stamp is given as text and still read as the number 1000. The odd spacing shows that the
  // saved text is the answer itself and not JSON written out again.
  const std::string body = R"({"Stamp":"1000", "Refresh":30, "offers":[]})";
  answer(body);
  communicator->Start();
  // Modules are called in the order of the table's slots, not in the order they were added: video
  // was added before points but comes after it. Each step reaches all modules before the next step
  // begins.
  EXPECT_THAT(settle(), ElementsAre("offers:Start", "points:Start", "video:Start", "offers:Build 1", "points:Build 1",
                                    "video:Build 1", "offers:Refresh 1", "points:Refresh 1", "video:Refresh 1",
                                    "host:Received"));
  EXPECT_EQ(communicator->GetTimeStamp(), 1000);
  EXPECT_FALSE(communicator->IsTestMode());
  EXPECT_THAT(pending(), ElementsAre(seconds(30)));
  EXPECT_EQ(t_.settings->getText("AdSystemResponse"), body) << "saved exactly as received";
  EXPECT_EQ(t_.settings->getInt64("AdSystemResponseUpTime"), 5000);
  EXPECT_EQ(t_.settings->getInt64("AdSystemResponseSavedOn"), 5000);

  t_.clock->advance(2500);
  // 2500 ms have passed since the answer with stamp 1000, and whole seconds are added: 1000 + 2 =
  // 1002.
  EXPECT_EQ(communicator->GetServerTime(), 1002);
  answer(R"({"Stamp":1001})");
  // Advancing the scheduler also moves the clock that the save reads, so the second answer is
  // saved at 5000 + 2500 + 30000 = 37500.
  t_.scheduler->advance(seconds(30));
  EXPECT_THAT(settle(), ElementsAre("offers:Build 2", "points:Build 2", "video:Build 2", "offers:Refresh 2",
                                    "points:Refresh 2", "video:Refresh 2", "host:Received"));
  EXPECT_EQ(t_.settings->getInt64("AdSystemResponseUpTime"), 37500);
  EXPECT_THAT(pending(), ElementsAre(seconds(60))) << "no \"Refresh\": 60 seconds";
}

TEST_F(CommunicatorTest, ServerTimeCarriesOnAcrossAWrapOfTheTickCount) {
  auto communicator = create();
  settle();
  // The answer arrives 1000 ms before the 32-bit tick count reaches its maximum. After 3500 ms the
  // count reads -2147481149, but the wrapped difference is still 3500 ms, so three whole seconds
  // are added to the stamp. A difference taken in a wider type would give a large negative time.
  t_.clock->set(INT32_MAX - 1000);
  answer(R"({"Stamp":1000})");
  communicator->Start();
  settle();
  ASSERT_EQ(communicator->GetTimeStamp(), 1000);
  t_.clock->advance(3500);  // the tick count wraps to a negative value
  EXPECT_EQ(communicator->GetServerTime(), 1003);
}

TEST_F(CommunicatorTest, ServerTimeIsZeroUntilAnAnswerIsAccepted) {
  auto communicator = create();
  t_.clock->set(-3);
  // Without an accepted stamp there is nothing to count from, so the result is 0 whatever the tick
  // count says. The device id does not depend on an answer and is there right after creation.
  EXPECT_EQ(communicator->GetServerTime(), 0);
  EXPECT_EQ(communicator->GetTimeStamp(), 0);
  EXPECT_EQ(communicator->GetDeviceID(), kDid);
}

TEST_F(CommunicatorTest, AnAnswerWhoseStampIsNotNewerFailsThePassAndFollowsItsRefresh) {
  auto communicator = create();
  addModule(*communicator, ECommunicatorModule::MODULE_EVENTS, "events");
  settle();
  const std::string first = R"({"Stamp":100,"Refresh":30})";
  answer(first);
  communicator->Start();
  settle();
  // The same stamp as before, so the answer is refused: a stamp has to be strictly greater than
  // the last accepted one. Its "TestMode" must have no effect, yet its "Refresh" of 20 still sets
  // the next delay.
  answer(R"({"Stamp":100,"Refresh":20,"TestMode":1})");
  t_.scheduler->advance(seconds(30));
  EXPECT_THAT(settle(), ElementsAre("events:Build 2", "events:RefreshFailed 2", "host:Failed"));
  EXPECT_EQ(t_.settings->getText("AdSystemResponse"), first) << "nothing saved";
  EXPECT_FALSE(communicator->IsTestMode()) << "the rejected answer changes nothing";
  EXPECT_EQ(communicator->GetTimeStamp(), 100);
  EXPECT_THAT(pending(), ElementsAre(seconds(20)));

  answer(R"({"Stamp":99})");
  t_.scheduler->advance(seconds(20));
  EXPECT_THAT(settle(), ElementsAre("events:Build 3", "events:RefreshFailed 3", "host:Failed"));
  EXPECT_THAT(pending(), ElementsAre(seconds(60))) << "no \"Refresh\": 60 seconds";

  // With no stamp the pass fails, but the delay is still taken from the answer: the next pass
  // comes after 5 seconds and not after the default 60.
  answer(R"({"Refresh":5})");
  t_.scheduler->advance(seconds(60));
  EXPECT_THAT(settle(), ElementsAre("events:Build 4", "events:RefreshFailed 4", "host:Failed"))
      << "an answer without \"Stamp\" is never accepted";
  EXPECT_THAT(pending(), ElementsAre(seconds(5)));
}

TEST_F(CommunicatorTest, TestModeFollowsThePresenceOfTheMember) {
  auto communicator = create();
  addModule(*communicator, ECommunicatorModule::MODULE_KARVELINDOFFERWALL, "wall");
  settle();
  // The first two answers ask for the next pass at once, so a single settle() runs three passes.
  // The flag from one answer shows in the next build: false still turns test mode on for build 2,
  // and the second answer, which lacks the member, turns it off for build 3.
  answer(R"({"Stamp":1,"TestMode":false,"Refresh":0})");
  answer(R"({"Stamp":2,"Refresh":0})");
  answer(R"({"Stamp":3,"TestMode":null})");
  communicator->Start();
  EXPECT_THAT(settle(), ElementsAre("wall:Start", "wall:Build 1", "wall:Refresh 1", "host:Received", "wall:Build 2 test",
                                    "wall:Refresh 2", "host:Received", "wall:Build 3", "wall:Refresh 3",
                                    "host:Received"));
  EXPECT_TRUE(communicator->IsTestMode()) << "\"TestMode\": null counts too";
}

TEST_F(CommunicatorTest, RefreshValuesBecomeDelays) {
  struct Case {
    const char* refresh;
    bool atOnce;
    milliseconds next;
  };
  // Zero and negative values mean at once, null means the default of 60 seconds, and a number
  // given as text or as 12.0 is accepted. The last value is the largest int64: turning it into
  // milliseconds would overflow, so it has to be limited before the multiplication. Both huge
  // values end at the scheduler's longest delay.
  const Case cases[] = {
      {R"("Refresh":0)", true, seconds(45)},
      {R"("Refresh":-5)", true, seconds(45)},
      {R"("Refresh":null)", false, seconds(60)},
      {R"("Refresh":"15")", false, seconds(15)},
      {R"("Refresh":12.0)", false, seconds(12)},
      {R"("Refresh":1000000000000000)", false, platform::Scheduler::maxDelay()},
      {R"("Refresh":9223372036854775807)", false, platform::Scheduler::maxDelay()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refresh);
    useServices();
    auto communicator = create();
    answer(std::string(R"({"Stamp":7,)") + c.refresh + "}");
    // Queued for every case but used only where the first answer asks for an immediate pass. Then
    // 45 seconds is the pending delay; otherwise the first answer's own delay is.
    answer(R"({"Stamp":8,"Refresh":45})");
    communicator->Start();
    settle();
    EXPECT_EQ(t_.http->requests().size(), c.atOnce ? 2u : 1u);
    EXPECT_THAT(pending(), ElementsAre(c.next));
  }
}

TEST_F(CommunicatorTest, UnusableAnswersFailThePassAndRetryAfterSixtySeconds) {
  // answer() signs these correctly, so the refusal comes from their content. A stamp may be text,
  // but it must hold a whole number that fits into 64 bits: "abc", true, 1.5 and a twenty-digit
  // number all fail, and so does an array at the top level.
  const char* cases[] = {
      R"([{"Stamp":5}])", "not json", R"({"Stamp":"abc"})", R"({"Stamp":true})", R"({"Stamp":1.5})",
      R"({"Stamp":"99999999999999999999"})",
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    useServices();
    auto communicator = create();
    addModule(*communicator, ECommunicatorModule::MODULE_POINTS, "points");
    settle();
    answer(body);
    communicator->Start();
    EXPECT_THAT(settle(), ElementsAre("points:Start", "points:Build 1", "points:RefreshFailed 1", "host:Failed"));
    EXPECT_THAT(pending(), ElementsAre(seconds(60)));
    // A refused answer must not be stored, or the next Start would replay it to the modules.
    EXPECT_EQ(t_.settings->get("AdSystemResponse"), std::nullopt);
  }
}

TEST_F(CommunicatorTest, AFailedExchangeIsRetriedAfterSixtySeconds) {
  auto communicator = create();
  addModule(*communicator, ECommunicatorModule::MODULE_POINTS, "points");
  settle();
  t_.http->fail(platform::hr::WININET_E_CANNOT_CONNECT_);
  communicator->Start();
  EXPECT_THAT(settle(), ElementsAre("points:Start", "points:Build 1", "points:RefreshFailed 1", "host:Failed"));
  EXPECT_THAT(pending(), ElementsAre(seconds(60)));
  // 59 seconds bring no request and the 60th does, which fixes the delay to the second.
  t_.scheduler->advance(seconds(59));
  EXPECT_EQ(t_.http->requests().size(), 1u);
  // The second failure is of another kind: the exchange works but the signature is wrong. The
  // modules and the host see the same as for a failed connection, and the delay is the same.
  t_.http->reply(200, R"({"Stamp":1})", {{"Content-Hash", "bad"}});
  t_.scheduler->advance(seconds(1));
  EXPECT_THAT(settle(), ElementsAre("points:Build 2", "points:RefreshFailed 2", "host:Failed"));
  EXPECT_THAT(pending(), ElementsAre(seconds(60)));
}

TEST_F(CommunicatorTest, AModuleFailingInRefreshStopsNothingElse) {
  auto communicator = create();
  auto offers = addModule(*communicator, ECommunicatorModule::MODULE_OFFERS, "offers");
  auto points = addModule(*communicator, ECommunicatorModule::MODULE_POINTS, "points");
  // The module throws while it reads an accepted answer. The pass still counts as a success: the
  // next module gets its Refresh, the host hears Received and the answer is saved. The failing
  // module gets no RefreshFailed.
  offers->failRefresh = true;
  settle();
  answer(R"({"Stamp":3,"Refresh":10})");
  communicator->Start();
  EXPECT_THAT(settle(), ElementsAre("offers:Start", "points:Start", "offers:Build 1", "points:Build 1",
                                    "offers:Refresh 1", "points:Refresh 1", "host:Received"));
  EXPECT_THAT(pending(), ElementsAre(seconds(10)));
  EXPECT_TRUE(t_.settings->getText("AdSystemResponse").has_value());
}

TEST_F(CommunicatorTest, AFailureOutsideTheAnswerStillReleasesTheTaskAndRetries) {
  auto communicator = create();
  auto offers = addModule(*communicator, ECommunicatorModule::MODULE_OFFERS, "offers");
  offers->failBuild = true;
  settle();
  communicator->Start();
  // The pass breaks off while the query is being built, before any request. The module is told
  // RefreshFailed, but the host is not told Failed as it is after a failed exchange, and the retry
  // still comes after 60 seconds.
  EXPECT_THAT(settle(), ElementsAre("offers:Start", "offers:Build 1", "offers:RefreshFailed 1"));
  EXPECT_TRUE(t_.http->requests().empty());
  EXPECT_THAT(pending(), ElementsAre(seconds(60)));
  answer(R"({"Stamp":3})");
  t_.scheduler->advance(seconds(60));
  EXPECT_THAT(settle(), ElementsAre("offers:Build 2", "offers:Refresh 2", "host:Received"));
  EXPECT_THAT(pending(), ElementsAre(seconds(60))) << "the count was released: the chain goes on";
}

TEST_F(CommunicatorTest, OfflinePassSendsNothingAndTheNetworksReturnResumes) {
  t_.network->setOffline();
  auto communicator = create();
  addModule(*communicator, ECommunicatorModule::MODULE_POINTS, "points");
  settle();
  communicator->Start();
  // An offline pass reports to the host but builds nothing and uses up no refresh count, so the
  // first build after the network returns is number 1. No retry is scheduled either; the change of
  // the network status starts the next pass.
  EXPECT_THAT(settle(), ElementsAre("points:Start", "host:Failed"));
  EXPECT_TRUE(t_.http->requests().empty());
  EXPECT_THAT(pending(), IsEmpty());

  t_.network->raiseStatusChanged();  // still offline
  EXPECT_THAT(settle(), IsEmpty());
  answer(R"({"Stamp":3,"Refresh":30})");
  t_.network->setOnline();
  t_.network->raiseStatusChanged();
  EXPECT_THAT(settle(), ElementsAre("points:Build 1", "points:Refresh 1", "host:Received"));
  // The network goes and comes back while no pass is due. Only a pass that found the network
  // missing may be resumed; otherwise each short drop would add a second chain beside the one
  // already pending.
  t_.network->setOffline();
  t_.network->raiseStatusChanged();
  t_.network->setOnline();
  t_.network->raiseStatusChanged();
  EXPECT_THAT(settle(), IsEmpty()) << "a return without an offline pass schedules nothing";
  EXPECT_THAT(pending(), ElementsAre(seconds(30)));
}

TEST_F(CommunicatorTest, DeactivationHoldsAPassAtTheGateAndActivationLetsItGo) {
  auto communicator = create();
  addModule(*communicator, ECommunicatorModule::MODULE_POINTS, "points");
  settle();
  answer(R"({"Stamp":1,"Refresh":30})");
  communicator->Start();
  settle();
  system_->ApplicationDeactivated();
  EXPECT_FALSE(communicator->HasFocus());
  t_.scheduler->advance(seconds(30));
  // settle() has to return here although a pass is waiting, so a held pass must not keep the pool
  // busy.
  EXPECT_THAT(settle(), IsEmpty()) << "held at the gate";
  EXPECT_EQ(t_.http->requests().size(), 1u);

  // Two answers with the same stamp, one for the held pass and one for the pass the activation
  // starts. Whichever is handled first is accepted and the other is refused. The order of the two
  // passes is not fixed, so the test counts journal lines instead of comparing them in order.
  answer(R"({"Stamp":2,"Refresh":30})");
  answer(R"({"Stamp":2,"Refresh":30})");
  system_->ApplicationActivated();
  EXPECT_TRUE(communicator->HasFocus());
  auto journal = settle();
  EXPECT_EQ(t_.http->requests().size(), 3u) << "the held pass and the activation's own";
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "host:Received"), 1);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "host:Failed"), 1) << "the second stamp 2 is refused";
  EXPECT_EQ(pending().size(), 1u) << "the chain stays single";

  system_->ApplicationActivated();
  EXPECT_THAT(settle(), IsEmpty()) << "an activation without a deactivation schedules nothing";
}

// Settings that hold each pass at its last save until `parties` passes are there, so that every
// pass has asked for its successor before any of them completes.
class SaveBarrier : public platform::SettingsStore {
 public:
  SaveBarrier(std::shared_ptr<platform::SettingsStore> inner, int parties) : inner_(std::move(inner)), parties_(parties) {}
  std::optional<platform::SettingValue> get(std::string_view key) override { return inner_->get(key); }
  void remove(std::string_view key) override { inner_->remove(key); }
  void set(std::string_view key, const platform::SettingValue& value) override { inner_->set(key, value); }
  void apply(const std::vector<platform::SettingChange>& changes) override {
    // The save goes through before the wait, so other threads can already read the saved answer
    // while the pass is held.
    inner_->apply(changes);
    // Only the batch that carries the saved-on key marks a completed save; other changes pass
    // without waiting.
    const bool saved = std::any_of(changes.begin(), changes.end(),
                                   [](const auto& change) { return change.key == "AdSystemResponseSavedOn"; });
    if (!saved) return;
    std::unique_lock lock(mutex_);
    ++arrived_;
    // The notification comes before the wait: it wakes a pass already held here as well as a test
    // waiting in waitArrived().
    changed_.notify_all();
    // The time limit keeps a missing pass from hanging the test. The wait then ends and the test's
    // own expectations report the failure.
    changed_.wait_for(lock, seconds(10), [&] { return arrived_ >= parties_; });
  }
  bool waitArrived(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, seconds(10), [&] { return arrived_ >= count; });
  }

 private:
  std::shared_ptr<platform::SettingsStore> inner_;
  const int parties_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
};

TEST_F(CommunicatorTest, TwoPassesEndingTogetherLeaveExactlyOneSuccessor) {
  auto communicator = create();
  answer(R"({"Stamp":1,"Refresh":30})");
  communicator->Start();
  settle();
  system_->ApplicationDeactivated();
  t_.scheduler->advance(seconds(30));
  settle();

  // The held pass and the activation's pass: the second answer waits until the first pass is
  // saving, so both are accepted and both ask for a successor before either completes.
  auto barrier = std::make_shared<SaveBarrier>(t_.settings, 2);
  // Swapped after the Communicator was created, so the test relies on the settings being fetched
  // through the shared services at the time of the save.
  t_.services->settings = barrier;
  // Atomic because the two exchanges can run on different threads of the pool at the same moment.
  std::atomic<int> exchanges{0};
  t_.http->setHandler([&](const platform::HttpRequest&) {
    // The first exchange answers with stamp 2 at once. The second waits until the first pass is in
    // the barrier, that is, until stamp 2 has been accepted, and then answers 3. Without the wait
    // stamp 3 could be handled first and stamp 2 would be refused as too old.
    const bool second = exchanges.fetch_add(1) != 0;
    if (second) {
      EXPECT_TRUE(barrier->waitArrived(1));
    }
    const std::string body = second ? R"({"Stamp":3,"Refresh":30})" : R"({"Stamp":2,"Refresh":30})";
    platform::HttpResponse response;
    response.status = 200;
    response.body = body;
    response.headers = {{"Content-Hash", sign(body)}};
    return response;
  });
  system_->ApplicationActivated();
  auto journal = settle();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "host:Received"), 2);
  EXPECT_EQ(communicator->GetTimeStamp(), 3);
  EXPECT_THAT(pending(), ElementsAre(seconds(30))) << "neither none nor two";
}

// Holds back the tasks posted to run at once (the refresh tasks of "Refresh": 0 and of an
// activation) until the test runs them one by one; everything else goes to the inner scheduler.
class StepScheduler : public platform::Scheduler {
 public:
  explicit StepScheduler(std::shared_ptr<platform::Scheduler> inner) : inner_(std::move(inner)) {}
  void post(Work work) override { inner_->post(std::move(work)); }
  void postAfter(milliseconds delay, Work work) override {
    // A real delay goes to the inner scheduler, where manual time drives it. A delay of zero or
    // less is kept back for runNext().
    if (delay > milliseconds::zero()) return inner_->postAfter(delay, std::move(work));
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(work));
  }
  // Hands the oldest held task to the inner scheduler; false when none is held.
  bool runNext() {
    Work work;
    {
      std::lock_guard lock(mutex_);
      if (held_.empty()) return false;
      // The task is taken out under the lock but posted after the lock is released, because the
      // inner scheduler or the task itself may call back into postAfter().
      work = std::move(held_.front());
      held_.erase(held_.begin());
    }
    inner_->post(std::move(work));
    return true;
  }
  size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  std::shared_ptr<platform::Scheduler> inner_;
  std::mutex mutex_;
  std::vector<Work> held_;
};

// Polls `done` for at most ten seconds.
bool eventually(const std::function<bool()>& done) {
  // Measured in real time, since the condition depends on another thread's progress and the manual
  // clock stands still meanwhile. It is for moments when settle() would block because a pass is
  // still waiting inside its exchange.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Answers that take long and ask for the next pass at once: a deactivation and an activation
// while the first pass waits for its answer start a second pass beside it. The second pass ends
// first: its successor waits for the first pass, which ends with the newest stamp, and then one
// chain goes on; the requests stop where the answers ask for 300 s.
TEST_F(CommunicatorTest, PassesOverlappingWithImmediateRefreshesKeepOneChain) {
  // Installed before create(), so that the Communicator's very first pass is already held back.
  auto steps = std::make_shared<StepScheduler>(t_.scheduler);
  t_.services->scheduler = steps;
  auto communicator = create();
  std::mutex mutex;
  std::condition_variable changed;
  bool letFirstGo = false;
  int exchanges = 0;
  t_.http->setHandler([&](const platform::HttpRequest&) {
    int n = 0;
    {
      std::unique_lock lock(mutex);
      n = ++exchanges;
      if (n == 1) {
        // The wait gives up the mutex, so the second exchange can enter and requests() can count
        // while the first one is held.
        EXPECT_TRUE(changed.wait_for(lock, seconds(10), [&] { return letFirstGo; }));
      }
    }
    // The first exchange answers with 1000 and the second, which finishes earlier, with 102.
    // Exchanges 3 to 5 answer with 103 to 105, which are older than 1000 and so refused, but their
    // "Refresh" still counts: 0 keeps the chain going and 300 at the fifth ends the run.
    const int64_t stamp = n == 1 ? 1000 : 100 + n;
    const std::string body = "{\"Stamp\":" + std::to_string(stamp) + ",\"Refresh\":" + (n >= 5 ? "300" : "0") + "}";
    platform::HttpResponse response;
    response.status = 200;
    response.body = body;
    response.headers = {{"Content-Hash", sign(body)}};
    return response;
  });
  const auto requests = [&] {
    std::lock_guard lock(mutex);
    return exchanges;
  };
  // Looks for the stamp in the saved text, which tells the test that the pass with this answer has
  // reached its save.
  const auto saved = [&](int64_t stamp) {
    return t_.settings->getText("AdSystemResponse").value_or("").find("\"Stamp\":" + std::to_string(stamp)) !=
           std::string::npos;
  };

  communicator->Start();
  settle();
  ASSERT_TRUE(steps->runNext()) << "the first pass";
  // The first pass is now blocked inside its exchange. settle() would wait for it, so the test
  // polls the count of exchanges instead.
  ASSERT_TRUE(eventually([&] { return requests() == 1; }));
  system_->ApplicationDeactivated();
  system_->ApplicationActivated();  // a forced pass beside the one in flight
  ASSERT_TRUE(steps->runNext()) << "the activation's pass";
  ASSERT_TRUE(eventually([&] { return saved(102); })) << "it has asked for its successor";
  EXPECT_EQ(steps->held(), 0u) << "no successor while the first pass is in flight";

  {
    std::lock_guard lock(mutex);
    letFirstGo = true;
    changed.notify_all();
  }
  settle();
  EXPECT_TRUE(saved(1000));
  EXPECT_EQ(steps->held(), 1u) << "one successor once both have ended";
  while (steps->runNext()) settle();
  // Two overlapping passes and the three that follow one another make five. A second chain would
  // add further exchanges.
  EXPECT_EQ(requests(), 5) << "two passes, then one chain of three";
  EXPECT_THAT(pending(), ElementsAre(seconds(300))) << "one successor";
}

// The host may drop its last reference: the Communicator keeps its cycle until Release, and
// after Release nothing holds it, its modules included.
TEST_F(CommunicatorTest, TheCycleOutlivesTheHostsReferenceUntilRelease) {
  auto communicator = create();
  auto module = addModule(*communicator, ECommunicatorModule::MODULE_POINTS, "points");
  std::weak_ptr<Communicator> weakCommunicator = communicator;
  std::weak_ptr<RecordingModule> weakModule = module;
  // The test gives up its own reference, so from here on only the Communicator's table can keep
  // the module alive.
  module.reset();
  answer(R"({"Stamp":1,"Refresh":30})");
  answer(R"({"Stamp":2,"Refresh":30})");
  communicator->Start();
  communicator.reset();
  settle();
  t_.scheduler->advance(seconds(30));
  auto journal = settle();
  EXPECT_EQ(t_.http->requests().size(), 2u);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "points:Refresh 2"), 1) << "the table keeps its module";

  auto again = weakCommunicator.lock();
  ASSERT_NE(again, nullptr);
  again->Release();
  // The locked reference would itself keep the Communicator alive, so it must go before the expiry
  // is checked.
  again.reset();
  EXPECT_TRUE(weakCommunicator.expired()) << "no cycle after Release";
  EXPECT_TRUE(weakModule.expired());
  // The pass scheduled earlier is still in the scheduler and now comes due. It must not own the
  // Communicator and has to end quietly without sending a request.
  t_.scheduler->advance(seconds(30));
  settle();
  EXPECT_EQ(t_.http->requests().size(), 2u) << "its scheduled pass finds it gone";
}

// ApplicationClosing only takes the listener away: the Communicator still keeps itself until
// its Release, which lets go even though it fails without the singleton.
TEST_F(CommunicatorTest, ClosingKeepsTheCommunicatorAndAFailedReleaseStillLetsGo) {
  auto communicator = create();
  std::weak_ptr<Communicator> weak = communicator;
  communicator.reset();
  system_->ApplicationClosing();
  auto again = weak.lock();
  ASSERT_NE(again, nullptr);
  EXPECT_THROW(again->Release(), platform::Error);
  again.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(CommunicatorTest, ActivationBeforeStartSchedulesNothing) {
  auto communicator = create();
  settle();
  system_->ApplicationLaunching();
  system_->ApplicationActivated();
  EXPECT_THAT(settle(), IsEmpty());
  EXPECT_TRUE(t_.http->requests().empty());
  EXPECT_THAT(pending(), IsEmpty());
}

TEST_F(CommunicatorTest, StartReplaysTheSavedAnswerWhenAllThreeKeysAreThere) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, platform::SettingValue>> saved;
    std::vector<std::string> journal;
  };
  // The modules are replayed the saved answer after their Start and before the first build, with
  // the saved-on time ahead of the up-time. A missing key, an up-time stored as int32 instead of
  // int64 or a text that does not parse each skip the replay as a whole; the first refresh then
  // runs as usual.
  const Case cases[] = {
      {"all three",
       {{"AdSystemResponse", std::string(R"({"Stamp":4})")}, {"AdSystemResponseUpTime", int64_t{-20}},
        {"AdSystemResponseSavedOn", int64_t{70}}},
       {"offers:Start", "points:Start", R"(offers:Cache {"Stamp":4} 70 -20)", R"(points:Cache {"Stamp":4} 70 -20)",
        "offers:Build 1", "points:Build 1", "offers:Refresh 1", "points:Refresh 1", "host:Received"}},
      {"no saved-on time",
       {{"AdSystemResponse", std::string(R"({"Stamp":4})")}, {"AdSystemResponseUpTime", int64_t{-20}}},
       {"offers:Start", "points:Start", "offers:Build 1", "points:Build 1", "offers:Refresh 1", "points:Refresh 1",
        "host:Received"}},
      {"an up-time of the wrong type",
       {{"AdSystemResponse", std::string(R"({"Stamp":4})")}, {"AdSystemResponseUpTime", int32_t{-20}},
        {"AdSystemResponseSavedOn", int64_t{70}}},
       {"offers:Start", "points:Start", "offers:Build 1", "points:Build 1", "offers:Refresh 1", "points:Refresh 1",
        "host:Received"}},
      {"a saved text that is not JSON",
       {{"AdSystemResponse", std::string("{")}, {"AdSystemResponseUpTime", int64_t{1}},
        {"AdSystemResponseSavedOn", int64_t{2}}},
       {"offers:Start", "points:Start", "offers:Build 1", "points:Build 1", "offers:Refresh 1", "points:Refresh 1",
        "host:Received"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useServices();
    // Written before Start, which is when the saved answer is read.
    for (const auto& [key, value] : c.saved) t_.settings->set(key, value);
    auto communicator = create();
    addModule(*communicator, ECommunicatorModule::MODULE_POINTS, "points");
    addModule(*communicator, ECommunicatorModule::MODULE_OFFERS, "offers");
    settle();
    answer(R"({"Stamp":9})");
    communicator->Start();
    EXPECT_EQ(settle(), c.journal);
  }
}

TEST_F(CommunicatorTest, ASavedAnswerAModuleCannotReplayDoesNotHoldBackTheFirstRefresh) {
  t_.settings->set("AdSystemResponse", std::string(R"({"Stamp":4,"OfferID":"abc"})"));
  t_.settings->set("AdSystemResponseUpTime", int64_t{1});
  t_.settings->set("AdSystemResponseSavedOn", int64_t{2});
  auto communicator = create();
  auto offers = addModule(*communicator, ECommunicatorModule::MODULE_OFFERS, "offers");
  addModule(*communicator, ECommunicatorModule::MODULE_POINTS, "points");
  // One module fails on the replay. The other still gets the saved answer and both go on to the
  // first build, so a saved answer that has become unreadable cannot block new ones.
  offers->failCache = true;
  settle();
  answer(R"({"Stamp":9})");
  communicator->Start();
  EXPECT_THAT(settle(), ElementsAre("offers:Start", "points:Start", R"(offers:Cache {"Stamp":4,"OfferID":"abc"} 2 1)",
                                    R"(points:Cache {"Stamp":4,"OfferID":"abc"} 2 1)", "offers:Build 1",
                                    "points:Build 1", "offers:Refresh 1", "points:Refresh 1", "host:Received"));
}

TEST_F(CommunicatorTest, LanguageChangesReachEveryModuleOnce) {
  auto communicator = create();
  addModule(*communicator, ECommunicatorModule::MODULE_VIDEO, "video");
  addModule(*communicator, ECommunicatorModule::MODULE_OFFERS, "offers");
  settle();
  // The language is already "en", so this is no change and no module is told. A null language is
  // ignored as well and leaves the current one in place.
  communicator->SetLanguage(Text("en"));
  communicator->SetLanguage(std::nullopt);
  EXPECT_THAT(settle(), IsEmpty());
  communicator->SetLanguage(Text("fr"));
  EXPECT_THAT(settle(), ElementsAre("offers:Language fr", "video:Language fr"));
  JsonNode request = JsonNode::object();
  // The result is dropped; the test only looks at the members that the call has added to its
  // request object.
  communicator->SendRequest(request, true);
  EXPECT_EQ(request.find("lang")->asText(), "fr");
  // A null module empties the slot, so the next change of language reaches only the module that is
  // left.
  communicator->SetModule(ECommunicatorModule::MODULE_VIDEO, nullptr);
  communicator->SetLanguage(Text("it"));
  EXPECT_THAT(settle(), ElementsAre("offers:Language it"));
}

TEST_F(CommunicatorTest, SetModuleRefusesSlotsOutsideTheTable) {
  auto communicator = create();
  // Values on both sides of the table. The check has to come before the module is told anything,
  // which the journal shows: there is no ":Language" line for the refused module.
  for (int32_t slot : {-1, 11, 12}) {
    try {
      communicator->SetModule(static_cast<ECommunicatorModule>(slot), std::make_shared<RecordingModule>(journal_, "x"));
      ADD_FAILURE() << slot;
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.kind(), platform::ErrorKind::OutOfRange);
    }
  }
  EXPECT_THAT(settle(), ElementsAre("host:DeviceIdLoaded"));
}

TEST_F(CommunicatorTest, ErrorReportsCarryTheirFixedMembers) {
  struct Case {
    Text app;
    Text message;
    const char* body;
  };
  // The message goes out as Base64 of its UTF-8 bytes: "boom é" is the seven bytes 62 6F 6F 6D 20
  // C3 A9 and becomes "Ym9vbSDDqQ==". An empty message is still sent, as an empty text, and an
  // unset app id goes out as null.
  const Case cases[] = {
      {Text("1234"), Text("boom \xc3\xa9"),
       "{\r\n  \"cm\": \"err\",\r\n  \"app\": \"1234\",\r\n  \"version\": \"1.4.2 (0)\",\r\n  \"device\": \"\",\r\n"
       "  \"os\": \"\",\r\n  \"did\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\r\n  \"msg\": \"Ym9vbSDDqQ==\"\r\n}"},
      {std::nullopt, Text(""),
       "{\r\n  \"cm\": \"err\",\r\n  \"app\": null,\r\n  \"version\": \"1.4.2 (0)\",\r\n  \"device\": \"\",\r\n"
       "  \"os\": \"\",\r\n  \"did\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\r\n  \"msg\": \"\"\r\n}"},
  };
  for (const auto& c : cases) {
    parameters_->Set(EKey::COMMUNICATOR_APP_ID, c.app);
    auto communicator = create();
    for (bool block : {true, false}) {
      SCOPED_TRACE(block);
      // Requests pile up over the cases and both modes, so the test checks that exactly one was
      // added.
      const size_t before = t_.http->requests().size();
      communicator->ReportError(c.message, block);
      // A report that does not block is sent from the pool, so the request is there only after the
      // pool has gone idle.
      EXPECT_TRUE(t_.scheduler->waitIdle());
      const auto requests = t_.http->requests();
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().body, c.body);
      EXPECT_EQ(requests.back().headers.at(1).value, sign(c.body));
    }
  }
}

TEST_F(CommunicatorTest, ErrorReportWithANullMessageFailsAndSendsNothing) {
  auto communicator = create();
  try {
    // A null message is an error of the caller and is raised before anything is sent, unlike the
    // empty message, which is a valid report.
    communicator->ReportError(std::nullopt, true);
    ADD_FAILURE() << "no error";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.kind(), platform::ErrorKind::NullPointer);
  }
  EXPECT_TRUE(t_.http->requests().empty());
}

TEST_F(CommunicatorTest, BlockingErrorReportWhileOfflineReturnsNormally) {
  auto communicator = create();
  t_.http->fail(platform::hr::WININET_E_NAME_NOT_RESOLVED_);
  // A report that cannot be delivered must not turn into a second error for the caller, even when
  // the caller waits for it.
  EXPECT_NO_THROW(communicator->ReportError(Text("lost"), true));
  EXPECT_EQ(t_.http->requests().size(), 1u);
}

TEST_F(CommunicatorTest, LifeCycleNeedsTheSingleton) {
  system_->ApplicationClosing();
  try {
    create();
    ADD_FAILURE() << "created without a singleton";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.kind(), platform::ErrorKind::InvalidOperation);
  }
  system_ = AdSystem::CreateAdSystemInstance(0, t_.services);
  auto communicator = create();
  communicator->Release();
  answer(R"({"Stamp":1})");
  // Release cuts the tie to the singleton but does not disable the object: Start still runs one
  // pass. The later deactivation and activation add none.
  communicator->Start();
  settle();
  system_->ApplicationDeactivated();
  system_->ApplicationActivated();
  EXPECT_EQ(t_.http->requests().size(), 1u) << "released: the singleton's life cycle no longer reaches it";
  system_->ApplicationClosing();
  EXPECT_THROW(communicator->Release(), platform::Error);
}

TEST_F(CommunicatorTest, ClosingTheSingletonRemovesTheListenerAndDropsLaterCallbacks) {
  auto communicator = create();
  settle();
  system_->ApplicationClosing();
  answer(R"({"Stamp":1})");
  communicator->Start();
  settle();
  EXPECT_EQ(t_.http->requests().size(), 1u) << "scheduled passes still run";
  EXPECT_THAT(settle(), IsEmpty()) << "nothing posted without a singleton";
}

TEST_F(CommunicatorTest, ServerHostComesFromTheDeployment) {
  useServices({{"ad_server_host", "127.0.0.1:9"}});
  auto communicator = create();
  JsonNode request = JsonNode::object();
  communicator->SendRequest(request, false);
  EXPECT_EQ(t_.http->requests().at(0).url, "http://127.0.0.1:9/UDS/update_hd.php");

  // None of these is a plain host with an optional port: they are empty or hold a path, user
  // information, a space, a NUL, a backslash or a port above 65535. The length of 13 is given
  // because the literal contains a NUL, at which the text would otherwise end. The refusal comes
  // at creation, before any request could be built from the value.
  for (const std::string& host : {std::string(""), std::string("evil.test/x?"), std::string("user@host"),
                                  std::string("a b"), std::string("127.0.0.1:9\0x", 13),
                                  std::string("127.0.0.1:9\\@127.0.0.2"), std::string("h:70000")}) {
    useServices({{"ad_server_host", host}});
    EXPECT_THROW(create(), platform::Error) << platform::printableText(host);
  }

  // An IPv6 address in brackets is accepted although it contains colons, and the brackets stay in
  // the URL.
  useServices({{"ad_server_host", "[::1]:9"}});
  // The object from the first call is used again and already holds its members; only the URL
  // matters here.
  create()->SendRequest(request, false);
  EXPECT_EQ(t_.http->requests().at(0).url, "http://[::1]:9/UDS/update_hd.php");
}

}  // namespace
}  // namespace adsystem::impl
