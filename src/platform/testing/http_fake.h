// A scripted HTTP client for tests: records every request and answers from a queue of replies,
// each a response or an error to raise. With an empty queue, the handler (when set) answers;
// otherwise the request fails with E_FAIL. Streaming hands the scripted body to the callbacks in
// chunks of at most chunkSize bytes; maxBodyBytes is honoured as the real client does. Requests go
// through checkedHttpRequest first, as with the real client: a refused one fails with its error and
// is not recorded; requests() holds the checked form (the normalised URL).
//
// Thread rules: any thread. The asynchronous calls take their reply at the call (so the order of
// calls is the order of replies) and answer on a work item of the pool given at construction, so a
// ManualTimeScheduler's waitIdle covers them; without a pool, on one thread of the fake's own, in
// call order. The destructor waits for that thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http.h"

namespace platform {

class FakeHttpClient : public HttpClient {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit FakeHttpClient(std::shared_ptr<Scheduler> pool = nullptr);
  ~FakeHttpClient() override;

  HttpResponse send(const HttpRequest& request) override;
  HttpResponse stream(const HttpRequest& request, const OnHeaders& onHeaders,
                      const OnChunk& onChunk) override;
  void sendAsync(HttpRequest request, Completion onDone) override;
  void streamAsync(HttpRequest request, OnHeaders onHeaders, OnChunk onChunk, Completion onDone) override;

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
  using Answer = std::function<HttpResponse()>;
  // Records `request` and takes its reply (scripted, the handler's, or a failure).
  Answer take(const HttpRequest& request);
  HttpResponse finishSend(const HttpRequest& request, const Answer& answer) const;
  HttpResponse finishStream(const HttpRequest& request, const Answer& answer, const OnHeaders& onHeaders,
                            const OnChunk& onChunk) const;
  void runLater(std::function<void()> work);

  const std::shared_ptr<Scheduler> pool_;
  mutable std::mutex mutex_;
  std::deque<Answer> replies_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  size_t chunkSize_ = 1024;

  // The fake's own answering thread, started on first need when there is no pool.
  std::condition_variable wake_;
  std::deque<std::function<void()>> later_;
  bool closing_ = false;
  std::thread worker_;
};

}  // namespace platform
