/*
 * Turns the session's log-in and log-out callbacks into a stored user id and a queue of events.
 * Both actions are posted to the scheduler, and their lambdas capture the shared state rather than
 * the Facebook object. The mutex guards only the id; the queue has its own lock.
 */
#include "MirelonJovex/facebook.h"

#include <vector>

namespace MirelonJovex {

namespace {

// Logs the exception being handled under `what`.
void logFailure(platform::Log& log, const char* what) {
  // The bare throw rethrows the exception in flight, so this may be called only from within a
  // catch block; elsewhere it would end the process.
  try {
    throw;
  } catch (const std::exception& e) {
    log.write(std::string(what) + " " + e.what());
  } catch (...) {
    log.write(std::string(what) + " failed");
  }
}

}  // namespace

Facebook::Facebook(std::shared_ptr<platform::Services> services) {
  state_->services = std::move(services);
  state_->session = state_->services->social->facebook;
  state_->session->setFBAppId(state_->services->deployment->get("facebook_app_id", ""));
  state_->session->setWinAppId(state_->services->social->webAuth->currentApplicationCallbackUri());
}

std::string Facebook::Getid() const {
  std::lock_guard lock(state_->mutex);
  return state_->fbId;
}

// Asks the session, not the stored id, so it can be true while Getid is still empty, for instance
// when the session was logged in before this instance existed.
bool Facebook::IsLoggedIn() const { return state_->session->loggedIn(); }

void Facebook::LogIn() {
  state_->services->scheduler->post([state = state_] {
    // Every log-in that ends adds exactly one event, whatever failed on the way.
    try {
      state->session->logInAsync({}, [state](std::exception_ptr error, bool succeeded) {
        // Failure is the starting value, so an error, an exception from userId or a plain refusal
        // all end as 2. A refusal without an error is not logged.
        auto event = Events::Event_Logged_In_Failed;
        try {
          if (error) std::rethrow_exception(error);
          if (succeeded) {
            // The id is fetched before the lock is taken, so no session call runs under the mutex.
            const std::string id = state->session->userId();
            std::lock_guard lock(state->mutex);
            state->fbId = id;
            event = Events::Event_Logged_In;
          }
        } catch (...) {
          logFailure(*state->services->log, "Facebook::LogIn");
        }
        // Pushed after the id is stored, so a host that pops 1 can read the new id straight away.
        state->fbEvents.push(static_cast<int32_t>(event));
      });
    } catch (...) {
      logFailure(*state->services->log, "Facebook::LogIn");
      state->fbEvents.push(static_cast<int32_t>(Events::Event_Logged_In_Failed));
    }
  });
}

void Facebook::LogOut() {
  state_->services->scheduler->post([state = state_] {
    try {
      state->session->logOutAsync([state](std::exception_ptr error) {
        if (!error) {
          std::lock_guard lock(state->mutex);
          state->fbId.clear();
          return;
        }
        // The player stays as they were; the host hears nothing.
        try {
          std::rethrow_exception(error);
        } catch (...) {
          logFailure(*state->services->log, "Facebook::LogOut");
        }
      });
    } catch (...) {
      logFailure(*state->services->log, "Facebook::LogOut");
    }
  });
}

int32_t Facebook::PopTask() { return state_->fbEvents.pop(); }

}  // namespace MirelonJovex
