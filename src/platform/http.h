// The HTTP client: one request per call, nothing kept between calls. Retries, back-off and the
// meaning of a status code belong to the component that asked.
//
// Failures of the transport raise Error(Failure) with one of these codes:
//   hr::WININET_E_TIMEOUT_            the per-request time-out ended the request;
//   hr::WININET_E_NAME_NOT_RESOLVED_  the host name did not resolve;
//   hr::WININET_E_CANNOT_CONNECT_     the server refused or could not be reached;
//   E_FAIL                       anything else (a connection closed mid-body included).
// An answer of any status is a response, not an error: callers test succeeded().
//
// Thread rules: a client may be used from several threads at once; each call is independent.
#pragma once

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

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

  // Performs `request` and returns the answer with its whole body.
  virtual HttpResponse send(const HttpRequest& request) = 0;

  // Performs `request`, handing the body to `onChunk` instead of keeping it. A callback that
  // returns false ends the transfer quietly (the response has stopped = true); an exception from
  // a callback ends it and propagates out of stream().
  virtual HttpResponse stream(const HttpRequest& request, const OnHeaders& onHeaders,
                              const OnChunk& onChunk) = 0;

  // The outcome of an asynchronous exchange: a transport failure (error set, as send() would
  // raise it) or the response. Called exactly once.
  using Completion = std::function<void(std::exception_ptr error, HttpResponse response)>;

  // Starts `request` and returns at once; `onDone` receives the answer with its whole body. No
  // thread of the caller's waits on the network meanwhile.
  virtual void sendAsync(HttpRequest request, Completion onDone);
  // Starts `request` and returns at once, handing the body to `onChunk` as stream() does; `onDone`
  // receives the response without its body, after the last chunk.
  virtual void streamAsync(HttpRequest request, OnHeaders onHeaders, OnChunk onChunk, Completion onDone);
};

// The standard reason phrase of `status` (RFC 9110: "Not Found" for 404), or "" for a status
// without one.
std::string_view standardReasonPhrase(int status);

inline constexpr std::chrono::milliseconds kDefaultHttpTimeout = std::chrono::seconds(100);

// libcurl, a new easy handle per request (no connection reuse), http and https only, redirects
// followed, certificates verified. `timeout` bounds each request from start to last byte.
std::shared_ptr<HttpClient> makeCurlHttpClient(std::chrono::milliseconds timeout = kDefaultHttpTimeout);

// Raises Error(InvalidArgument) naming `url` unless it is an absolute http or https URL with a
// host, as the libcurl client parses it. Lets a caller refuse an unusable URL before it waits.
void checkHttpUrl(const std::string& url);

// A scripted client for tests: records every request and answers from a queue of replies, each a
// response or an error to raise. With an empty queue, the handler (when set) answers; otherwise
// the request fails with E_FAIL. Streaming hands the scripted body to the callbacks in chunks of
// at most chunkSize bytes.
class FakeHttpClient : public HttpClient {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  HttpResponse send(const HttpRequest& request) override;
  HttpResponse stream(const HttpRequest& request, const OnHeaders& onHeaders,
                      const OnChunk& onChunk) override;

  // Queues an answer with `status` and `body` (reason and headers as given).
  void reply(int status, std::string body, std::vector<HttpHeader> headers = {},
             std::string reason = "");
  void reply(HttpResponse response);
  // Queues a failure raised as Error(Failure, hresult, message), e.g. hr::WININET_E_TIMEOUT_.
  void fail(int32_t hresult, std::string message = "scripted network failure");
  void setHandler(Handler handler);
  void setChunkSize(size_t chunkSize);

  std::vector<HttpRequest> requests() const;
  size_t pendingReplies() const;

 private:
  HttpResponse answer(const HttpRequest& request);

  mutable std::mutex mutex_;
  std::deque<std::function<HttpResponse()>> replies_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  size_t chunkSize_ = 1024;
};

}  // namespace platform
