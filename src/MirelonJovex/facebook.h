// Facebook: logs the player in to Facebook and out through the platform's Facebook session, and
// tells whether and as whom the player is logged in. LogIn and LogOut return at once and finish
// later (the session's completion thread); each finished LogIn adds one event for the host to poll
// with PopTask, LogOut none.
//
// The application id is the deployment setting "facebook_app_id" (docs/deployment.md).
//
// Thread rules: every call may come from any thread. Ownership: a running action holds the
// instance's state, so it finishes even after the host let go of the instance.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "MirelonJovex/event_queue.h"
#include "platform/services.h"

namespace MirelonJovex {

class Facebook {
 public:
  enum class Events : int32_t { Event_Logged_In = 1, Event_Logged_In_Failed = 2 };

  // Sets the session's application ids: "facebook_app_id", and the broker's callback URI.
  explicit Facebook(std::shared_ptr<platform::Services> services);

  std::string Getid() const;
  bool IsLoggedIn() const;
  void LogIn();
  void LogOut();
  int32_t PopTask();

 private:
  struct State {
    std::shared_ptr<platform::Services> services;
    std::shared_ptr<platform::FacebookSession> session;
    mutable std::mutex mutex;
    std::string fbId;
    EventQueue fbEvents;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace MirelonJovex
