// Signed POSTs: codes and messages against the scripted client, then over libcurl against the dev
// server on 127.0.0.1.
#include "GCS/request_jovex.h"

#include <gtest/gtest.h>

#include "GCS/utils_jovex.h"
#include "dev_server.h"
#include "inbox.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "support/tracked_http.h"
#include "support/test_services.h"

namespace GCS::test {
namespace {

namespace hr = platform::hr;
using platform::HttpHeader;

// The connected flag is static and outlives each test, so it is set to true both before and after;
// a test that turns it off cannot change the codes the next one sees.
class RequestJovexTest : public ::testing::Test {
 protected:
  void SetUp() override { UtilsJovex::setConnectedToInternet(true); }
  void TearDown() override {
    // The delegates write to outcomes_ through the fixture, so the pool has to be idle before the
    // members are destroyed.
    EXPECT_TRUE(t_.scheduler->waitIdle());
    UtilsJovex::setConnectedToInternet(true);
  }

  // A request whose delegates write "ok <data> <hash>" or "fail <message> <code>" to outcomes_.
  std::shared_ptr<RequestJovex> request(platform::Text url = "http://127.0.0.1:9/api", platform::Text data = "{\"a\":1}",
                                        platform::Text hash = "signature") {
    auto r = std::make_shared<RequestJovex>();
    r->url.set(std::move(url));
    r->data.set(std::move(data));
    r->hash.set(std::move(hash));
    r->onSuccessDelegate.set([this](const std::string& d, const std::string& h) { outcomes_.push("ok " + d + " " + h); });
    r->onFailDelegate.set(
        [this](const std::string& m, int32_t code) { outcomes_.push("fail " + m + " " + std::to_string(code)); });
    return r;
  }
  // Posts `r` and waits for `count` reports.
  std::vector<std::string> post(std::shared_ptr<RequestJovex> r, size_t count = 1) {
    // The count is a total for the whole test, because outcomes_ is not cleared: a second call
    // passes 2 and reads its own report at index 1. The idle wait then gives any unwanted extra
    // report time to show up.
    utils_.PostRequest(std::move(r));
    EXPECT_TRUE(outcomes_.waitFor(count));
    EXPECT_TRUE(t_.scheduler->waitIdle());
    return outcomes_.items();
  }

  // Must stay declared before utils_, which is built from its services.
  platform::test::TestServices t_ = platform::test::makeTestServices();
  UtilsJovex utils_{t_.services};
  Inbox<std::string> outcomes_;
};

TEST_F(RequestJovexTest, SendsTheDataAsJsonWithTheHostsSignature) {
  // The answer's hash differs from the one sent, so handing the request's own signature to the
  // success delegate would be noticed.
  t_.http->reply(200, "{\"answer\":true}", {{"Content-Hash", "theirs"}});
  EXPECT_EQ(post(request("http://127.0.0.1:9/api?x=1", "{\"é\":1}", "0123abcd")),
            std::vector<std::string>{"ok {\"answer\":true} theirs"});
  const auto sent = t_.http->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, platform::HttpMethod::Post);
  EXPECT_EQ(sent[0].url, "http://127.0.0.1:9/api?x=1");
  EXPECT_EQ(sent[0].body, "{\"é\":1}") << "UTF-8, no byte-order mark";
  // The full list is compared, so an added header or a changed order fails as well.
  EXPECT_EQ(sent[0].headers,
            (std::vector<HttpHeader>{{"Content-Type", "application/json"}, {"Content-Hash", "0123abcd"}}));
}

TEST_F(RequestJovexTest, AnswersAndFailuresGiveTheirMessagesAndCodes) {
  struct Case {
    const char* what;
    std::function<void(platform::FakeHttpClient&)> script;
    bool online;
    std::string outcome;
  };
  // The expected texts join message and code with single spaces, so an empty part shows as two: a
  // 599 with no phrase gives "fail  599", and an empty 204 body gives "ok  h". Being offline
  // replaces the code with 600, whether it was 404 or 603, but keeps the message. The lower-case
  // content-hash case shows that the header name is matched without regard to case.
  const Case cases[] = {
      {"2xx", [](auto& h) { h.reply(201, "body", {{"content-hash", "h1"}}); }, true, "ok body h1"},
      {"two hashes", [](auto& h) { h.reply(200, "b", {{"Content-Hash", "first"}, {"Content-Hash", "second"}}); }, true,
       "ok b first"},
      {"204", [](auto& h) { h.reply(204, "", {{"Content-Hash", "h"}}); }, true, "ok  h"},
      {"no hash", [](auto& h) { h.reply(200, "body"); }, true, "fail the answer carries no Content-Hash 0"},
      {"404 without reason", [](auto& h) { h.reply(404, "", {{"Content-Hash", "h"}}); }, true, "fail Not Found 404"},
      {"500 with reason", [](auto& h) { h.reply(500, "", {}, "Broken Today"); }, true, "fail Broken Today 500"},
      {"status without standard phrase", [](auto& h) { h.reply(599, ""); }, true, "fail  599"},
      {"404 offline", [](auto& h) { h.reply(404, "", {}, "Not Found"); }, false, "fail Not Found 600"},
      {"time-out", [](auto& h) { h.fail(hr::WININET_E_TIMEOUT_, "timed out"); }, true, "fail timed out 603"},
      {"unresolved", [](auto& h) { h.fail(hr::WININET_E_NAME_NOT_RESOLVED_, "no name"); }, true, "fail no name 602"},
      {"refused", [](auto& h) { h.fail(hr::WININET_E_CANNOT_CONNECT_, "refused"); }, true, "fail refused 601"},
      {"other", [](auto& h) { h.fail(E_FAIL, "closed"); }, true, "fail closed 0"},
      {"time-out offline", [](auto& h) { h.fail(hr::WININET_E_TIMEOUT_, "timed out"); }, false, "fail timed out 600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own services, so an unused scripted answer cannot leak into the next one.
    auto t = platform::test::makeTestServices();
    UtilsJovex utils(t.services);
    c.script(*t.http);
    UtilsJovex::setConnectedToInternet(c.online);
    Inbox<std::string> outcomes;
    auto r = request();
    r->onSuccessDelegate.set([&](const std::string& d, const std::string& h) { outcomes.push("ok " + d + " " + h); });
    r->onFailDelegate.set([&](const std::string& m, int32_t code) { outcomes.push("fail " + m + " " + std::to_string(code)); });
    utils.PostRequest(r);
    ASSERT_TRUE(outcomes.waitFor(1));
    // The delegates refer to locals of this loop pass, so nothing may still be running when it
    // ends.
    EXPECT_TRUE(t.scheduler->waitIdle());
    EXPECT_EQ(outcomes.items(), std::vector<std::string>{c.outcome});
  }
}

TEST_F(RequestJovexTest, UnusableRequestsFailBeforePostRequestReturnsAndSendNothing) {
  struct Case {
    const char* what;
    platform::Text url, data;
    bool online;
    // Kept with its leading space because the check is ends_with: a bare "0" would also match 600.
    std::string code;
  };
  // The last two rows differ only in the flag, which shows that the offline code 600 applies even
  // to a request that is turned down before sending.
  const Case cases[] = {
      {"no url", std::nullopt, "{}", true, " 0"},
      {"empty url", "", "{}", true, " 0"},
      {"relative url", "/UDS/update.php", "{}", true, " 0"},
      {"other scheme", "ftp://127.0.0.1/x", "{}", true, " 0"},
      {"no data", "http://127.0.0.1:9/", std::nullopt, true, " 0"},
      {"no data offline", "http://127.0.0.1:9/", std::nullopt, false, " 600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UtilsJovex::setConnectedToInternet(c.online);
    Inbox<std::string> outcomes;
    auto r = request(c.url, c.data);
    r->onFailDelegate.set([&](const std::string& m, int32_t code) { outcomes.push(m + " " + std::to_string(code)); });
    utils_.PostRequest(r);
    // Taken without any wait, so a report that came later from the pool would leave the list empty
    // and fail the size check.
    const auto got = outcomes.items();
    ASSERT_EQ(got.size(), 1u) << "reported on this thread";
    EXPECT_TRUE(got[0].ends_with(c.code)) << got[0];
  }
  EXPECT_TRUE(t_.http->requests().empty());
  // A null request has no delegate to report to, so the error goes to the caller as an exception.
  EXPECT_THROW(utils_.PostRequest(nullptr), platform::Error);
}

TEST_F(RequestJovexTest, AnUnsetHashIsSentEmptyAndUnsetDelegatesDropTheOutcome) {
  t_.http->reply(200, "x", {{"Content-Hash", "h"}});
  // One success and one failure are scripted, so both kinds of outcome meet an unset delegate.
  t_.http->reply(404, "");
  auto r = std::make_shared<RequestJovex>();
  r->url.set("http://127.0.0.1:9/");
  // Empty data is valid and sends an empty body; it is unset data that makes a request unusable.
  r->data.set("");
  utils_.PostRequest(r);
  utils_.PostRequest(r);
  EXPECT_TRUE(t_.scheduler->waitIdle());
  const auto sent = t_.http->requests();
  ASSERT_EQ(sent.size(), 2u) << "one request object, posted twice";
  // The header is still present with an empty value, not left out.
  EXPECT_EQ(sent[0].headers.back(), (HttpHeader{"Content-Hash", ""}));
  EXPECT_EQ(sent[0].body, "");
}

TEST_F(RequestJovexTest, DelegateFailuresAreReportedThroughTheFailureDelegate) {
  // A failing success delegate: one failure report with the host's failure.
  t_.http->reply(200, "x", {{"Content-Hash", "h"}});
  auto r = request();
  // The failure delegate from request() stays in place and is the one that writes to outcomes_.
  r->onSuccessDelegate.set(
      [](const std::string&, const std::string&) { throw platform::Error(platform::ErrorKind::Failure, "host broke"); });
  EXPECT_EQ(post(r), std::vector<std::string>{"fail host broke 0"});

  // A failure delegate that fails on the status report is called once more with its own failure.
  Inbox<std::string> calls;
  t_.http->reply(404, "", {}, "Not Found");
  r->onFailDelegate.set([&](const std::string& m, int32_t code) {
    calls.push(m + " " + std::to_string(code));
    // Throws for the status report alone. The repeat call arrives with code 0 and returns
    // normally, so exactly two calls are expected.
    if (code == 404) throw platform::Error(platform::ErrorKind::Failure, "host refused the report");
  });
  utils_.PostRequest(r);
  ASSERT_TRUE(calls.waitFor(2));
  ASSERT_TRUE(t_.scheduler->waitIdle());
  EXPECT_EQ(calls.items(), (std::vector<std::string>{"Not Found 404", "host refused the report 0"}));

  // One that always fails: the second failure ends in the services' log, not in the process.
  t_.http->reply(500, "", {}, "Oops");
  r->onFailDelegate.set([](const std::string&, int32_t) { throw platform::Error(platform::ErrorKind::Failure, "again"); });
  utils_.PostRequest(r);
  ASSERT_TRUE(t_.scheduler->waitIdle());
  bool logged = false;
  // All lines are searched, since the order of log lines is not what this test is about.
  for (const auto& line : t_.log->lines()) logged = logged || line.find("failure delegate failed: again") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Over real HTTP, with the dev server's signed endpoint playing the host's server.
class RequestOverLoopbackTest : public RequestJovexTest {
 protected:
  // The base setup comes first so the flag is reset. The 20 second limit is far above what a local
  // answer takes, so a time-out here means a real fault.
  void SetUp() override {
    RequestJovexTest::SetUp();
    server_.start();
    t_.services->http = platform::test::makeTrackedCurlHttpClient(t_.scheduler, std::chrono::seconds(20));
  }
  // A request signed as the host would: SHA-1 of the key followed by the body.
  std::shared_ptr<RequestJovex> signedRequest(const std::string& url) {
    const std::string body = "{\"cm\":\"ss\"}";
    // The key goes in front of the body; the server is given the same key and checks the signature
    // over the bytes it receives.
    return request(url, body, platform::sha1Hex(kKey + body));
  }

  static constexpr const char* kKey = "host-key";
  // Shares kKey with signedRequest; with different keys signatureValid would be false and the
  // answers' hashes would not match the expected ones.
  devserver::DevServer server_{devserver::Options{.secret = kKey}};
};

TEST_F(RequestOverLoopbackTest, SignedAnswersComeBackWithTheirSignature) {
  // Answers are queued under the name that the request body carries in cm, and are handed out in
  // order: Stamp 7 to the first post, Stamp 8 to the second.
  server_.enqueue("ss", {.text = "{\"Stamp\":7}"});
  server_.enqueue("ss", {.text = "{\"Stamp\":8}", .signature = devserver::Signature::TwoFirstWrong});
  EXPECT_EQ(post(signedRequest(server_.adUrl())),
            std::vector<std::string>{"ok {\"Stamp\":7} " + platform::sha1Hex(std::string(kKey) + "{\"Stamp\":7}")});
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].signatureValid);
  EXPECT_EQ(seen[0].header("Content-Type"), std::optional<std::string>("application/json"));

  const auto second = post(signedRequest(server_.adUrl()), 2)[1];
  // A wrong signature still arrives as a success, so comparing the hash with the key is left to
  // whoever receives it.
  EXPECT_NE(second, "ok {\"Stamp\":8} " + platform::sha1Hex(std::string(kKey) + "{\"Stamp\":8}"))
      << "the first of two values is passed, unchecked";
  EXPECT_TRUE(second.starts_with("ok {\"Stamp\":8} ")) << second;
}

TEST_F(RequestOverLoopbackTest, UnsignedEmptyAndRefusedAnswers) {
  server_.enqueue("ss", {.signature = devserver::Signature::Missing});
  server_.enqueue("ss", {.text = "", .status = 204});
  // The three posts run one after another, each waiting for its report, so the indexes below match
  // the order of the calls.
  post(signedRequest(server_.adUrl()));
  post(signedRequest(server_.adUrl()), 2);
  post(signedRequest(server_.url("/no/such/api")), 3);
  const auto got = outcomes_.items();
  EXPECT_EQ(got[0], "fail the answer carries no Content-Hash 0");
  // With an empty body the signed text is the key alone, hence the hash of kKey.
  EXPECT_EQ(got[1], "ok  " + platform::sha1Hex(kKey)) << "a 204 with a signature succeeds with an empty body";
  EXPECT_EQ(got[2], "fail Not Found 404");
}

TEST_F(RequestOverLoopbackTest, TimeOutAndRefusedConnectionHaveTheirCodes) {
  // Replaces the client from SetUp with one that gives up after 300 ms, a hundredth of the 30
  // second delay queued below, so the time-out comes first.
  t_.services->http = platform::test::makeTrackedCurlHttpClient(t_.scheduler, std::chrono::milliseconds(300));
  server_.enqueue("ss", {.delay = std::chrono::seconds(30)});
  const auto timedOut = post(signedRequest(server_.adUrl()));
  ASSERT_EQ(timedOut.size(), 1u);
  // Only the start and the code are compared, because the message text comes from the transport.
  EXPECT_TRUE(timedOut[0].starts_with("fail ") && timedOut[0].ends_with(" 603")) << timedOut[0];

  // The address is read while the server runs. Once it has stopped, the same port refuses the
  // connection, which gives 601 and not the time-out's 603.
  const std::string url = server_.adUrl();
  server_.stop();
  const auto refused = post(signedRequest(url), 2);
  EXPECT_TRUE(refused[1].starts_with("fail ") && refused[1].ends_with(" 601")) << refused[1];
}

}  // namespace
}  // namespace GCS::test
