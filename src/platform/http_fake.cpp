/*
 * Answers HTTP requests from a queue of scripted outcomes instead of a network. Each request is
 * logged, then takes the oldest queued reply or failure; with the queue empty the handler answers
 * if one is set, and otherwise the call throws. Sending and streaming share that lookup and differ
 * in how the body is handed over. One mutex guards the queue, the log, the handler and the chunk
 * size.
 */
#include <algorithm>

#include "platform/errors.h"
#include "platform/http.h"

namespace platform {

void FakeHttpClient::reply(int status, std::string body, std::vector<HttpHeader> headers,
                           std::string reason) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  response.reason = std::move(reason);
  reply(std::move(response));
}

void FakeHttpClient::reply(HttpResponse response) {
  std::lock_guard lock(mutex_);
  replies_.push_back([response = std::move(response)] { return response; });
}

void FakeHttpClient::fail(int32_t hresult, std::string message) {
  std::lock_guard lock(mutex_);
  replies_.push_back([hresult, message = std::move(message)]() -> HttpResponse {
    throw Error(ErrorKind::Failure, hresult, message);
  });
}

void FakeHttpClient::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeHttpClient::setChunkSize(size_t chunkSize) {
  std::lock_guard lock(mutex_);
  // Zero is raised to 1, because the loop in stream() advances by this amount and would otherwise
  // never end.
  chunkSize_ = std::max<size_t>(chunkSize, 1);
}

std::vector<HttpRequest> FakeHttpClient::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t FakeHttpClient::pendingReplies() const {
  std::lock_guard lock(mutex_);
  return replies_.size();
}

HttpResponse FakeHttpClient::answer(const HttpRequest& request) {
  std::function<HttpResponse()> next;
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (!replies_.empty()) {
      next = std::move(replies_.front());
      replies_.pop_front();
    } else {
      // Copied rather than moved, so the handler stays in place for later requests.
      handler = handler_;
    }
  }
  // Answer outside the lock: a handler may itself look at requests().
  if (next) return next();
  if (handler) return handler(request);
  throw Error(ErrorKind::Failure, E_FAIL, "no scripted answer for " + request.url);
}

HttpResponse FakeHttpClient::send(const HttpRequest& request) {
  HttpResponse response = answer(request);
  if (request.method == HttpMethod::Head) response.body.clear();
  return response;
}

HttpResponse FakeHttpClient::stream(const HttpRequest& request, const OnHeaders& onHeaders,
                                    const OnChunk& onChunk) {
  HttpResponse response = answer(request);
  std::string body = std::move(response.body);
  response.body.clear();
  if (request.method == HttpMethod::Head) body.clear();
  if (onHeaders && !onHeaders(response)) {
    // Refused headers count as a stop only if body bytes were left undelivered.
    response.stopped = !body.empty();
    return response;
  }
  size_t chunkSize;
  {
    std::lock_guard lock(mutex_);
    chunkSize = chunkSize_;
  }
  // A 10-byte body with chunk size 4 arrives as 4, 4 and 2 bytes; an empty body makes no onChunk
  // call.
  for (size_t at = 0; at < body.size(); at += chunkSize) {
    if (!onChunk(std::string_view(body).substr(at, chunkSize))) {
      response.stopped = true;
      break;
    }
  }
  return response;
}

}  // namespace platform
