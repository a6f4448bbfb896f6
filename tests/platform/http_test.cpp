#include "platform/errors.h"
#include "platform/http.h"
#include "platform/http_fake.h"
#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;
using tessera_test::LoopbackServer;

// Holds a handler until the test releases it (or a bound passes), so the server never outlives a
// test by a sleep.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

char patternByte(size_t i) { return static_cast<char>('a' + (i * 7 + i / 251) % 26); }

class HttpCurlTest : public ::testing::Test {
 protected:
  static constexpr size_t kLargeSize = 8 * 1024 * 1024;

  HttpCurlTest()
      : server_([this](httplib::Server& s) {
          s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Seen-Hash", req.get_header_value("Content-Hash"));
            res.set_header("X-Seen-Type", req.get_header_value("Content-Type"));
            res.set_header("X-Multi", "one");
            res.set_header("x-multi", "two");
            res.set_header("X-MULTI", "three");
            res.set_content(req.body, "text/plain");
          });
          s.Get("/fail", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content("server broke", "text/plain");
          });
          s.Get("/file", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Seen-Range", req.get_header_value("Range"));
            res.set_content("0123456789", "application/octet-stream");
          });
          s.Get("/large", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(kLargeSize, "application/octet-stream",
                                     [](size_t offset, size_t length, httplib::DataSink& sink) {
                                       std::string piece(std::min<size_t>(length, 64 * 1024), '\0');
                                       for (size_t i = 0; i < piece.size(); ++i) piece[i] = patternByte(offset + i);
                                       sink.write(piece.data(), piece.size());
                                       return true;
                                     });
          });
          s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(100000, "application/octet-stream",
                                     [](size_t offset, size_t, httplib::DataSink& sink) {
                                       if (offset > 0) return false;  // drops the connection
                                       sink.write(std::string(1000, 'x').data(), 1000);
                                       return true;
                                     });
          });
          s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            gate_.wait();
            res.set_content("late", "text/plain");
          });
        }) {}

  ~HttpCurlTest() override { gate_.open(); }

  Gate gate_;
  LoopbackServer server_;
  std::shared_ptr<HttpClient> http_ = makeCurlHttpClient(10s);
};

TEST_F(HttpCurlTest, PostCarriesHeadersAndBodyAndReadsEveryAnswerHeader) {
  HttpRequest request{HttpMethod::Post, server_.url("/echo"),
                      {{"Content-Type", "application/json"}, {"Content-Hash", "abc123"}, {"Player", ""}},
                      "{\"a\": 1}"};
  const HttpResponse response = http_->send(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.reason, "OK");
  EXPECT_TRUE(response.succeeded());
  EXPECT_EQ(response.body, "{\"a\": 1}");
  EXPECT_EQ(response.header("x-seen-hash"), "abc123");
  EXPECT_EQ(response.header("X-Seen-Type"), "application/json");
  EXPECT_EQ(response.headerValues("X-Multi"), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(response.header("X-MULTI"), "one");
  EXPECT_EQ(response.header("X-Absent"), std::nullopt);
  EXPECT_TRUE(response.headerValues("X-Absent").empty());
}

TEST_F(HttpCurlTest, ErrorStatusIsAnAnswerNotAnException) {
  const HttpResponse response = http_->send({HttpMethod::Get, server_.url("/fail"), {}, ""});
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.reason, "Internal Server Error");
  EXPECT_FALSE(response.succeeded());
  EXPECT_EQ(response.body, "server broke");

  EXPECT_EQ(http_->send({HttpMethod::Get, server_.url("/nothing-here"), {}, ""}).status, 404);
}

TEST_F(HttpCurlTest, HeadGivesLengthWithoutBody) {
  const HttpResponse response = http_->send({HttpMethod::Head, server_.url("/file"), {}, ""});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Length"), "10");
  EXPECT_TRUE(response.body.empty());
}

TEST_F(HttpCurlTest, RangeRequestGetsThePart) {
  const HttpResponse response =
      http_->send({HttpMethod::Get, server_.url("/file"),
                   {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}, {"Range", "bytes=2-5"}}, ""});
  EXPECT_EQ(response.header("X-Seen-Range"), "bytes=2-5");
  EXPECT_EQ(response.status, 206);
  EXPECT_EQ(response.body, "2345");
}

TEST_F(HttpCurlTest, StreamsALargeBodyInChunksAfterTheHead) {
  size_t received = 0, chunks = 0, mismatches = 0;
  bool headSeenFirst = false;
  const HttpResponse response = http_->stream(
      {HttpMethod::Get, server_.url("/large"), {}, ""},
      [&](const HttpResponse& head) {
        headSeenFirst = chunks == 0 && head.status == 200 &&
                        head.header("Content-Length") == std::to_string(kLargeSize);
        return true;
      },
      [&](std::string_view chunk) {
        for (size_t i = 0; i < chunk.size(); ++i) mismatches += chunk[i] != patternByte(received + i);
        received += chunk.size();
        ++chunks;
        return true;
      });
  EXPECT_TRUE(headSeenFirst);
  EXPECT_EQ(received, kLargeSize);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(chunks, 1u);
  EXPECT_TRUE(response.body.empty());
  EXPECT_FALSE(response.stopped);
}

TEST_F(HttpCurlTest, StreamCallbacksCanStopOrFail) {
  const HttpRequest large{HttpMethod::Get, server_.url("/large"), {}, ""};
  size_t received = 0;
  HttpResponse response = http_->stream(large, nullptr, [&](std::string_view chunk) {
    received += chunk.size();
    return false;
  });
  EXPECT_TRUE(response.stopped);
  EXPECT_LT(received, kLargeSize);

  bool bodySeen = false;
  response = http_->stream({HttpMethod::Get, server_.url("/fail"), {}, ""},
                           [](const HttpResponse& head) { return head.succeeded(); },
                           [&](std::string_view) { return bodySeen = true; });
  EXPECT_EQ(response.status, 500);
  EXPECT_TRUE(response.stopped);
  EXPECT_FALSE(bodySeen);

  EXPECT_THROW(http_->stream(large, nullptr,
                             [](std::string_view) -> bool { throw std::runtime_error("disk full"); }),
               std::runtime_error);
}

TEST_F(HttpCurlTest, EmptyBodyStillDeliversTheHead) {
  int heads = 0;
  http_->stream({HttpMethod::Head, server_.url("/file"), {}, ""},
                [&](const HttpResponse& head) { return ++heads, head.status == 200; },
                [](std::string_view) { return true; });
  EXPECT_EQ(heads, 1);
}

TEST_F(HttpCurlTest, TransportFailuresAreClassified) {
  struct Case {
    std::string name, url;
    std::chrono::milliseconds timeout;
    int32_t code;
  };
  const Case cases[] = {
      {"time-out", server_.url("/slow"), 300ms, hr::WININET_E_TIMEOUT_},
      {"refused", "http://127.0.0.1:" + std::to_string(tessera_test::closedLoopbackPort()) + "/",
       10s, hr::WININET_E_CANNOT_CONNECT_},
      {"unresolved", "http://nonexistent.invalid/", 10s, hr::WININET_E_NAME_NOT_RESOLVED_},
      {"closed mid-body", server_.url("/cut"), 10s, hr::E_FAIL_},
      {"not http", "file:///etc/hostname", 10s, hr::E_FAIL_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      makeCurlHttpClient(c.timeout)->send({HttpMethod::Get, c.url, {}, ""});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Failure);
      EXPECT_EQ(static_cast<uint32_t>(e.hresult()), static_cast<uint32_t>(c.code)) << e.what();
      EXPECT_NE(std::string(e.what()), "");
    }
  }
  gate_.open();
}

TEST_F(HttpCurlTest, ConnectionClosedMidBodyIsReportedWhileStreamingToo) {
  size_t received = 0;
  try {
    http_->stream({HttpMethod::Get, server_.url("/cut"), {}, ""}, nullptr,
                  [&](std::string_view chunk) { return received += chunk.size(), true; });
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.hresult(), hr::E_FAIL_);
    EXPECT_NE(std::string(e.what()).find("closed"), std::string::npos) << e.what();
  }
  EXPECT_EQ(received, 1000u);
}

// Returns the raw request head that `send` puts on the wire (cpp-httplib drops headers with an
// empty value, so this reads the bytes itself).
std::string rawRequestHead(const std::function<void(const std::string& url)>& send) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::string head;
  std::thread server([&] {
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    timeval bound{10, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    const char answer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    ::send(connection, answer, sizeof answer - 1, MSG_NOSIGNAL);
    ::close(connection);
  });
  try {
    send("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/raw");
  } catch (...) {
    ::shutdown(listener, SHUT_RDWR);  // frees the accept so the thread ends
    server.join();
    ::close(listener);
    throw;
  }
  server.join();
  ::close(listener);
  return head;
}

TEST(HttpCurl, SendsAnEmptyHeaderValueAndTheGivenOrder) {
  const std::string head = rawRequestHead([](const std::string& url) {
    makeCurlHttpClient(10s)->send({HttpMethod::Head, url, {{"Player", ""}, {"B-Second", "2"}}, ""});
  });
  EXPECT_NE(head.find("\r\nPlayer:\r\nB-Second: 2\r\n"), std::string::npos) << head;
}

TEST(FakeHttpClient, AnswersFromTheQueueThenTheHandlerAndRecordsRequests) {
  FakeHttpClient fake;
  fake.reply(200, "first", {{"Content-Hash", "h1"}}, "OK");
  fake.fail(hr::WININET_E_TIMEOUT_);
  fake.reply(503, "");

  EXPECT_EQ(fake.send({HttpMethod::Post, "http://a/", {{"K", "V"}}, "body"}).header("content-hash"), "h1");
  try {
    fake.send({HttpMethod::Get, "http://b/", {}, ""});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.hresult(), hr::WININET_E_TIMEOUT_);
  }
  EXPECT_EQ(fake.send({HttpMethod::Get, "http://c/", {}, ""}).status, 503);
  EXPECT_THROW(fake.send({HttpMethod::Get, "http://d/", {}, ""}), Error);  // nothing scripted

  fake.setHandler([](const HttpRequest& r) { return HttpResponse{200, "", {}, r.url, false}; });
  EXPECT_EQ(fake.send({HttpMethod::Get, "http://e/", {}, ""}).body, "http://e/");

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, HttpMethod::Post);
  EXPECT_EQ(requests[0].headers, (std::vector<HttpHeader>{{"K", "V"}}));
  EXPECT_EQ(requests[0].body, "body");
  EXPECT_EQ(requests[4].url, "http://e/");
  EXPECT_EQ(fake.pendingReplies(), 0u);
}

TEST(FakeHttpClient, StreamsTheScriptedBodyInChunks) {
  FakeHttpClient fake;
  fake.setChunkSize(4);
  fake.reply(206, "0123456789");
  std::vector<std::string> chunks;
  const HttpResponse response = fake.stream(
      {HttpMethod::Get, "http://a/", {}, ""}, [](const HttpResponse& head) { return head.status == 206; },
      [&](std::string_view chunk) { return chunks.emplace_back(chunk), true; });
  EXPECT_EQ(chunks, (std::vector<std::string>{"0123", "4567", "89"}));
  EXPECT_TRUE(response.body.empty());

  fake.reply(500, "error page");
  chunks.clear();
  EXPECT_TRUE(fake.stream({HttpMethod::Get, "http://a/", {}, ""},
                          [](const HttpResponse& head) { return head.succeeded(); },
                          [&](std::string_view chunk) { return chunks.emplace_back(chunk), true; })
                  .stopped);
  EXPECT_TRUE(chunks.empty());
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(CheckHttpUrl, AcceptsAbsoluteHttpUrlsOnly) {
  for (const char* good : {"http://127.0.0.1:8080/files/a.bin", "https://example.invalid/x?y=1", "HTTP://host/"})
    EXPECT_NO_THROW(checkHttpUrl(good)) << good;
  for (const char* bad : {"", "files/a.bin", "/files/a.bin", "ftp://host/a", "file:///etc/passwd", "http://", "not a url"}) {
    SCOPED_TRACE(bad);
    try {
      checkHttpUrl(bad);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
    }
  }
}

TEST(HttpStatus, StandardReasonPhrasesAndNoneForUnknownCodes) {
  EXPECT_EQ(standardReasonPhrase(404), "Not Found");
  EXPECT_EQ(standardReasonPhrase(500), "Internal Server Error");
  EXPECT_EQ(standardReasonPhrase(299), "");
  EXPECT_EQ(standardReasonPhrase(0), "");
}

}  // namespace
}  // namespace platform
