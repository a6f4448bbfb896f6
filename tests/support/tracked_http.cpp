/*
 * Wraps the libcurl client so that asynchronous exchanges hold a ticket of the scheduler until
 * their completion is done. Both asynchronous calls pass their completion through tracked() before
 * handing it to the inner client. The blocking calls go straight through without a ticket, as
 * their caller waits for them anyway.
 */
#include "support/tracked_http.h"

namespace platform::test {

namespace {

class TrackedHttpClient : public HttpClient {
 public:
  TrackedHttpClient(std::shared_ptr<ManualTimeScheduler> pool, std::chrono::milliseconds timeout)
      : pool_(pool), inner_(makeCurlHttpClient(pool, timeout)) {}

  HttpResponse send(const HttpRequest& request) override { return inner_->send(request); }
  HttpResponse stream(const HttpRequest& request, const OnHeaders& onHeaders, const OnChunk& onChunk) override {
    return inner_->stream(request, onHeaders, onChunk);
  }
  void sendAsync(HttpRequest request, Completion onDone) override {
    inner_->sendAsync(std::move(request), tracked(std::move(onDone)));
  }
  void streamAsync(HttpRequest request, OnHeaders onHeaders, OnChunk onChunk, Completion onDone) override {
    inner_->streamAsync(std::move(request), std::move(onHeaders), std::move(onChunk), tracked(std::move(onDone)));
  }

 private:
  // The ticket goes with the completion, after it has run (or when it is dropped).
  Completion tracked(Completion onDone) {
    // The ticket is taken while the arguments of the inner call are built, thus before the
    // exchange starts; otherwise the pool could look idle in between. Being captured, it lives as
    // long as this completion does, also when the completion is never called.
    return [ticket = pool_->hold(), onDone = std::move(onDone)](std::exception_ptr error, HttpResponse response) {
      onDone(std::move(error), std::move(response));
    };
  }

  const std::shared_ptr<ManualTimeScheduler> pool_;
  const std::shared_ptr<HttpClient> inner_;
};

}  // namespace

std::shared_ptr<HttpClient> makeTrackedCurlHttpClient(std::shared_ptr<ManualTimeScheduler> pool,
                                                      std::chrono::milliseconds timeout) {
  return std::make_shared<TrackedHttpClient>(std::move(pool), timeout);
}

}  // namespace platform::test
