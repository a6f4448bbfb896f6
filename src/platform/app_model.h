// The application model: extended-execution sessions (asking the platform for extra running time),
// the deferral object, and the dispatcher of the main view, which runs handlers on "the UI
// thread".
//
// Thread rules: every call may come from any thread. A dispatcher runs its handlers one at a time
// on its own thread; revocation handlers run on a platform worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/event.h"
#include "platform/log.h"

namespace platform {

enum class ExtendedExecutionReason : int32_t { Unspecified = 0, LocationTracking = 1, SavingData = 2 };

// Allowed is the only answer that grants the extension.
enum class ExtendedExecutionResult : int32_t { Allowed = 0, Denied = 1 };

enum class DispatcherPriority : int32_t { Idle = -2, Low = -1, Normal = 0, High = 1 };

// One request for extra running time. Created unrequested; close() ends the extension (once; later
// calls do nothing). Dropping the last reference does not close it.
class ExtendedExecutionSession {
 public:
  virtual ~ExtendedExecutionSession() = default;

  virtual void setReason(ExtendedExecutionReason reason) = 0;
  virtual ExtendedExecutionReason reason() const = 0;

  // Asks the platform for the extension and waits for its answer. Raises when the request fails.
  virtual ExtendedExecutionResult requestExtension() = 0;

  // Calls `handler` on a worker thread when the platform takes a granted extension back, until
  // the Subscription goes (see event.h). The platform holds the session while it raises this, so
  // a handler may drop the last other reference.
  virtual Subscription subscribeRevoked(Event::Handler handler) = 0;

  virtual void close() = 0;
};

// A deferral: holds a completion handler that complete() runs, once, on the completing thread.
// Neither dropping nor a second complete() runs it again.
class Deferral {
 public:
  explicit Deferral(std::function<void()> completionHandler) : handler_(std::move(completionHandler)) {}

  void complete() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      handler = std::exchange(handler_, nullptr);
    }
    if (handler) handler();
  }

 private:
  std::mutex mutex_;
  std::function<void()> handler_;
};

// Runs handlers for the UI thread, higher priorities first and in posting order within one (on
// Linux on the library's dispatcher thread, see makeLinuxAppModel).
class Dispatcher {
 public:
  // What runAsync reports once the handler has run: null, or what the handler raised.
  using Done = std::function<void(std::exception_ptr failure)>;

  virtual ~Dispatcher() = default;

  // Queues `handler`; when it has run, `done` (when given) runs right after it on the UI thread
  // with its outcome. Handlers still queued when the dispatcher goes are dropped with their `done`.
  virtual void runAsync(DispatcherPriority priority, std::function<void()> handler, Done done = nullptr) = 0;

  // Whether the calling thread is the UI thread.
  virtual bool hasThreadAccess() const = 0;
};

class AppModel {
 public:
  virtual ~AppModel() = default;

  virtual std::shared_ptr<ExtendedExecutionSession> createExtendedExecutionSession() = 0;

  // The dispatcher of the main view's window; null when there is no main view.
  virtual std::shared_ptr<Dispatcher> mainViewDispatcher() = 0;
  // Stops the UI thread for good, as a DispatcherThread's stop() does (process exit, dlclose). A
  // no-op for models without a thread of their own.
  virtual void shutdown() {}
};

// A dispatcher with a thread of its own and a priority queue. Failures of `done` go to `log`. The
// destructor drops what is queued and waits for the running handler (unless it runs on the UI
// thread itself, when the thread is left to finish on its own).
class DispatcherThread final : public Dispatcher {
 public:
  explicit DispatcherThread(std::shared_ptr<Log> log);
  ~DispatcherThread() override;

  void runAsync(DispatcherPriority priority, std::function<void()> handler, Done done = nullptr) override;
  bool hasThreadAccess() const override;

  // Drops what is queued, waits for the running handler and refuses later posts; the destructor
  // does the same. Idempotent.
  void stop();

  std::thread::id threadId() const;
  // Waits until nothing is queued or running, or until `timeout` passes; returns whether it was.
  bool waitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

// Linux: nothing suspends a process, so every extension is allowed at once and never revoked; the
// reason is kept and closing does nothing further. The UI thread, the one with thread access, is
// the host's own thread that first asked the library for a class (noteHostUiThread); no other
// thread has it, the library's own neither. The host runs no loop the library could post to, so
// runAsync runs its handlers on a DispatcherThread of the library's, one at a time in priority
// order, which the app model starts on first use and owns.
std::shared_ptr<AppModel> makeLinuxAppModel(std::shared_ptr<Log> log);

// Records the calling thread as the host's UI thread; only the first call counts. The activation
// entry calls it on the host's first request.
void noteHostUiThread();

}  // namespace platform
