// What the libcurl client puts on the wire for URLs and headers that the rule must mend or refuse,
// read from the raw bytes of each connection a loopback server accepted.
#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"
#include "platform/http.h"
#include "platform/scheduler.h"
#include "platform/testing/memory_log.h"
#include "support/recording_server.h"

namespace platform {
namespace {

using namespace std::string_literals;
using tessera_test::RecordingServer;
using tessera_test::requestFault;

struct Wire {
  std::shared_ptr<MemoryLog> log = std::make_shared<MemoryLog>();
  std::shared_ptr<HttpClient> http = makeCurlHttpClient(makeThreadPoolScheduler(1, log), std::chrono::seconds(30), 0, log);

  std::string logText() const {
    std::string all;
    for (const auto& line : log->lines()) all += line + "\n";
    return all;
  }
};

TEST(HttpWire, EachConnectionCarriesOneValidRequestToTheNamedHostOrNothing) {
  RecordingServer a, b;
  struct Case {
    std::string name, url;
    std::vector<HttpHeader> headers;
    std::string target;  // empty: nothing may be sent
  };
  const std::string p = std::to_string(a.port()), q = std::to_string(b.port());
  const Case cases[] = {
      {"non-ASCII query", a.url("/p?q=\xC3\xBC"), {}, "/p?q=%C3%BC"},
      {"non-ASCII path", a.url("/\xC3\xBC/x y"), {}, "/%C3%BC/x%20y"},
      {"percent kept, stray encoded", a.url("/%41%?x=%zz"), {}, "/%41%25?x=%25zz"},
      {"lone surrogate", a.url("/x\xED\xA0\xBDy"), {}, "/x%EF%BF%BDy"},
      {"backslash before user info", "http://127.0.0.1:" + p + "\\@127.0.0.1:" + q + "/p", {}, ""},
      {"backslash in the path", a.url("/a\\b"), {}, ""},
      {"user info", "http://user:pass@127.0.0.1:" + p + "/p", {}, ""},
      {"NUL cuts the host", "http://127.0.0.1:" + p + "\0x/p"s, {}, ""},
      {"NUL in the path", a.url("/p\0q"s), {}, ""},
      {"CR LF in the URL", a.url("/p\r\nX-Injected: url"), {}, ""},
      {"CR LF in a header value", a.url("/p"), {{"Content-Hash", "abc\r\nX-Injected: hash"}}, ""},
      {"LF in a header value", a.url("/p"), {{"Player", "p1\nX-Injected: player"}}, ""},
      {"NUL in a header value", a.url("/p"), {{"Player", "p1\0X"s}}, ""},
      {"not a token", a.url("/p"), {{"X-Injected: 1\r\nY", "v"}}, ""},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire;
    try {
      const HttpResponse response = wire.http->send({HttpMethod::Post, c.url, c.headers, "{}"});
      EXPECT_FALSE(c.target.empty()) << "sent, status " << response.status;
      EXPECT_EQ(response.status, 200);
    } catch (const Error& e) {
      EXPECT_TRUE(c.target.empty()) << e.what();
      EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
      const std::string log = wire.logText();
      EXPECT_NE(log.find("not sent"), std::string::npos) << log;
      EXPECT_EQ(log.find("X-Injected: hash"), std::string::npos) << "a header's value is never logged: " << log;
      EXPECT_EQ(log.find("X-Injected: player"), std::string::npos) << log;
      if (!c.headers.empty() && c.headers[0].name == "Player") {
        EXPECT_NE(log.find("\"Player\""), std::string::npos) << "the header is named: " << log;
      }
    }
    if (!c.target.empty()) {
      ++sent;
      ASSERT_TRUE(a.waitForRequests(sent));
      const std::string raw = a.connections().back();
      EXPECT_EQ(requestFault(raw, "POST", a.authority()), "") << raw;
      EXPECT_TRUE(raw.starts_with("POST " + c.target + " HTTP/1.1\r\n")) << raw;
    }
    EXPECT_EQ(a.accepted(), sent) << "nothing more reached the server";
    EXPECT_EQ(b.accepted(), 0u) << "never the other host";
  }
}

TEST(HttpWire, IPv6LoopbackLiteralsReachTheirServer) {
  std::unique_ptr<RecordingServer> server;
  try {
    server = std::make_unique<RecordingServer>(/*ipv6=*/true);
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  Wire wire;
  for (const HttpMethod method : {HttpMethod::Get, HttpMethod::Head, HttpMethod::Post}) {
    EXPECT_EQ(wire.http->send({method, server->url("/p?q=\xC3\xBC"), {{"Player", "p"}}, "{}"}).status, 200);
  }
  ASSERT_TRUE(server->waitForRequests(3));
  const auto raw = server->connections();
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_EQ(requestFault(raw[0], "GET", server->authority()), "") << raw[0];
  EXPECT_EQ(requestFault(raw[1], "HEAD", server->authority()), "") << raw[1];
  EXPECT_EQ(requestFault(raw[2], "POST", server->authority()), "") << raw[2];
}

TEST(HttpWire, ARedirectIsFollowedOnlyWhereTheRuleAllows) {
  RecordingServer target, other;
  const std::string t = std::to_string(target.port()), o = std::to_string(other.port());
  struct Case {
    std::string name, location;
    bool followed;
  };
  const Case cases[] = {
      {"absolute", target.url("/next?q=\xC3\xBC"), true},
      {"backslash before user info", "http://127.0.0.1:" + o + "\\@127.0.0.1:" + t + "/x", false},
      {"user info", "http://u:p@127.0.0.1:" + t + "/x", false},
      {"network-path user info", "//u:p@127.0.0.1:" + t + "/x", false},
      {"another scheme", "ftp://127.0.0.1:" + t + "/x", false},
  };
  size_t followed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer first(false, true, [&](const std::string&) {
      return "HTTP/1.1 302 Found\r\nLocation: " + c.location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    });
    Wire wire;
    try {
      EXPECT_EQ(wire.http->send({HttpMethod::Get, first.url("/start"), {}, ""}).status, 200);
      EXPECT_TRUE(c.followed);
    } catch (const Error& e) {
      EXPECT_FALSE(c.followed) << e.what();
      EXPECT_NE(wire.logText().find("redirect refused"), std::string::npos) << wire.logText();
    }
    EXPECT_EQ(first.accepted(), 1u);
    if (c.followed) {
      ++followed;
      ASSERT_TRUE(target.waitForRequests(followed));
      EXPECT_EQ(requestFault(target.connections().back(), "GET", target.authority()), "");
    }
    EXPECT_EQ(target.accepted(), followed);
    EXPECT_EQ(other.accepted(), 0u);
  }
}

}  // namespace
}  // namespace platform
