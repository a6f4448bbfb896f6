/*
 * Runs one background task as a chain of callbacks: Start posts ExecuteTask to the scheduler,
 * which asks for the extension and then either hands over to TimedCompletion or posts the end at
 * once. Every step works on the shared State instead of the TaskJovex object. The kept session
 * changes hands only under the state's mutex, while closing it happens after the lock is released.
 * Failures on the way are caught and logged at the step where they occur.
 */
#include "GCS/task_jovex.h"

#include <chrono>
#include <string>
#include <utility>

#include "GCS/utils_jovex.h"
#include "platform/errors.h"

namespace GCS {

namespace {

void logFailure(const char* text, const std::exception_ptr& failure) { UtilsJovex::LogError(text + platform::exceptionText(failure)); }

}  // namespace

TaskJovex::TaskJovex(std::shared_ptr<platform::Services> services) { state_->services = std::move(services); }

void TaskJovex::Cancel() { state_->cancelled.store(true); }

bool TaskJovex::hasSession() const {
  std::lock_guard lock(state_->mutex);
  return state_->kept.session != nullptr;
}

void TaskJovex::Start(int32_t timeout) {
  try {
    state_->services->scheduler->post([state = state_, timeout] {
      // Looked at once, when the work item begins, so a Cancel between Start and this point still
      // stops the task.
      if (state->cancelled.load()) return;
      ExecuteTask(state, timeout);
    });
  } catch (...) {
    logFailure(kStartFailed, std::current_exception());
  }
}

void TaskJovex::ExecuteTask(const std::shared_ptr<State>& state, int32_t timeout) {
  try {
    auto session = state->services->appModel->createExtendedExecutionSession();
    session->setReason(platform::ExtendedExecutionReason::SavingData);
    // Weak: the kept session holds this handler, and the state holds the kept session.
    auto revoked = session->subscribeRevoked([weak = std::weak_ptr<State>(state), which = session.get()] {
      if (auto alive = weak.lock()) SessionRevoked(*alive, which);
    });
    if (session->requestExtension() == platform::ExtendedExecutionResult::Allowed) {
      // Declared outside the locked block so that the earlier session and its subscription are
      // destroyed after the mutex is free.
      Kept replaced;
      {
        std::lock_guard lock(state->mutex);
        replaced = std::exchange(state->kept, Kept{std::move(session), std::move(revoked)});
      }
      // `replaced` goes unclosed; leaving its revocation keeps it from closing the newer session.
      platform::Deferral deferral([state, timeout] { TimedCompletion(state, timeout); });
      // Nothing else would ever complete it, and the task would never end.
      deferral.complete();
      return;
    }
    // The refused session is neither kept nor closed.
    postEnd(state, [state](std::exception_ptr failure) {
      if (failure) return logFailure(kExecuteFailed, failure);
      // This task stored no session, so what is closed here can only be one that another task
      // kept.
      closeSession(*state);
    });
  } catch (...) {
    logFailure(kExecuteFailed, std::current_exception());
  }
}

void TaskJovex::TimedCompletion(const std::shared_ptr<State>& state, int32_t timeout) {
  if (timeout == -1) return;  // An endless wait.
  if (timeout < 0) {
    UtilsJovex::LogError(std::string(kExecuteFailed) + "the time-out " + std::to_string(timeout) +
                         " is neither -1 nor at least 0 milliseconds");
    return closeSession(*state);
  }
  // The end closes the session whatever happened, so that a failed end does not leave it open.
  state->services->scheduler->postAfter(std::chrono::milliseconds(timeout), [state] {
    try {
      postEnd(state, [state](std::exception_ptr failure) {
        if (failure) logFailure(kExecuteFailed, failure);
        closeSession(*state);
      });
    } catch (...) {
      // When postEnd raises, for instance without a main view dispatcher, its `done` cannot be
      // counted on to close the session, so it is closed here.
      logFailure(kExecuteFailed, std::current_exception());
      closeSession(*state);
    }
  });
}

void TaskJovex::postEnd(const std::shared_ptr<State>& state, platform::Dispatcher::Done done) {
  auto dispatcher = state->services->appModel->mainViewDispatcher();
  if (!dispatcher) throw platform::Error(platform::ErrorKind::InvalidOperation, "there is no main view dispatcher");
  dispatcher->runAsync(
      platform::DispatcherPriority::High,
      [state] {
        if (const auto end = state->onEnd.get()) end();
      },
      std::move(done));
}

void TaskJovex::closeSession(State& state) {
  Kept closing;
  {
    std::lock_guard lock(state.mutex);
    // Moving the pair out under the lock gives a session to one closer only; a second caller finds
    // it empty and does nothing.
    closing = std::exchange(state.kept, Kept{});
  }
  if (closing.session) closing.session->close();
}

void TaskJovex::SessionRevoked(State& state, const platform::ExtendedExecutionSession* revoked) {
  Kept closing;
  {
    std::lock_guard lock(state.mutex);
    // A late revocation of a session that has since been replaced or closed must not touch the
    // current one.
    if (state.kept.session.get() != revoked) return;
    closing = std::exchange(state.kept, Kept{});
  }
  closing.session->close();
}

}  // namespace GCS
