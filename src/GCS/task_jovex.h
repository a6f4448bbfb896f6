// TaskJovex: a timed background task under an extended-execution session for saving data. Start
// asks the platform for the extension on a pool thread. Allowed: the session is kept and a deferral
// runs the timed end (wait the time-out, then onEnd on the UI thread, then close the kept
// session). Refused: onEnd comes at once on the UI thread, then the session an earlier task kept
// is closed. Cancel stops every Start that has not begun running, for good. Failures go to
// UtilsJovex.LogError; the host gets none.
//
// Time-outs: -1 waits for ever (the session then ends only by revocation or a later task); other
// negative values are logged as a failure of the timed end, which closes the session without onEnd.
//
// Thread rules: every call may come from any thread; onEnd is read when the end runs, through the
// main view's dispatcher at high priority (on Linux the library's own dispatcher thread). Ownership: a task holds the instance's state until its end, so it ends
// even after the host let go of the instance.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "GCS/property.h"
#include "platform/services.h"

namespace GCS {

class TaskJovex {
 public:
  using TaskEnd = std::function<void()>;

  static constexpr const char* kStartFailed = "Unable to start background task: ";
  static constexpr const char* kExecuteFailed = "Unable to execute background task: ";

  explicit TaskJovex(std::shared_ptr<platform::Services> services);

  // Stops every later task of this instance from running; a running one is not affected.
  void Cancel();
  TaskEnd onEnd() const { return state_->onEnd.get(); }
  void setOnEnd(TaskEnd value) { state_->onEnd.set(std::move(value)); }
  // Schedules one task with `timeout` in milliseconds and returns at once.
  void Start(int32_t timeout);

  // Whether a session is kept (the last allowed one, until something closed it).
  bool hasSession() const;

 private:
  struct Kept {
    std::shared_ptr<platform::ExtendedExecutionSession> session;
    platform::Subscription revoked;
  };
  struct State {
    std::shared_ptr<platform::Services> services;
    std::atomic<bool> cancelled{false};  // never cleared
    mutable std::mutex mutex;  // guards `kept`
    Kept kept;
    Property<TaskEnd> onEnd;
  };

  static void ExecuteTask(const std::shared_ptr<State>& state, int32_t timeout);
  static void TimedCompletion(const std::shared_ptr<State>& state, int32_t timeout);
  // Posts the end to the UI thread; `done` follows it there. Raises when there is no main view.
  static void postEnd(const std::shared_ptr<State>& state, platform::Dispatcher::Done done);
  // Closes the kept session, if any, and forgets it.
  static void closeSession(State& state);
  static void SessionRevoked(State& state, const platform::ExtendedExecutionSession* revoked);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace GCS
