#include "MirelonJovex/facebook.h"

#include <vector>

namespace MirelonJovex {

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

bool Facebook::IsLoggedIn() const { return state_->session->loggedIn(); }

void Facebook::LogIn() {
  state_->services->scheduler->post([state = state_] {
    // Every log-in that ends adds exactly one event, whatever failed on the way.
    auto event = Events::Event_Logged_In_Failed;
    try {
      if (state->session->logIn(std::vector<std::string>{})) {
        const std::string id = state->session->userId();
        std::lock_guard lock(state->mutex);
        state->fbId = id;
        event = Events::Event_Logged_In;
      }
    } catch (const std::exception& e) {
      state->services->log->write(std::string("Facebook::LogIn ") + e.what());
    } catch (...) {
      state->services->log->write("Facebook::LogIn failed");
    }
    state->fbEvents.push(static_cast<int32_t>(event));
  });
}

void Facebook::LogOut() {
  state_->services->scheduler->post([state = state_] {
    try {
      state->session->logOut();
      std::lock_guard lock(state->mutex);
      state->fbId.clear();
    } catch (const std::exception& e) {
      // The player stays as they were; the host hears nothing.
      state->services->log->write(std::string("Facebook::LogOut ") + e.what());
    }
  });
}

int32_t Facebook::PopTask() { return state_->fbEvents.pop(); }

}  // namespace MirelonJovex
