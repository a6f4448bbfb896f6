// An app model that tests drive by hand.
// Test-only: built into tessera_platform_testing, never into libtessera.so.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "platform/app_model.h"
#include "platform/event.h"
#include "platform/log.h"

namespace platform {

// A double that tests set by hand: answers Allowed until setExtensionResult says otherwise, can
// make requests fail and revoke sessions, keeps every session it created, and has a main view
// whose dispatcher records the priority of every runAsync (setMainView(false) takes it away).
class FakeAppModel : public AppModel {
 public:
  class Session : public ExtendedExecutionSession {
   public:
    void setReason(ExtendedExecutionReason reason) override;
    ExtendedExecutionReason reason() const override;
    ExtendedExecutionResult requestExtension() override;
    Subscription subscribeRevoked(Event::Handler handler) override;
    void close() override;

    bool requested() const;
    bool closed() const;
    // Raises the revoked event on a new worker thread and waits for its handlers.
    void revoke();

   private:
    friend class FakeAppModel;
    explicit Session(FakeAppModel& owner) : owner_(owner) {}
    FakeAppModel& owner_;
    mutable std::mutex mutex_;
    ExtendedExecutionReason reason_ = ExtendedExecutionReason::Unspecified;
    bool requested_ = false;
    bool closed_ = false;
    Event revoked_;
  };

  explicit FakeAppModel(std::shared_ptr<Log> log);

  std::shared_ptr<ExtendedExecutionSession> createExtendedExecutionSession() override;
  std::shared_ptr<Dispatcher> mainViewDispatcher() override;

  void setExtensionResult(ExtendedExecutionResult result);
  // Requests raise Error(Failure, `message`) while set; an empty message lets them pass again.
  void setRequestFailure(std::string message);
  void setMainView(bool present);

  std::vector<std::shared_ptr<Session>> sessions() const;
  std::vector<DispatcherPriority> priorities() const;
  std::thread::id uiThreadId() const;
  // Waits until the UI thread has nothing queued or running.
  bool waitUiIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  class RecordingDispatcher;

  mutable std::mutex mutex_;
  ExtendedExecutionResult result_ = ExtendedExecutionResult::Allowed;
  std::string requestFailure_;
  bool mainView_ = true;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<DispatcherPriority> priorities_;
  std::shared_ptr<DispatcherThread> ui_;
  std::shared_ptr<RecordingDispatcher> dispatcher_;
};

}  // namespace platform
