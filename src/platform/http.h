// The HTTP client: one request per call, nothing kept between calls. Retries, back-off and the
// meaning of a status code belong to the component that asked.
//
// Failures of the transport raise Error(Failure) with one of these codes:
//   hr::WININET_E_TIMEOUT_            the per-request time-out ended the request;
//   hr::WININET_E_NAME_NOT_RESOLVED_  the host name did not resolve;
//   hr::WININET_E_CANNOT_CONNECT_     the server refused or could not be reached;
//   E_FAIL                            anything else (a connection closed mid-body included).
// An answer whose body passes the request's maxBodyBytes ends as E_FAIL too, its message saying
// so; the body is never held whole. An answer of any status is a response, not an error: callers
// test succeeded(). A request that checkedHttpRequest refuses (a malformed URL, a header that would
// change the request) raises Error(InvalidArgument) before anything is sent.
//
// Thread rules: a client may be used from several threads at once; each call is independent. The
// libcurl client runs every exchange on one of a few process-wide I/O threads (the network engine);
// an exchange stays on its I/O thread from start to end:
//   - onHeaders and onChunk run on that I/O thread, one call per body delivery. They must be short
//     and never wait (a file write is fine; hashing a whole body or SQLite is not): the other
//     exchanges of that thread wait behind them.
//   - the Completion of sendAsync/streamAsync is posted to the client's pool (its Scheduler), so
//     the caller's CPU work runs there and no pool thread waits on the network meanwhile; that of
//     streamAsyncOnIoThread runs on the I/O thread, for a chain of requests that must not wait for
//     a pool thread between one and the next.
//   - send/stream are thin blocking waits over the same engine, for threads that are not the
//     pool's (a host's thread that asked to wait, as ReportError with `block` does). Never call
//     them from the I/O thread (they raise InvalidOperation there), nor from the pool.
// At shutdown (process exit, dlclose) the engine aborts what is in flight: completions not yet
// posted are dropped and blocking waits raise E_FAIL.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.h"

namespace platform {

class Log;
class Scheduler;

enum class HttpMethod { Get, Post, Head };

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;                  // absolute http or https URL
  std::vector<HttpHeader> headers;  // sent in this order, after the client's own
  std::string body;                 // sent with POST only
  // The largest body accepted, in bytes, streamed or not; 0 for no limit. A longer answer ends the
  // request as a transport failure (E_FAIL) as soon as it passes the limit.
  uint64_t maxBodyBytes = 0;
};

struct HttpResponse {
  int status = 0;
  std::string reason;               // the status line's reason phrase; empty over HTTP/2
  std::vector<HttpHeader> headers;  // of the final answer, in the order received
  std::string body;                 // empty when the body was streamed
  bool stopped = false;             // a streaming callback stopped the transfer

  bool succeeded() const { return status >= 200 && status <= 299; }
  // The first value of header `name` (compared without regard to case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of header `name`, in the order received.
  std::vector<std::string> headerValues(std::string_view name) const;
};

class HttpClient {
 public:
  // Called once with status and headers before any body chunk; return false to skip the body.
  using OnHeaders = std::function<bool(const HttpResponse& head)>;
  // Called with each piece of the body as it arrives; return false to stop the transfer.
  using OnChunk = std::function<bool(std::string_view chunk)>;

  virtual ~HttpClient() = default;

  // Performs `request` and returns the answer with its whole body. Blocks the calling thread: kept
  // only for callers off the pool (see the thread rules above).
  virtual HttpResponse send(const HttpRequest& request) = 0;

  // Performs `request`, handing the body to `onChunk` instead of keeping it. A callback that
  // returns false ends the transfer quietly (the response has stopped = true); an exception from
  // a callback ends it and propagates out of stream().
  virtual HttpResponse stream(const HttpRequest& request, const OnHeaders& onHeaders,
                              const OnChunk& onChunk) = 0;

  // The outcome of an asynchronous exchange: a transport failure (error set, as send() would
  // raise it) or the response. Called exactly once.
  using Completion = std::function<void(std::exception_ptr error, HttpResponse response)>;

  // Starts `request` and returns at once; `onDone` receives the answer with its whole body, on a
  // pool thread. No thread of the caller's waits on the network meanwhile.
  virtual void sendAsync(HttpRequest request, Completion onDone) = 0;
  // Starts `request` and returns at once, handing the body to `onChunk` as stream() does (on the
  // I/O thread); `onDone` receives the response without its body, after the last chunk, on a pool
  // thread. An exception from a callback ends the transfer and reaches `onDone` as its error.
  virtual void streamAsync(HttpRequest request, OnHeaders onHeaders, OnChunk onChunk, Completion onDone) = 0;
  // As streamAsync, but `onDone` runs where onChunk runs (the I/O thread), right after the last
  // chunk, under onChunk's rules: short, never waiting, no host callback. It may start the exchange
  // that follows (a download's next range), which then begins on the same I/O thread without a hop
  // through the pool. A request that cannot even start (libcurl out of memory) gets `onDone` at
  // once, on the calling thread. A client without I/O threads of its own runs it as streamAsync
  // does.
  virtual void streamAsyncOnIoThread(HttpRequest request, OnHeaders onHeaders, OnChunk onChunk, Completion onDone) {
    streamAsync(std::move(request), std::move(onHeaders), std::move(onChunk), std::move(onDone));
  }
};

// The standard reason phrase of `status` (RFC 9110: "Not Found" for 404), or "" for a status
// without one.
std::string_view standardReasonPhrase(int status);

inline constexpr std::chrono::milliseconds kDefaultHttpTimeout = std::chrono::seconds(100);

// libcurl, each request's options set afresh on an easy handle (a new one, or one an ended request
// on the same I/O thread left, reset to libcurl's defaults), no connection reuse (TLS sessions are
// shared), http and
// https only, redirects followed, certificates verified against the system trust store, read once
// per process (SSL_CERT_FILE and SSL_CERT_DIR name another). `timeout` bounds each request from
// start to last byte. Completions are posted to `pool`. `ioThreads` sizes the process's network
// engine (0: as many as the hardware threads, at most 4; each started when a request finds the
// running ones busy); the first client made decides. A request
// refused by checkedHttpRequest, or a redirect whose target the URL rule refuses, is written to
// `log` (when given) and fails before anything more is sent.
std::shared_ptr<HttpClient> makeCurlHttpClient(std::shared_ptr<Scheduler> pool,
                                               std::chrono::milliseconds timeout = kDefaultHttpTimeout,
                                               unsigned ioThreads = 0, std::shared_ptr<Log> log = nullptr);
// The same with completions on a pool of one thread of the client's own (tests and tools).
std::shared_ptr<HttpClient> makeCurlHttpClient(std::chrono::milliseconds timeout = kDefaultHttpTimeout);

// Stops the network engine for good: aborts every exchange in flight and joins the I/O threads.
// Later requests fail at once with E_FAIL. Runs at process exit and dlclose (see services.cpp);
// idempotent.
void stopHttpEngine();

// `request` as it may leave the library: its URL in the form normalizeHttpUrl writes, its header
// values as valid UTF-8 (toValidUtf8). Raises Error(InvalidArgument) for a URL the URL rule refuses
// and for a header whose name is not an HTTP token (RFC 9110) or whose name or value holds CR, LF,
// NUL or another control character but tab; the message names the header, never its value (which
// may be a secret). Every client applies it before anything is sent.
HttpRequest checkedHttpRequest(HttpRequest request);

}  // namespace platform
