#include "platform/testing/http_fake.h"

#include <algorithm>

#include "platform/errors.h"
#include "platform/scheduler.h"

namespace platform {

namespace {

Error tooLarge(const HttpRequest& request) {
  return Error(ErrorKind::Failure, E_FAIL,
               "the answer from " + request.url + " is larger than the " + std::to_string(request.maxBodyBytes) +
                   " bytes allowed");
}

}  // namespace

FakeHttpClient::FakeHttpClient(std::shared_ptr<Scheduler> pool) : pool_(std::move(pool)) {}

FakeHttpClient::~FakeHttpClient() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the worker cannot miss it between testing its condition and
    // going to sleep.
    closing_ = true;
  }
  wake_.notify_all();
  // The worker returns only once later_ is empty, so work already queued still runs and completes
  // before the join ends.
  if (worker_.joinable()) worker_.join();
}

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
  // The explicit return type is needed because a body that only throws would be deduced as void,
  // which does not fit Answer.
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
  // A size of 0 would keep finishStream's loop from advancing, so 1 is the least.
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

FakeHttpClient::Answer FakeHttpClient::take(const HttpRequest& unchecked) {
  // Refused as the real client refuses it: nothing is recorded, since nothing would be sent.
  HttpRequest request;
  try {
    request = checkedHttpRequest(unchecked);
  } catch (...) {
    return [error = std::current_exception()]() -> HttpResponse { std::rethrow_exception(error); };
  }
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  if (!replies_.empty()) {
    Answer next = std::move(replies_.front());
    replies_.pop_front();
    return next;
  }
  // The handler answers outside the lock: it may itself look at requests().
  if (handler_) return [handler = handler_, request] { return handler(request); };
  return [url = request.url]() -> HttpResponse {
    throw Error(ErrorKind::Failure, E_FAIL, "no scripted answer for " + url);
  };
}

HttpResponse FakeHttpClient::finishSend(const HttpRequest& request, const Answer& answer) const {
  HttpResponse response = answer();
  // The body is dropped before the size check, so a HEAD request cannot exceed the limit. A limit
  // of 0 means none.
  if (request.method == HttpMethod::Head) response.body.clear();
  if (request.maxBodyBytes != 0 && response.body.size() > request.maxBodyBytes) throw tooLarge(request);
  return response;
}

HttpResponse FakeHttpClient::finishStream(const HttpRequest& request, const Answer& answer, const OnHeaders& onHeaders,
                                          const OnChunk& onChunk) const {
  HttpResponse response = answer();
  // The body is moved out so that onHeaders and the caller see a response with an empty body.
  std::string body = std::move(response.body);
  response.body.clear();
  if (request.method == HttpMethod::Head) body.clear();
  if (onHeaders && !onHeaders(response)) {
    // Refusing the headers counts as stopping only when there was a body left to deliver.
    response.stopped = !body.empty();
    return response;
  }
  size_t chunkSize;
  {
    std::lock_guard lock(mutex_);
    chunkSize = chunkSize_;
  }
  uint64_t delivered = 0;
  for (size_t at = 0; at < body.size(); at += chunkSize) {
    const std::string_view chunk = std::string_view(body).substr(at, chunkSize);
    delivered += chunk.size();
    // The limit is tested before the chunk is handed over. With 1024-byte chunks, a 2500-byte body
    // and a limit of 2000, onChunk gets the first 1024 bytes, then the total of 2048 raises the
    // error.
    if (request.maxBodyBytes != 0 && delivered > request.maxBodyBytes) throw tooLarge(request);
    if (!onChunk(chunk)) {
      response.stopped = true;
      break;
    }
  }
  return response;
}

HttpResponse FakeHttpClient::send(const HttpRequest& request) { return finishSend(request, take(request)); }

HttpResponse FakeHttpClient::stream(const HttpRequest& request, const OnHeaders& onHeaders,
                                    const OnChunk& onChunk) {
  return finishStream(request, take(request), onHeaders, onChunk);
}

void FakeHttpClient::sendAsync(HttpRequest request, Completion onDone) {
  Answer answer = take(request);
  runLater([this, request = std::move(request), answer = std::move(answer), onDone = std::move(onDone)] {
    HttpResponse response;
    std::exception_ptr error;
    try {
      response = finishSend(request, answer);
    } catch (...) {
      error = std::current_exception();
    }
    // Called outside the try block, so an exception from onDone itself cannot lead to a second
    // call.
    onDone(std::move(error), std::move(response));  // moved: released on the receiving side only
  });
}

void FakeHttpClient::streamAsync(HttpRequest request, OnHeaders onHeaders, OnChunk onChunk, Completion onDone) {
  Answer answer = take(request);
  runLater([this, request = std::move(request), answer = std::move(answer), onHeaders = std::move(onHeaders),
            onChunk = std::move(onChunk), onDone = std::move(onDone)] {
    HttpResponse response;
    std::exception_ptr error;
    try {
      // Exceptions thrown by onHeaders or onChunk also end up in `error` and reach onDone.
      response = finishStream(request, answer, onHeaders, onChunk);
    } catch (...) {
      error = std::current_exception();
    }
    onDone(std::move(error), std::move(response));  // moved: released on the receiving side only
  });
}

void FakeHttpClient::runLater(std::function<void()> work) {
  // Posted work uses this object and the destructor does not wait for the pool, so the client must
  // outlive that work.
  if (pool_) return pool_->post(std::move(work));
  std::lock_guard lock(mutex_);
  // Nothing is queued once closing has begun, which lets the worker drain the queue and end.
  if (closing_) return;
  later_.push_back(std::move(work));
  if (!worker_.joinable()) {
    worker_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      for (;;) {
        wake_.wait(lock, [this] { return closing_ || !later_.empty(); });
        if (later_.empty()) return;
        auto next = std::move(later_.front());
        later_.pop_front();
        // The work must run unlocked: finishStream locks mutex_ itself, and callbacks may make
        // further calls on the fake.
        lock.unlock();
        next();
        lock.lock();
      }
    });
  }
  wake_.notify_one();
}

}  // namespace platform
