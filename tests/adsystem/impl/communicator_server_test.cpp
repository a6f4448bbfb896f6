// The Communicator's transport over real HTTP (libcurl) against the loopback ad server: what goes
// on the wire and which answers come back.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "adsystem/impl/communicator.h"
#include "dev_server.h"
#include "platform/crypto.h"
#include "support/tracked_http.h"
#include "support/call_log.h"
#include "support/loopback_server.h"
#include "support/test_services.h"

namespace adsystem::impl {
namespace {

using platform::JsonNode;
using platform::Text;
using std::chrono::seconds;

// The same text goes to the server as its secret and to the Communicator as
// COMMUNICATOR_SECRET_KEY, because a signature made on one side has to match on the other.
constexpr const char* kKey = "wire-key";

// Turns the callbacks into words in arrival order, so a test can compare the whole sequence at
// once. take() hands the words over through the CallLog.
class Outcomes : public CommunicatorListener {
 public:
  void OnCommunicatorResponseReceived() override { calls_.add("Received"); }
  void OnCommunicatorResponseReceiveFailed() override { calls_.add("Failed"); }
  void OnCommunicatorDeviceIdLoaded() override { calls_.add("DeviceIdLoaded"); }
  std::vector<std::string> take() { return calls_.take(); }

 private:
  platform::test::CallLog calls_;
};

class CommunicatorServerTest : public ::testing::Test {
 protected:
  // The order matters: the server has to be started before its port can go into "ad_server_host",
  // the HTTP client and device must be in the services before the Communicator is created from
  // them, and creation needs the AdSystem instance to exist.
  void SetUp() override {
    server_.start();
    t_ = platform::test::makeTestServices(
        {{"ad_server_host", "127.0.0.1:" + std::to_string(server_.port())}, {"package_version", "3.0.17.2"}});
    t_.services->http = platform::test::makeTrackedCurlHttpClient(t_.scheduler, seconds(10));
    t_.services->device = std::make_shared<platform::FixedDeviceInfo>("5b2c0c5e-1f0a-4d3e-9a8b-7c6d5e4f3a2b");
    system_ = AdSystem::CreateAdSystemInstance(0, t_.services);
    auto parameters = std::make_shared<Parameters>();
    parameters->Set(EKey::COMMUNICATOR_APP_ID, Text("77"));
    parameters->Set(EKey::COMMUNICATOR_SECRET_KEY, Text(kKey));
    parameters->Set(EKey::COMMUNICATOR_LANGUAGE, Text("pt-BR"));
    communicator_ = Communicator::Create(t_.services, outcomes_, parameters);
  }
  void TearDown() override {
    // Waits first so that no pass is still running during the release. Release() comes before
    // ApplicationClosing() because it throws once the singleton is gone.
    EXPECT_TRUE(t_.scheduler->waitIdle());
    communicator_->Release();
    system_->ApplicationClosing();
  }

  // Declared first and so destroyed last, which keeps the server alive while the members that may
  // still talk to it go away.
  devserver::DevServer server_{{.secret = kKey}};
  platform::test::TestServices t_;
  std::shared_ptr<AdSystem> system_;
  std::shared_ptr<Outcomes> outcomes_ = std::make_shared<Outcomes>();
  std::shared_ptr<Communicator> communicator_;
};

TEST_F(CommunicatorServerTest, RefreshGoesOutSignedAndTheSignedAnswerIsAccepted) {
  // The stamp is given beside the body but ends up in the answer as "Stamp": it is read back below
  // from the saved text. "Refresh": 25 has to become the one pending delay of 25 seconds.
  server_.enqueue("ss", {.body = devserver::Json{{"Refresh", 25}}, .stamp = 1700000000});
  communicator_->Start();
  ASSERT_TRUE(t_.scheduler->waitIdle());
  EXPECT_THAT(outcomes_->take(), ::testing::ElementsAre("DeviceIdLoaded", "Received"));
  EXPECT_EQ(communicator_->GetTimeStamp(), 1700000000);
  EXPECT_THAT(t_.scheduler->pendingDelays(), ::testing::ElementsAre(seconds(25)));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/UDS/update_hd.php");
  EXPECT_TRUE(sent.signatureValid);
  EXPECT_EQ(sent.command, "ss");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.headerCount("Content-Hash"), 1u);
  // Compared as raw text because the digest covers the exact bytes: another member order, indent
  // or line ending would be another request to the server.
  EXPECT_EQ(sent.body,
            "{\r\n  \"cm\": \"ss\",\r\n  \"lang\": \"pt-BR\",\r\n  \"app\": \"77\",\r\n  \"v\": 2,\r\n  \"cc\": \"-\",\r\n"
            "  \"version\": \"3.0.17 (2)\",\r\n  \"did\": \"5b2c0c5e-1f0a-4d3e-9a8b-7c6d5e4f3a2b\"\r\n}");
  // Recomputes the digest over key plus body here, so the check does not rest on the server's own
  // signatureValid alone.
  EXPECT_EQ(sent.header("Content-Hash"), platform::sha1Hex(kKey + sent.body));
  const auto saved = t_.settings->getText("AdSystemResponse");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(JsonNode::parse(*saved).find("Stamp")->asInt64(), 1700000000);
}

TEST_F(CommunicatorServerTest, OnlyAnswersWithTheirOwnFirstSignatureComeBack) {
  using devserver::Cut;
  using devserver::Signature;
  // One answer from the server and whether SendRequest should hand it on. An accepted answer comes
  // back as its text, a refused one as nullopt.
  struct Case {
    const char* name;
    devserver::Answer answer;
    bool accepted;
  };
  const Case cases[] = {
      {"good", {}, true},
      {"status 500, signed", {.status = 500}, true},
      {"uppercase", {.signature = Signature::Uppercase}, false},
      {"missing", {.signature = Signature::Missing}, false},
      {"wrong", {.signature = Signature::Wrong}, false},
      {"two, first good", {.signature = Signature::TwoFirstGood}, true},
      {"two, first wrong", {.signature = Signature::TwoFirstWrong}, false},
      {"closed before the answer", {.cut = Cut::BeforeAnswer}, false},
      {"closed in the body", {.cut = Cut::MidBody}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devserver::Answer answer = c.answer;
    answer.text = R"({"Stamp":12,"x":"\u00e9"})";
    server_.enqueue("ss", answer);
    JsonNode request = JsonNode::object();
    request.set("cm", JsonNode::text("ss"));
    const auto result = communicator_->SendRequest(request, true);
    if (c.accepted) {
      EXPECT_EQ(result, answer.text);
    } else {
      EXPECT_EQ(result, std::nullopt);
    }
  }
}

// The first report blocks until its exchange is over and the second does not. That fixes the
// order, so requests[0] is the "disk full" report, and it is why the test must wait for the second
// one to arrive.
TEST_F(CommunicatorServerTest, ErrorReportsReachTheServer) {
  communicator_->ReportError(Text("disk full"), true);
  communicator_->ReportError(Text(""), false);
  ASSERT_TRUE(server_.waitForRequests(2, seconds(10)));
  const auto requests = server_.requests();
  for (const auto& sent : requests) {
    EXPECT_TRUE(sent.signatureValid);
    EXPECT_EQ(sent.command, "err");
  }
  const auto first = JsonNode::parse(requests[0].body);
  EXPECT_EQ(first.find("msg")->asText(), platform::base64Encode("disk full"));
  EXPECT_EQ(first.find("app")->asText(), "77");
  // The seven are cm, app, version, device, os, did and msg. Base data would add members such as
  // lang, v and cc.
  EXPECT_EQ(first.members().size(), 7u) << "no base data in a report";
}

// A connection that cannot be made is reported as nullopt, the same result as a refused signature,
// and not as an exception.
TEST_F(CommunicatorServerTest, RefusedConnectionYieldsNoAnswer) {
  JsonNode request = JsonNode::object();
  const std::string address = "http://127.0.0.1:" + std::to_string(tessera_test::closedLoopbackPort()) + "/UDS/update_hd.php";
  EXPECT_EQ(communicator_->SendRequestToAddress(address, request, false), std::nullopt);
}

TEST_F(CommunicatorServerTest, AnAnswerPastItsLimitFailsThePass) {
  // Replaces the whole deployment, so the host has to be given again. The Communicator already
  // exists by now, so the test also relies on the limit being looked up after creation.
  t_.services->deployment = platform::Deployment::fromValues(
      {{"ad_server_host", "127.0.0.1:" + std::to_string(server_.port())}, {"ad_server_max_answer_bytes", "4096"}});
  // The padding alone is 5000 bytes, above the 4096 allowed. The answer's "Refresh": 25 is
  // therefore never followed, and the delay expected below is the 60 seconds of a failed pass.
  server_.enqueue("ss", {.body = devserver::Json{{"Refresh", 25}, {"pad", std::string(5000, 'x')}}, .stamp = 1700000000});
  communicator_->Start();
  ASSERT_TRUE(t_.scheduler->waitIdle());
  EXPECT_THAT(outcomes_->take(), ::testing::ElementsAre("DeviceIdLoaded", "Failed"));
  EXPECT_EQ(communicator_->GetTimeStamp(), 0);
  EXPECT_THAT(t_.scheduler->pendingDelays(), ::testing::ElementsAre(seconds(60))) << "retried as any failed pass";
  const auto lines = t_.log->lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("larger than the 4096 bytes") != line.npos; }));
}

}  // namespace
}  // namespace adsystem::impl
