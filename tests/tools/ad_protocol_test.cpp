// The development server's ad protocol, driven over real HTTP on 127.0.0.1 with libcurl.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "content_hash.h"
#include "dev_server.h"
#include "http_fetch.h"

namespace devserver {
namespace {

using test::fetch;
using test::Reply;
using test::sha1Hex;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The second hex escape stops at the y, which is no hex digit; a letter from a to f there would be
// taken into the escape.
const std::string kSecret = "k\xc3\xa9y-42";  // non-ASCII on purpose: the key is signed as UTF-8 bytes

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, so a plain char above 0x7F must
  // become unsigned first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A SHA-1 digest is 20 bytes, hence 40 digits. This checks only the form, so a wrong digest passes
// too.
bool isLowerHexDigest(const std::string& s) {
  return s.size() == 40 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Each test gets a fresh fixture, and with it a server of its own with an empty script and record.
// Requests go from command to signedPost to post, and a test enters at the level where it needs
// control: post adds no signature, so a bad or absent one can be sent.
class AdProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.start(); }

  Reply post(const std::string& body, std::vector<std::string> headers,
             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The given headers follow in their own order, which matters to the cases that send two
    // signatures.
    headers.insert(headers.begin(), "Content-Type: application/json");
    return fetch({"POST", server_.adUrl(), headers, body, timeout});
  }
  Reply signedPost(const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The key is put straight before the body bytes, with no separator, and the digest is sent in
    // lower case.
    return post(body, {"Content-Hash: " + sha1Hex(kSecret + body)}, timeout);
  }
  // The name is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  Reply command(const std::string& cm) { return signedPost(R"({"cm":")" + cm + R"(","lang":"en"})"); }

  // The answer carries exactly one "Content-Hash" and it is the digest of key + body.
  static void expectSigned(const Reply& reply) {
    EXPECT_THAT(reply.values("Content-Hash"), ElementsAre(sha1Hex(kSecret + reply.body)));
  }

  DevServer server_{Options{.secret = kSecret}};
};

TEST(ContentHashTest, DigestsKeyThenBody) {
  // Fixed digests test the function independently of the sha1Hex helper. The "ab" + "c" line shows
  // that the split between key and body leaves no trace in the digest.
  EXPECT_EQ(contentHash("", ""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(contentHash("", "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(contentHash("ab", "c"), contentHash("", "abc"));
  EXPECT_EQ(contentHash(kSecret, "{}"), sha1Hex(kSecret + "{}"));
}

TEST_F(AdProtocolTest, DefaultRefreshAnswerIsSignedAndStamped) {
  Reply reply = command("ss");
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  expectSigned(reply);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  auto body = Json::parse(reply.body);
  EXPECT_EQ(body["Refresh"], 60);
  ASSERT_TRUE(body["Stamp"].is_number_integer());
  EXPECT_GT(body["Stamp"].get<std::int64_t>(), 0);
  // The stamp differs from run to run, so the received value is spliced into the expected text.
  // Comparing text rather than parsed JSON also pins the member order and the absence of spaces.
  EXPECT_EQ(reply.body, R"({"Refresh":60,"Stamp":)" + body["Stamp"].dump() + "}");  // compact
}

TEST_F(AdProtocolTest, DefaultOfferWallAndErrorAnswers) {
  Reply wall = command("appsWall");
  ASSERT_EQ(wall.status, 200);
  expectSigned(wall);
  auto list = Json::parse(wall.body);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 1u);
  // AppID is a JSON number while h is a string; a comparison with the other type would fail.
  EXPECT_EQ(list[0]["AppID"], 1001);
  EXPECT_EQ(list[0]["h"], "1");
  // The link has to carry the port this server got at start, so the expected value comes from
  // url().
  EXPECT_EQ(list[0]["Icon"], server_.url("/files/offerwall/1001.png"));
  for (const char* member : {"Name", "Desc", "Link"}) EXPECT_TRUE(list[0][member].is_string()) << member;

  Reply err = command("err");
  EXPECT_EQ(err.status, 200);
  // Unlike the refresh answer, this one carries no stamp unless the script asks for it.
  EXPECT_EQ(err.body, "{}");
  expectSigned(err);
}

TEST_F(AdProtocolTest, RequestSignatureIsChecked) {
  const std::string body = R"({"cm":"ss"})";
  const std::string good = sha1Hex(kSecret + body);
  // The valid flag decides both the recorded signatureValid and the expected status. With two
  // Content-Hash headers the first alone counts, whatever the second holds.
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    bool valid;
  } cases[] = {
      {"good", {"Content-Hash: " + good}, true},
      {"missing", {}, false},
      {"uppercase", {"Content-Hash: " + upper(good)}, false},
      {"body alone", {"Content-Hash: " + sha1Hex(body)}, false},
      {"key after body", {"Content-Hash: " + sha1Hex(body + kSecret)}, false},
      {"empty", {"Content-Hash: "}, false},
      {"first of two wrong", {"Content-Hash: " + sha1Hex(body), "Content-Hash: " + good}, false},
      {"first of two good", {"Content-Hash: " + good, "Content-Hash: " + sha1Hex(body)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the requests of earlier cases would add up and the count of 1 below would fail
    // from the second case on.
    server_.clearRequests();
    Reply reply = post(body, c.headers);
    ASSERT_EQ(reply.code, CURLE_OK);
    auto recorded = server_.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].signatureValid, c.valid);
    // The command is recorded even when the signature is refused, since the body is the same in
    // all cases.
    EXPECT_EQ(recorded[0].command, "ss");
    if (c.valid) {
      EXPECT_EQ(reply.status, 200);
      expectSigned(reply);
    } else {
      EXPECT_EQ(reply.status, 403);
      // A refusal is itself unsigned.
      EXPECT_THAT(reply.values("Content-Hash"), IsEmpty());
    }
  }
}

TEST_F(AdProtocolTest, SecretChangesAtRunTime) {
  server_.setSecret("");
  const std::string body = R"({"cm":"err"})";
  // Neither digest here includes the earlier key, so the change applies to checking requests and
  // to signing answers alike, without a restart.
  Reply reply = post(body, {"Content-Hash: " + sha1Hex(body)});
  EXPECT_EQ(reply.status, 200);
  EXPECT_THAT(reply.values("Content-Hash"), ElementsAre(sha1Hex(reply.body)));
}

TEST_F(AdProtocolTest, BodiesWithoutAKnownCommandAre400) {
  // Every body is signed correctly, so the 400 comes from its content and not from the signature
  // check. The cases cover empty text, non-JSON, a non-object, a missing cm, an unknown name, a
  // non-string and the wrong letter case.
  for (const std::string body : {"", "not json", "[1,2]", R"({"lang":"en"})", R"({"cm":"xx"})", R"({"cm":5})",
                                 R"({"cm":"SS"})"}) {
    SCOPED_TRACE(body);
    Reply reply = signedPost(body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_THAT(reply.values("Content-Hash"), IsEmpty());
  }
  // Rejected requests are recorded too: one for each of the seven bodies.
  EXPECT_EQ(server_.requests().size(), 7u);
}

TEST_F(AdProtocolTest, AnswerSignatureModes) {
  struct Case {
    Signature mode;
    // Gets the correct digest of the received body and the Content-Hash values in the order they
    // arrived.
    std::function<void(const std::string& good, const std::vector<std::string>& sent)> check;
  } cases[] = {
      {Signature::Good, [](auto& good, auto& sent) { EXPECT_THAT(sent, ElementsAre(good)); }},
      {Signature::Wrong,
       [](auto& good, auto& sent) {
         // A failed ASSERT leaves just this lambda, so the remaining modes still run. The check
         // must come before sent[0], which does not exist in an empty list.
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_NE(sent[0], good);
         // The wrong digest is still well formed, so a client can't turn it down by its shape and
         // has to compare it.
         EXPECT_TRUE(isLowerHexDigest(sent[0])) << sent[0];
       }},
      {Signature::Uppercase, [](auto& good, auto& sent) { EXPECT_THAT(sent, ElementsAre(upper(good))); }},
      {Signature::Missing, [](auto&, auto& sent) { EXPECT_THAT(sent, IsEmpty()); }},
      {Signature::TwoFirstGood,
       [](auto& good, auto& sent) {
         ASSERT_EQ(sent.size(), 2u);
         EXPECT_EQ(sent[0], good);
         EXPECT_NE(sent[1], good);
         EXPECT_TRUE(isLowerHexDigest(sent[1]));
       }},
      {Signature::TwoFirstWrong,
       [](auto& good, auto& sent) {
         ASSERT_EQ(sent.size(), 2u);
         EXPECT_NE(sent[0], good);
         EXPECT_TRUE(isLowerHexDigest(sent[0]));
         EXPECT_EQ(sent[1], good);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // "err" is used because it gets no automatic stamp, which lets the body be compared as exact
    // text.
    server_.enqueue("err", Answer{.body = Json{{"ok", true}}, .signature = c.mode});
    Reply reply = command("err");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    c.check(sha1Hex(kSecret + reply.body), reply.values("Content-Hash"));
  }
}

TEST_F(AdProtocolTest, ScriptedAnswersInOrderThenDefault) {
  server_.enqueue("ss", Answer{.body = Json{{"Refresh", 5}, {"TestMode", false}}});
  server_.enqueue("ss", Answer{.body = Json::parse(R"({"b":2,"a":1})"), .autoStamp = false});
  // Queued between two "ss" requests below to show that each command has its own queue: taking
  // this answer leaves the second "ss" answer in place.
  server_.enqueue("appsWall", Answer{.body = Json::array()});
  EXPECT_EQ(server_.pendingAnswers("ss"), 2u);

  auto first = Json::parse(command("ss").body);
  EXPECT_EQ(first["Refresh"], 5);
  EXPECT_TRUE(first.contains("TestMode"));
  EXPECT_EQ(command("appsWall").body, "[]");
  EXPECT_EQ(command("ss").body, R"({"b":2,"a":1})");  // member order kept, no stamp
  // Both scripted answers are used up, so the default returns.
  EXPECT_EQ(Json::parse(command("ss").body)["Refresh"], 60);
  EXPECT_EQ(Json::parse(command("appsWall").body).size(), 1u);
  EXPECT_EQ(server_.pendingAnswers("ss"), 0u);

  server_.enqueue("ss", Answer{.body = Json{{"Refresh", 1}}});
  server_.clearScript();
  // The queued Refresh of 1 was dropped by clearScript, so the default 60 comes back.
  EXPECT_EQ(Json::parse(command("ss").body)["Refresh"], 60);
  EXPECT_THROW(server_.enqueue("nope", Answer{}), std::invalid_argument);
}

TEST_F(AdProtocolTest, ExactTextAndStatus) {
  // The text is no JSON, so it can take no stamp and must arrive byte for byte, line break and
  // non-ASCII bytes included. An error status does not switch off the signature.
  server_.enqueue("ss", Answer{.text = "not json {\r\n\xe2\x80\xa8", .status = 500});
  server_.enqueue("ss", Answer{.status = 503});
  Reply text = command("ss");
  EXPECT_EQ(text.status, 500);
  EXPECT_EQ(text.body, "not json {\r\n\xe2\x80\xa8");
  expectSigned(text);
  Reply fallback = command("ss");
  EXPECT_EQ(fallback.status, 503);
  EXPECT_EQ(Json::parse(fallback.body)["Refresh"], 60);  // no body given: the default one
  expectSigned(fallback);
}

TEST_F(AdProtocolTest, Stamps) {
  // Starting from 0 makes the first comparison check that stamps are positive.
  std::int64_t last = 0;
  for (int i = 0; i < 5; ++i) {  // faster than one per second: still strictly increasing
    auto stamp = Json::parse(command("ss").body)["Stamp"].get<std::int64_t>();
    EXPECT_GT(stamp, last);
    last = stamp;
  }
  // The queue covers the ways a stamp is settled: switched off, given as 7, already in the body
  // and therefore kept, impossible because the body is an array, switched on for a command that
  // has none by default, and given for an object in place of the usual list.
  server_.enqueue("ss", Answer{.autoStamp = false});
  server_.enqueue("ss", Answer{.stamp = 7});
  server_.enqueue("ss", Answer{.body = Json{{"Stamp", "12"}}});
  server_.enqueue("ss", Answer{.body = Json::array({1})});
  server_.enqueue("err", Answer{.autoStamp = true});
  server_.enqueue("appsWall", Answer{.body = Json::object(), .stamp = -3});

  EXPECT_EQ(command("ss").body, R"({"Refresh":60})");
  EXPECT_EQ(command("ss").body, R"({"Refresh":60,"Stamp":7})");
  EXPECT_EQ(command("ss").body, R"({"Stamp":"12"})");
  EXPECT_EQ(command("ss").body, "[1]");
  // Automatic stamps keep rising across commands, and the explicit 7 sent in between does not set
  // them back.
  EXPECT_GT(Json::parse(command("err").body)["Stamp"].get<std::int64_t>(), last);
  EXPECT_EQ(command("appsWall").body, R"({"Stamp":-3})");
}

TEST_F(AdProtocolTest, DelayOutlastsClientTimeout) {
  server_.enqueue("ss", Answer{.delay = std::chrono::seconds(30)});
  server_.enqueue("ss", Answer{.body = Json{{"after", "delay"}}, .delay = std::chrono::milliseconds(100)});
  // The client gives up after 300 ms, long before the 30 s delay ends, and its request has already
  // used up the first scripted answer.
  Reply late = signedPost(R"({"cm":"ss"})", std::chrono::milliseconds(300));
  EXPECT_EQ(late.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(server_.requests().size(), 1u);  // recorded on arrival, before the delay
  // This has a 10 s limit, so it succeeds only if the 30 s delay of the abandoned request does not
  // hold up other connections.
  Reply delayed = command("ss");
  EXPECT_EQ(delayed.code, CURLE_OK);
  EXPECT_EQ(Json::parse(delayed.body)["after"], "delay");
}

TEST_F(AdProtocolTest, ConnectionCutBeforeAnswerAndMidBody) {
  server_.enqueue("ss", Answer{.cut = Cut::BeforeAnswer});
  // The stamp is off so that the whole body is known in advance: 12 characters before the padding,
  // 2000 of it and 2 after, 2014 in all.
  server_.enqueue("ss", Answer{.body = Json{{"padding", std::string(2000, 'x')}}, .autoStamp = false,
                               .cut = Cut::MidBody});
  Reply none = command("ss");
  // libcurl reports this code when the connection closes without a single byte of response, which
  // is also why the status stays 0.
  EXPECT_EQ(none.code, CURLE_GOT_NOTHING);
  EXPECT_EQ(none.status, 0);

  Reply half = command("ss");
  // The head announces 2014 bytes but the connection closes after 1007, so libcurl has a valid
  // status and a body that is too short.
  EXPECT_EQ(half.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(half.status, 200);
  const std::string full = Json{{"padding", std::string(2000, 'x')}}.dump();
  // A missing header becomes 0 and fails the comparison below, where stoul on empty text would
  // throw.
  auto length = std::stoul(half.header("Content-Length").value_or("0"));
  EXPECT_EQ(length, full.size());
  EXPECT_EQ(half.body, full.substr(0, full.size() / 2));
  // The signature covers the full body, not the half that arrived.
  EXPECT_THAT(half.values("Content-Hash"), ElementsAre(sha1Hex(kSecret + full)));

  EXPECT_EQ(command("ss").code, CURLE_OK);  // the server goes on after both
}

TEST_F(AdProtocolTest, StopEndsAPendingDelay) {
  server_.enqueue("ss", Answer{.delay = std::chrono::minutes(10)});
  Reply reply;
  std::thread client([&] { reply = signedPost(R"({"cm":"ss"})", std::chrono::seconds(60)); });
  // Stopping only after the request is recorded makes sure the server already has it; an earlier
  // stop would test a refused connection instead.
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(10)));
  server_.stop();
  // The client thread writes reply, so it may be read only after the join.
  client.join();
  EXPECT_NE(reply.code, CURLE_OK);
  // The exchange must end because of stop(), not because the client's own 60 s ran out.
  EXPECT_NE(reply.code, CURLE_OPERATION_TIMEDOUT);
  server_.stop();  // a second stop is harmless
}

TEST_F(AdProtocolTest, RecordsRequestsAsReceived) {
  // The length is given as 22 bytes: CR and LF count as one each, and so does the lone 0xff.
  const std::string body = std::string("{\"cm\":\"ss\",\r\n \"x\":\"\xff\"}", 22);
  Reply reply = fetch({"POST", server_.url("/UDS/update_hd.php?q=1"),
                       {"Content-Type: application/json", "X-Second: b", "Content-Hash: " + sha1Hex(kSecret + body),
                        "X-First: a", "X-Second: c"},
                       body});
  EXPECT_EQ(reply.status, 400);  // signed, but not a JSON command
  fetch({"GET", server_.url("/elsewhere%20x"), {}, std::nullopt});

  ASSERT_TRUE(server_.waitForRequests(2, std::chrono::seconds(5)));
  auto recorded = server_.requests();
  ASSERT_EQ(recorded.size(), 2u);
  const auto& r = recorded[0];
  EXPECT_EQ(r.method, "POST");
  // The target keeps the query as sent, while path drops it. In the second request path is also
  // percent-decoded, so %20 becomes a space.
  EXPECT_EQ(r.target, "/UDS/update_hd.php?q=1");
  EXPECT_EQ(r.path, "/UDS/update_hd.php");
  EXPECT_EQ(r.body, body);
  EXPECT_TRUE(r.signatureValid);
  EXPECT_EQ(r.command, "");  // the body is not valid JSON text (a lone 0xff byte)
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  // Gives the position of the first header with exactly this spelling, or the list's size when
  // there is none.
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  // The two X-Second headers were sent on either side of Content-Hash, so these comparisons would
  // catch a record that sorts headers by name.
  EXPECT_LT(at("Content-Type"), at("X-Second"));
  EXPECT_LT(at("X-Second"), at("Content-Hash"));
  EXPECT_LT(at("Content-Hash"), at("X-First"));
  // Lookups ignore letter case, and header() returns the first of several values.
  EXPECT_EQ(r.headerCount("x-second"), 2u);
  EXPECT_EQ(r.header("X-SECOND"), "b");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));

  EXPECT_EQ(recorded[1].method, "GET");
  EXPECT_EQ(recorded[1].path, "/elsewhere x");
  EXPECT_FALSE(recorded[1].signatureValid);

  server_.clearRequests();
  EXPECT_TRUE(server_.requests().empty());
  // Nothing arrives after the clear, so the wait must run out; earlier requests no longer count
  // towards it.
  EXPECT_FALSE(server_.waitForRequests(1, std::chrono::milliseconds(20)));
}

TEST(DevServerRecordFileTest, AppendsOneJsonLinePerRequest) {
  // The process id keeps test runs that share the temporary folder from using the same file.
  auto file = std::filesystem::temp_directory_path() / ("devserver-record-" + std::to_string(::getpid()) + ".jsonl");
  std::filesystem::remove(file);
  {
    // The temporary stream closes at the end of this statement, so the line is on file before the
    // server is created. It has to survive, which shows that the server appends.
    std::ofstream(file) << "earlier line\n";
    // As the executable runs it: the file is the only record.
    DevServer server(Options{.secret = kSecret, .recordFile = file, .keepRequests = false});
    server.start();
    const std::string body = R"({"cm":"err","msg":"aGk="})";
    fetch({"POST", server.adUrl(), {"Content-Hash: " + sha1Hex(kSecret + body)}, body});
    fetch({"POST", server.adUrl(), {"Content-Hash: 00"}, std::string("\x01\xfe", 2)});
    // Requests are counted even though keepRequests is off and requests() stays empty.
    ASSERT_TRUE(server.waitForRequests(2, std::chrono::seconds(5)));
    EXPECT_TRUE(server.requests().empty());
  }
  // The server was destroyed at the end of the block above, so nothing more is written while the
  // file is read.
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "earlier line");
  std::getline(in, line);
  auto first = Json::parse(line);
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["path"], "/UDS/update_hd.php");
  EXPECT_EQ(first["body"], R"({"cm":"err","msg":"aGk="})");
  EXPECT_EQ(first["signatureValid"], true);
  EXPECT_EQ(first["command"], "err");
  bool sawHash = false;
  // Each header is stored as an array with the name first.
  for (const auto& h : first["headers"]) sawHash |= h[0] == "Content-Hash";
  EXPECT_TRUE(sawHash);
  std::getline(in, line);
  auto second = Json::parse(line);
  EXPECT_FALSE(second.contains("body"));
  // The bytes 01 fe are not valid UTF-8 and can't go into a JSON string as they are, so bodyBase64
  // takes the place of body.
  EXPECT_EQ(second["bodyBase64"], "Af4=");
  EXPECT_EQ(second["signatureValid"], false);
  EXPECT_FALSE(std::getline(in, line));
  std::filesystem::remove(file);
}

TEST_F(AdProtocolTest, PortPlaceholderBecomesTheServersPort) {
  // A scripted answer can name the port without knowing it. The placeholder is replaced in JSON
  // bodies and in plain text, at each occurrence, and before signing, since the signature matches
  // the text as received.
  server_.enqueue("appsWall", {.body = Json::array({Json{{"Icon", "http://127.0.0.1:${PORT}/files/a.png"}}})});
  server_.enqueue("err", {.text = "${PORT}/${PORT}"});
  Reply wall = command("appsWall");
  expectSigned(wall);
  EXPECT_EQ(Json::parse(wall.body)[0]["Icon"], server_.url("/files/a.png"));
  Reply err = command("err");
  expectSigned(err);
  const std::string port = std::to_string(server_.port());
  EXPECT_EQ(err.body, port + "/" + port);
}

// Sends `bytes` on a connection of its own and returns everything the server writes until it
// closes the connection (at most 10 s).
std::string exchange(int port, const std::string& bytes) {
  // A plain socket lets a test write the request bytes itself, including chunked framing and
  // bodies over the limit.
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // If connecting or sending fails the result is empty. MSG_NOSIGNAL turns a connection closed
  // early by the server into an error instead of a SIGPIPE that would end the test process.
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buffer[4096];
    for (pollfd pfd{sock, POLLIN, 0}; ::poll(&pfd, 1, 10'000) > 0;) {
      ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
      // Zero means the server closed the connection and a negative value an error; either way the
      // bytes read so far are returned.
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(sock);
  return answer;
}

TEST(DevServerLimitTest, BodiesOverTheLimitGet413AndAreNotRecorded) {
  DevServer server(Options{.maxBodyBytes = 1000});
  server.start();
  auto chunked = [](size_t size) {
    std::ostringstream s;
    // Chunk sizes are written in hexadecimal, so 900 becomes 384 and 1001 becomes 3e9. The chunk
    // of size 0 ends the body.
    s << std::hex << size << "\r\n" << std::string(size, 'c') << "\r\n0\r\n\r\n";
    return s.str();
  };
  // "Connection: close" makes the server end the connection after its answer, which is what
  // exchange() waits for.
  const std::string head = "POST /UDS/update_hd.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"length at the limit", head + "Content-Length: 1000\r\n\r\n" + std::string(1000, 'b'), "403"},
      {"length over the limit", head + "Content-Length: 1001\r\n\r\n" + std::string(1001, 'b'), "413"},
      {"chunked under the limit", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(900), "403"},
      {"chunked over the limit", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(1001), "413"},
  };
  size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = exchange(server.port(), c.request);
    // "HTTP/1.1 " is 9 characters and the status 3, hence 12.
    EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << answer;
    // One side must be a std::string, as comparing two char pointers would compare addresses. The
    // count goes 1, 1, 2, 2 over the four cases.
    accepted += c.status == std::string("403");
    EXPECT_EQ(server.requests().size(), accepted);
  }
}

TEST(DevServerStartTest, TakenPortIsAnError) {
  DevServer first;
  first.start();
  // The first server must have started before its port is read, so that the second asks for one
  // that is already in use.
  DevServer second(Options{.port = first.port()});
  EXPECT_THROW(second.start(), std::runtime_error);
  EXPECT_GT(first.port(), 0);
}

}  // namespace
}  // namespace devserver
