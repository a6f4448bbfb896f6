/*
 * Checks two HTTP clients: a curl-backed one against a loopback server, and a fake one that
 * answers from a script. The fixture starts a server with fixed routes; a test sends a request and
 * compares the answer, the pieces handed to its callbacks or the error thrown. Asynchronous tests
 * pass in an Outcome's completion, block in its wait() and read the results afterwards, and that
 * order is what makes the plain variables shared between threads readable. The Gate parks the slow
 * route until a test lets it go. The certificate tests start this same binary again as a child and
 * take the verdict from its exit status.
 */
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/testing/http_fake.h"
#include "platform/testing/memory_log.h"
#include "platform/log.h"
#include "platform/scheduler.h"
#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;
using tessera_test::LoopbackServer;

// Holds a handler until the test releases it (or a bound passes), so the server never outlives a
// test by a sleep.
class Gate {
 public:
  // The predicate covers a gate opened before the wait began, which then returns at once. The
  // result of wait_for is dropped, so after 10 s the handler carries on as if released.
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [this] { return open_; });
  }
  // The gate stays open for good, so later requests pass straight through. notify_all is needed
  // because several handlers can be parked at once.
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

// Gives the expected body byte at offset i without storing the body. The i / 251 term shifts the
// 26-letter cycle by one every 251 bytes, so a piece from the wrong offset shows up: offset 0
// gives 'a', offset 1 gives 'h', and offset 251 gives 'q' where the plain cycle would give 'p'.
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
            // The size is given up front, so the answer has a Content-Length. The provider is
            // called again with a growing offset until the 8 MiB are sent, in pieces of at most 64
            // KiB, and each piece depends on its offset alone.
            res.set_content_provider(kLargeSize, "application/octet-stream",
                                     [](size_t offset, size_t length, httplib::DataSink& sink) {
                                       std::string piece(std::min<size_t>(length, 64 * 1024), '\0');
                                       for (size_t i = 0; i < piece.size(); ++i) piece[i] = patternByte(offset + i);
                                       sink.write(piece.data(), piece.size());
                                       return true;
                                     });
          });
          s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
            // Announces 100000 bytes but sends 1000. The second call comes with offset 1000 and
            // returns false, so the client sees the connection end with 99000 bytes still owed.
            res.set_content_provider(100000, "application/octet-stream",
                                     [](size_t offset, size_t, httplib::DataSink& sink) {
                                       if (offset > 0) return false;  // drops the connection
                                       sink.write(std::string(1000, 'x').data(), 1000);
                                       return true;
                                     });
          });
          s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
            // No Content-Length: only the bytes counted on the way can stop it.
            res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
              // The offset counts the bytes sent so far. done() writes the closing chunk, which is
              // the only end mark a body without a length has.
              if (offset >= kLargeSize) {
                sink.done();
                return true;
              }
              const std::string piece(64 * 1024, 'c');
              return sink.write(piece.data(), piece.size());
            });
          });
          s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            gate_.wait();
            res.set_content("late", "text/plain");
          });
        }) {}

  // Runs before the members are destroyed, so a handler still parked in the gate is let go and
  // does not sit out its 10 s while the server shuts down.
  ~HttpCurlTest() override { gate_.open(); }

  // Declared before server_, so it is built earlier and destroyed later: the /slow handler uses it
  // for as long as the server runs.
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
  // The server sent this name in three spellings. Lookup ignores case, headerValues() keeps the
  // order of arrival, and header() gives the first value.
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

  // No route matches this path, so the 404 comes from the server library itself and still arrives
  // as an ordinary answer.
  EXPECT_EQ(http_->send({HttpMethod::Get, server_.url("/nothing-here"), {}, ""}).status, 404);
}

TEST_F(HttpCurlTest, HeadGivesLengthWithoutBody) {
  const HttpResponse response = http_->send({HttpMethod::Head, server_.url("/file"), {}, ""});
  EXPECT_EQ(response.status, 200);
  // The length of the ten digits a GET would return, although none of them are sent.
  EXPECT_EQ(response.header("Content-Length"), "10");
  EXPECT_TRUE(response.body.empty());
}

TEST_F(HttpCurlTest, RangeRequestGetsThePart) {
  const HttpResponse response =
      http_->send({HttpMethod::Get, server_.url("/file"),
                   {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}, {"Range", "bytes=2-5"}}, ""});
  EXPECT_EQ(response.header("X-Seen-Range"), "bytes=2-5");
  EXPECT_EQ(response.status, 206);
  // Both ends of a byte range are included, so 2-5 is four bytes. The handler sets all ten digits,
  // and the server library cuts out the part and sets status 206.
  EXPECT_EQ(response.body, "2345");
}

TEST_F(HttpCurlTest, StreamsALargeBodyInChunksAfterTheHead) {
  size_t received = 0, chunks = 0, mismatches = 0;
  bool headSeenFirst = false;
  const HttpResponse response = http_->stream(
      {HttpMethod::Get, server_.url("/large"), {}, ""},
      [&](const HttpResponse& head) {
        // chunks is still 0 only if no body piece came before the head, which is what makes this a
        // check of the order.
        headSeenFirst = chunks == 0 && head.status == 200 &&
                        head.header("Content-Length") == std::to_string(kLargeSize);
        return true;
      },
      [&](std::string_view chunk) {
        // received is the offset of this chunk within the whole body, so it may grow only after
        // the comparison; adding first would compare against the wrong bytes.
        for (size_t i = 0; i < chunk.size(); ++i) mismatches += chunk[i] != patternByte(received + i);
        received += chunk.size();
        ++chunks;
        return true;
      });
  EXPECT_TRUE(headSeenFirst);
  EXPECT_EQ(received, kLargeSize);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(chunks, 1u);
  // The pieces went to the callback, so the returned response holds the head alone.
  EXPECT_TRUE(response.body.empty());
  EXPECT_FALSE(response.stopped);
}

TEST_F(HttpCurlTest, StreamCallbacksCanStopOrFail) {
  const HttpRequest large{HttpMethod::Get, server_.url("/large"), {}, ""};
  size_t received = 0;
  // A null head callback is allowed. Returning false after the first piece ends the transfer
  // without an error: the call returns normally with stopped set.
  HttpResponse response = http_->stream(large, nullptr, [&](std::string_view chunk) {
    received += chunk.size();
    return false;
  });
  EXPECT_TRUE(response.stopped);
  EXPECT_LT(received, kLargeSize);

  bool bodySeen = false;
  // The head callback refuses the 500, so the body callback must not run. Its assignment also
  // yields true, so it would both leave a trace and let the transfer go on.
  response = http_->stream({HttpMethod::Get, server_.url("/fail"), {}, ""},
                           [](const HttpResponse& head) { return head.succeeded(); },
                           [&](std::string_view) { return bodySeen = true; });
  EXPECT_EQ(response.status, 500);
  EXPECT_TRUE(response.stopped);
  EXPECT_FALSE(bodySeen);

  // The exception must reach the caller with its own type, not turned into the client's Error.
  EXPECT_THROW(http_->stream(large, nullptr,
                             [](std::string_view) -> bool { throw std::runtime_error("disk full"); }),
               std::runtime_error);
}

TEST_F(HttpCurlTest, EmptyBodyStillDeliversTheHead) {
  int heads = 0;
  // A HEAD answer has no body piece that could trigger the head callback, yet it must run, and
  // exactly once.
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
  // Each entry fails at a different stage: waiting for the answer (300 ms against a gate that
  // holds for up to 10 s), connecting to a closed port, resolving a name under .invalid, which is
  // reserved so that it does not resolve, and reading a body that ends early.
  const Case cases[] = {
      {"time-out", server_.url("/slow"), 300ms, hr::WININET_E_TIMEOUT_},
      {"refused", "http://127.0.0.1:" + std::to_string(tessera_test::closedLoopbackPort()) + "/",
       10s, hr::WININET_E_CANNOT_CONNECT_},
      {"unresolved", "http://nonexistent.invalid/", 10s, hr::WININET_E_NAME_NOT_RESOLVED_},
      {"closed mid-body", server_.url("/cut"), 10s, E_FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The time-out is fixed when a client is made, so each case makes its own.
      makeCurlHttpClient(c.timeout)->send({HttpMethod::Get, c.url, {}, ""});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Failure);
      // Compared as unsigned because failure codes have the top bit set and would print as
      // negative numbers.
      EXPECT_EQ(static_cast<uint32_t>(e.hresult()), static_cast<uint32_t>(c.code)) << e.what();
      EXPECT_NE(std::string(e.what()), "");
    }
  }
  // The timed-out client has gone, but the handler for /slow may still be parked; this lets it
  // finish.
  gate_.open();
}

TEST_F(HttpCurlTest, ConnectionClosedMidBodyIsReportedWhileStreamingToo) {
  size_t received = 0;
  try {
    http_->stream({HttpMethod::Get, server_.url("/cut"), {}, ""}, nullptr,
                  [&](std::string_view chunk) { return received += chunk.size(), true; });
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.hresult(), E_FAIL);
    EXPECT_NE(std::string(e.what()).find("closed"), std::string::npos) << e.what();
  }
  // What arrived before the break has already been handed over: a failed stream does not mean that
  // the callback saw nothing.
  EXPECT_EQ(received, 1000u);
}

// Returns the raw request head that `send` puts on the wire (cpp-httplib drops headers with an
// empty value, so this reads the bytes itself).
std::string rawRequestHead(const std::function<void(const std::string& url)>& send) {
  // The address leaves the port at 0, so the system picks a free one and getsockname reads it back
  // for the URL. The socket listens before the thread starts, so a connection made before accept()
  // waits in the queue and is not refused.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::string head;
  // The thread fills head, and this function reads it only after join(), so no lock is needed.
  std::thread server([&] {
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    // Bounds each read to 10 s, so a client that connects and then goes quiet cannot hang the
    // join.
    timeval bound{10, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char buffer[4096];
    // Searches all the text gathered so far, because the blank line that ends the head may be
    // split between two reads.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    // A 204 has no body, so the client is done after the head. The send below leaves out the
    // array's closing zero byte, and MSG_NOSIGNAL turns a write to a closed connection into an
    // error return instead of a signal that ends the process.
    const char answer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    ::send(connection, answer, sizeof answer - 1, MSG_NOSIGNAL);
    ::close(connection);
  });
  try {
    send("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/raw");
  } catch (...) {
    ::shutdown(listener, SHUT_RDWR);  // frees the accept so the thread ends
    // Joined on this path too, since destroying a thread that is still joinable ends the program.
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
  // The name with nothing after its colon must be on the wire. libcurl takes a plain "Name:" as an
  // order to leave that header out, so an empty value needs special handling. The search text
  // spans both lines, which checks their order as well.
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

  // With the queue empty, the handler answers. It returns the URL as the body, which shows that it
  // was given the request.
  fake.setHandler([](const HttpRequest& r) { return HttpResponse{200, "", {}, r.url, false}; });
  EXPECT_EQ(fake.send({HttpMethod::Get, "http://e/", {}, ""}).body, "http://e/");

  const auto requests = fake.requests();
  // The two calls that threw are recorded too: a, b, c, d and e make five, so index 4 is the last
  // one.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, HttpMethod::Post);
  EXPECT_EQ(requests[0].headers, (std::vector<HttpHeader>{{"K", "V"}}));
  EXPECT_EQ(requests[0].body, "body");
  EXPECT_EQ(requests[4].url, "http://e/");
  EXPECT_EQ(fake.pendingReplies(), 0u);
}

TEST(FakeHttpClient, StreamsTheScriptedBodyInChunks) {
  FakeHttpClient fake;
  // Ten bytes cut into pieces of four give 4, 4 and a remainder of 2.
  fake.setChunkSize(4);
  fake.reply(206, "0123456789");
  std::vector<std::string> chunks;
  const HttpResponse response = fake.stream(
      {HttpMethod::Get, "http://a/", {}, ""}, [](const HttpResponse& head) { return head.status == 206; },
      [&](std::string_view chunk) { return chunks.emplace_back(chunk), true; });
  EXPECT_EQ(chunks, (std::vector<std::string>{"0123", "4567", "89"}));
  EXPECT_TRUE(response.body.empty());

  // A head callback that refuses must keep the fake from delivering any piece, as with the curl
  // client.
  fake.reply(500, "error page");
  chunks.clear();
  EXPECT_TRUE(fake.stream({HttpMethod::Get, "http://a/", {}, ""},
                          [](const HttpResponse& head) { return head.succeeded(); },
                          [&](std::string_view chunk) { return chunks.emplace_back(chunk), true; })
                  .stopped);
  EXPECT_TRUE(chunks.empty());
}

// Blocks until a Completion arrives; records the thread it ran on.
struct Outcome {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  HttpResponse response;
  std::thread::id thread;

  // The callback holds a pointer to this Outcome, so the Outcome must stay alive until the
  // exchange ends. It notifies with the lock held, so wait() cannot return while the condition
  // variable is still in use here.
  HttpClient::Completion completion() {
    return [this](std::exception_ptr e, HttpResponse r) {
      std::lock_guard lock(mutex);
      error = std::move(e);  // moved: the last reference is released on the reading thread
      response = std::move(r);
      thread = std::this_thread::get_id();
      done = true;
      cv.notify_all();
    };
  }
  // False means that nothing arrived within 30 s. The other fields may be read without the lock
  // only after this returned true, because the callback sets done last and under the same lock.
  bool wait() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 30s, [this] { return done; });
  }
  // Gives 0 when there was no error. An exception of another type is not caught here and fails the
  // test that asked.
  int32_t hresult() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const Error& e) {
      return e.hresult();
    }
    return 0;
  }
};

TEST_F(HttpCurlTest, AnAnswerPastItsBodyLimitFailsWithoutBeingHeldWhole) {
  constexpr uint64_t kLimit = 1024 * 1024;
  // The first path announces its length, so it can be refused from the head; the second sends no
  // length, so the bytes have to be counted as they come. Both must fail alike for send, stream
  // and sendAsync.
  for (const char* path : {"/large", "/chunked"}) {
    SCOPED_TRACE(path);
    HttpRequest request{HttpMethod::Get, server_.url(path), {}, ""};
    request.maxBodyBytes = kLimit;
    try {
      http_->send(request);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.hresult(), E_FAIL);
      EXPECT_NE(std::string(e.what()).find("larger than the 1048576 bytes allowed"), std::string::npos) << e.what();
    }
    uint64_t streamed = 0;
    EXPECT_THROW(http_->stream(request, nullptr, [&](std::string_view chunk) { return streamed += chunk.size(), true; }),
                 Error);
    EXPECT_LE(streamed, kLimit) << "nothing past the limit reaches the caller";
    Outcome outcome;
    http_->sendAsync(request, outcome.completion());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.hresult(), E_FAIL);
  }
  HttpRequest exact{HttpMethod::Get, server_.url("/file"), {}, ""};
  // The limit is inclusive: ten bytes pass a limit of ten.
  exact.maxBodyBytes = 10;
  EXPECT_EQ(http_->send(exact).body, "0123456789") << "a body of exactly the limit passes";
}

TEST_F(HttpCurlTest, CompletionsRunOnThePoolAndBodyPiecesOnTheEngine) {
  auto log = std::make_shared<MemoryLog>();
  auto pool = makeThreadPoolScheduler(2, log);
  auto http = makeCurlHttpClient(pool, 10s);

  Outcome sent;
  http->sendAsync({HttpMethod::Get, server_.url("/file"), {}, ""}, sent.completion());
  // Asserted, not just expected, because the fields below may still be changing if the completion
  // has not arrived.
  ASSERT_TRUE(sent.wait());
  EXPECT_FALSE(sent.error);
  EXPECT_EQ(sent.response.body, "0123456789");
  EXPECT_NE(sent.thread, std::this_thread::get_id());

  Outcome streamed;
  std::thread::id chunkThread;
  std::string body;
  bool nestedRefused = false;
  http->streamAsync(
      {HttpMethod::Get, server_.url("/file"), {}, ""}, [](const HttpResponse& head) { return head.succeeded(); },
      [&](std::string_view chunk) {
        chunkThread = std::this_thread::get_id();
        body += chunk;
        // The blocking call is made from inside a body callback and its error is caught on the
        // spot; if it escaped, it would fail the outer exchange and hide what is being checked.
        try {
          http->send({HttpMethod::Get, server_.url("/file"), {}, ""});
        } catch (const Error& e) {
          nestedRefused = e.kind() == ErrorKind::InvalidOperation;
        }
        return true;
      },
      streamed.completion());
  ASSERT_TRUE(streamed.wait());
  EXPECT_FALSE(streamed.error);
  EXPECT_EQ(body, "0123456789");
  EXPECT_TRUE(streamed.response.body.empty());
  EXPECT_NE(chunkThread, streamed.thread) << "the completion left the engine's thread";
  EXPECT_TRUE(nestedRefused) << "a blocking wait on the engine's own thread would never end";

  Outcome failed;
  http->streamAsync({HttpMethod::Get, server_.url("/large"), {}, ""}, nullptr,
                    [](std::string_view) -> bool { throw Error(ErrorKind::Format, "bad piece"); }, failed.completion());
  ASSERT_TRUE(failed.wait());
  // Rethrowing a null exception pointer is undefined, so the test has to stop here if there is
  // none.
  ASSERT_TRUE(failed.error);
  try {
    std::rethrow_exception(failed.error);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Format) << "the callback's own error";
  }
}

// A chain of exchanges whose completions run on the engine: each completion runs on the thread of
// its own body pieces and starts the next exchange, which stays on that thread.
TEST_F(HttpCurlTest, EngineCompletionsRunWhereTheirPiecesRanAndTheirNextExchangeStaysThere) {
  auto pool = makeThreadPoolScheduler(2, std::make_shared<MemoryLog>());
  auto http = makeCurlHttpClient(pool, 10s);
  constexpr int kLinks = 5;
  struct Link {
    std::thread::id chunkThread;
    std::thread::id doneThread;
    std::string body;
    bool failed = false;
  };
  // Sized once before the chain starts, so no element moves while callbacks write to it from
  // another thread.
  std::vector<Link> links(kLinks);  // each touched only by its own exchange's callbacks
  Outcome last;
  // start refers to itself and to this test's local variables by reference, so all of them must
  // live until the last link is done; waiting on last ensures that in a normal run.
  std::function<void(int)> start = [&](int i) {
    http->streamAsyncOnIoThread(
        {HttpMethod::Get, server_.url("/file"), {}, ""}, nullptr,
        [&, i](std::string_view chunk) {
          links[i].chunkThread = std::this_thread::get_id();
          links[i].body += chunk;
          return true;
        },
        [&, i](std::exception_ptr error, HttpResponse response) {
          links[i].doneThread = std::this_thread::get_id();
          links[i].failed = error != nullptr || response.status != 200;
          // Starts the next link from inside this completion. With five links, i = 4 is the first
          // for which 5 < 5 fails, so only that one reaches last.
          if (i + 1 < kLinks) return start(i + 1);
          last.completion()(std::move(error), std::move(response));
        });
  };
  start(0);
  ASSERT_TRUE(last.wait());
  for (int i = 0; i < kLinks; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(links[i].failed);
    EXPECT_EQ(links[i].body, "0123456789");
    EXPECT_EQ(links[i].doneThread, links[i].chunkThread) << "the completion left the engine's thread";
    EXPECT_EQ(links[i].chunkThread, links[0].chunkThread) << "the next exchange moved to another engine thread";
  }
  EXPECT_NE(links[0].chunkThread, std::this_thread::get_id());

  // A client without engine threads of its own runs such a completion as any other.
  FakeHttpClient fake(pool);
  fake.reply(200, "fake");
  Outcome faked;
  fake.streamAsyncOnIoThread({HttpMethod::Get, "http://a/", {}, ""}, nullptr, [](std::string_view) { return true; },
                             faked.completion());
  ASSERT_TRUE(faked.wait());
  EXPECT_FALSE(faked.error);
  EXPECT_EQ(faked.response.status, 200);
}

// Each exchange of a chain on the engine thread runs on the handle the one before it left: it
// carries its own method, headers, body and limit and nothing of the earlier ones'.
TEST_F(HttpCurlTest, AnExchangeOnTheHandleOfTheLastOneCarriesNothingOfIt) {
  auto pool = makeThreadPoolScheduler(2, std::make_shared<MemoryLog>());
  auto http = makeCurlHttpClient(pool, 10s);
  struct Step {
    HttpRequest request;
    int status;          // 0: the exchange fails
    std::string body;    // what arrives of it, or its first bytes when `bytes` is larger
    size_t bytes;        // how much arrives
    const char* header;  // an answer header the server echoes, and its value
    std::string value;
  };
  // One byte is enough here: the body callback keeps as many leading bytes as this string has, and
  // the 8 MiB are checked by their count.
  const std::string large(1, patternByte(0));
  // The order is what makes leftovers visible. A kept Range would show in the echoed header of the
  // HEAD step or shorten the GET after it, a kept HEAD would leave that GET without a body, a kept
  // limit of 1000 would fail the full /large step, and a kept Content-Hash would be echoed by the
  // last POST.
  const std::vector<Step> steps = {
      {{HttpMethod::Post, server_.url("/echo"), {{"Content-Hash", "abc"}}, "first"}, 200, "first", 5, "X-Seen-Hash", "abc"},
      {{HttpMethod::Get, server_.url("/file"), {{"Range", "bytes=0-3"}}, ""}, 206, "0123", 4, "X-Seen-Range", "bytes=0-3"},
      {{HttpMethod::Head, server_.url("/file"), {}, ""}, 200, "", 0, "X-Seen-Range", ""},
      {{HttpMethod::Get, server_.url("/file"), {}, ""}, 200, "0123456789", 10, "X-Seen-Range", ""},
      {{HttpMethod::Get, server_.url("/large"), {}, "", 1000}, 0, "", 0, nullptr, ""},
      {{HttpMethod::Get, server_.url("/large"), {}, ""}, 200, large, kLargeSize, "Content-Type", "application/octet-stream"},
      {{HttpMethod::Post, server_.url("/echo"), {}, "second"}, 200, "second", 6, "X-Seen-Hash", ""},
  };
  struct Seen {
    bool failed = false;
    HttpResponse response;
    std::string body;  // its first bytes
    size_t bytes = 0;
  };
  std::vector<Seen> seen(steps.size());  // each touched only by its own exchange's callbacks
  Outcome last;
  std::function<void(size_t)> start = [&](size_t i) {
    http->streamAsyncOnIoThread(
        steps[i].request, nullptr,
        [&, i](std::string_view chunk) {
          // Only the start of the first piece is kept, cut to the expected length: one byte for
          // /large, up to ten for the full /file.
          if (seen[i].bytes == 0) seen[i].body = chunk.substr(0, steps[i].body.size());
          seen[i].bytes += chunk.size();
          return true;
        },
        [&, i](std::exception_ptr error, HttpResponse response) {
          seen[i].failed = error != nullptr;
          seen[i].response = std::move(response);
          // Goes on after a failure as well, since the step with the limit of 1000 is meant to
          // fail and the step after it must still work.
          if (i + 1 < steps.size()) return start(i + 1);
          // Passes no error on: failures are kept per step in seen, and last only signals that the
          // chain is over.
          last.completion()(nullptr, {});
        });
  };
  start(0);
  ASSERT_TRUE(last.wait());
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].failed, steps[i].status == 0);
    // A failed step has no answer to compare, and its header name is null, so the checks below
    // must not run for it.
    if (steps[i].status == 0) continue;
    EXPECT_EQ(seen[i].response.status, steps[i].status);
    EXPECT_EQ(seen[i].body, steps[i].body);
    EXPECT_EQ(seen[i].bytes, steps[i].bytes);
    EXPECT_EQ(seen[i].response.header(steps[i].header).value_or(""), steps[i].value);
  }
}

// Exchanges held at once go to different engine threads (each to the one with the fewest), and each
// stays on its own thread from its head to its end; a blocking wait is refused on every one of them.
TEST_F(HttpCurlTest, HeldExchangesSpreadOverTheEngineThreadsAndEachStaysOnItsOwn) {
  auto pool = makeThreadPoolScheduler(2, std::make_shared<MemoryLog>());
  auto http = makeCurlHttpClient(pool, 10s);
  constexpr int kHeld = 4;
  struct Held {
    Outcome outcome;
    std::set<std::thread::id> threads;  // touched only by the exchange's own callbacks
    bool nestedRefused = false;
  };
  // Held through pointers because an Outcome contains a mutex and cannot be moved, and because the
  // callbacks keep a reference to each Held while the vector grows.
  std::vector<std::unique_ptr<Held>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<Held>());
    Held& h = *held.back();
    http->streamAsync(
        {HttpMethod::Get, server_.url("/slow"), {}, ""},
        [&h](const HttpResponse& head) {
          h.threads.insert(std::this_thread::get_id());
          return head.succeeded();
        },
        [&h, &http, this](std::string_view) {
          h.threads.insert(std::this_thread::get_id());
          try {
            http->send({HttpMethod::Get, server_.url("/file"), {}, ""});
          } catch (const Error& e) {
            h.nestedRefused = e.kind() == ErrorKind::InvalidOperation;
          }
          return true;
        },
        h.outcome.completion());
  }
  // Opened only after all four requests are queued. Until then no answer can come, so none
  // finishes early and frees its thread for the next.
  gate_.open();
  std::set<std::thread::id> engineThreads;
  for (auto& h : held) {
    ASSERT_TRUE(h->outcome.wait());
    EXPECT_FALSE(h->outcome.error);
    EXPECT_EQ(h->outcome.response.status, 200);
    EXPECT_EQ(h->threads.size(), 1u) << "an exchange moved between engine threads";
    EXPECT_TRUE(h->nestedRefused);
    engineThreads.insert(h->threads.begin(), h->threads.end());
  }
  // The processor count, held between 1 and 4. hardware_concurrency() may return 0 when the count
  // is unknown, which the inner max turns into 1; two processors give 2, sixteen give 4.
  const unsigned expected = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(engineThreads.size(), std::min<unsigned>(expected, kHeld))
      << "exchanges held at once queued on one engine thread while others were idle";
}

TEST(FakeHttpClient, AnswersAsynchronousCallsInCallOrderOffTheCallersThread) {
  // A null pool and a pool of one thread must behave alike to the caller.
  for (bool withPool : {false, true}) {
    SCOPED_TRACE(withPool ? "on a pool" : "on its own thread");
    auto pool = withPool ? makeThreadPoolScheduler(1, std::make_shared<MemoryLog>()) : nullptr;
    FakeHttpClient fake(pool);
    fake.reply(200, "first");
    fake.reply(200, "0123456789");
    fake.fail(hr::WININET_E_TIMEOUT_);
    Outcome first, streamed, failed;
    std::string body;
    fake.sendAsync({HttpMethod::Get, "http://a/", {}, ""}, first.completion());
    HttpRequest capped{HttpMethod::Get, "http://b/", {}, ""};
    // The second scripted answer has ten bytes, so this limit of four makes that exchange fail
    // while its neighbours are unaffected.
    capped.maxBodyBytes = 4;
    fake.streamAsync(capped, nullptr, [&](std::string_view chunk) { return body += chunk, true; }, streamed.completion());
    fake.sendAsync({HttpMethod::Get, "http://c/", {}, ""}, failed.completion());
    // All three must be over before anything is read, since the callbacks write to body and to the
    // outcomes from another thread.
    ASSERT_TRUE(first.wait() && streamed.wait() && failed.wait());
    EXPECT_EQ(first.response.body, "first");
    EXPECT_NE(first.thread, std::this_thread::get_id());
    EXPECT_EQ(streamed.hresult(), E_FAIL) << "past maxBodyBytes";
    EXPECT_LE(body.size(), 4u);
    EXPECT_EQ(failed.hresult(), hr::WININET_E_TIMEOUT_);
    EXPECT_EQ(fake.requests().size(), 3u);
  }
}

// The TLS cases run in a child process: the trust store is read once per process, at its first
// handshake, so each case needs a process of its own.
constexpr const char* kTlsChildUrl = "TESSERA_TEST_TLS_URL";

TEST(HttpTlsChild, FetchesTheUrlItIsGiven) {
  const char* url = getenv(kTlsChildUrl);
  // In an ordinary run the variable is unset and the test skips itself; fetchInChild sets it for
  // the child.
  if (!url) GTEST_SKIP() << "runs as a child of HttpTls tests only";
  try {
    const HttpResponse response = makeCurlHttpClient(10s)->send({HttpMethod::Get, url, {}, ""});
    std::printf("status %d\n", response.status);
    // Leaves at once so that the exit status is the verdict: 0 for status 200, 3 for another
    // status, 2 for an Error with E_FAIL and 4 for an Error with another code.
    _exit(response.status == 200 ? 0 : 3);
  } catch (const Error& e) {
    std::printf("error %s\n", e.what());
    _exit(e.hresult() == E_FAIL ? 2 : 4);
  }
}

// Runs the child test with `url` and, when given, SSL_CERT_FILE; returns its exit status.
int fetchInChild(const std::string& url, const std::string& certFile) {
  const pid_t pid = fork();
  // The environment is changed in the child only, so the tests that follow in the parent keep
  // theirs.
  if (pid == 0) {
    setenv(kTlsChildUrl, url.c_str(), 1);
    if (certFile.empty()) {
      // Removes a value inherited from the caller's shell, which could otherwise change what the
      // child trusts.
      unsetenv("SSL_CERT_FILE");
    } else {
      setenv("SSL_CERT_FILE", certFile.c_str(), 1);
    }
    // Starts this same binary afresh, narrowed to the one child test, so the trust store is read
    // anew with the environment set above.
    execl("/proc/self/exe", "platform_tests", "--gtest_filter=HttpTlsChild.FetchesTheUrlItIsGiven", nullptr);
    // Reached only if execl failed. 127 matches none of the child's own codes, so it cannot pass
    // for a verdict.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1, which matches neither of the
  // results the callers expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HttpTls, ASelfSignedCertificateIsRefusedUnlessSslCertFileNamesIt) {
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters.
  char pattern[] = "/tmp/tessera-tls-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string cert = folder + "/cert.pem", key = folder + "/key.pem";
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                           "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0) << "openssl could not make a certificate";
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  // Bound before the thread starts, so the port is known here for building the URLs.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { server.listen_after_bind(); });
  // Waits up to 2000 times 5 ms, or 10 s, for the server to accept connections.
  for (int i = 0; i < 2000 && !server.is_running(); ++i) std::this_thread::sleep_for(5ms);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/hello";

  EXPECT_EQ(fetchInChild(url, ""), 2) << "outside the system trust store: refused";
  EXPECT_EQ(fetchInChild(url, cert), 0) << "named by SSL_CERT_FILE: trusted";
  // Same server and same trusted certificate, but "localhost" is not a name it carries, so trust
  // alone must not be enough.
  EXPECT_EQ(fetchInChild("https://localhost:" + std::to_string(port) + "/hello", cert), 2)
      << "trusted, but for another name: refused";

  // Makes listen_after_bind() return; without it the join below would wait forever.
  server.stop();
  thread.join();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(HttpStatus, StandardReasonPhrasesAndNoneForUnknownCodes) {
  EXPECT_EQ(standardReasonPhrase(404), "Not Found");
  EXPECT_EQ(standardReasonPhrase(500), "Internal Server Error");
  // A code in the success range but without a standard phrase gives an empty text, as does 0,
  // which is no status at all.
  EXPECT_EQ(standardReasonPhrase(299), "");
  EXPECT_EQ(standardReasonPhrase(0), "");
}

}  // namespace
}  // namespace platform
