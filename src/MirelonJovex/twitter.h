// Twitter: FollowKarvelind signs the player in to Twitter (saved credentials first, else the
// sign-in window) and makes the player's account follow the maker's. It returns at once and
// finishes later; its end adds exactly one event for the host to poll with PopTask. Without a
// consumer key or secret, Event_Failed is added at once and nothing is sent.
//
// The consumer key and secret, the OAuth callback page and the account to follow are deployment
// settings ("twitter_consumer_key", "twitter_consumer_secret", "twitter_oauth_callback",
// "twitter_screen_name"; docs/deployment.md).
//
// Thread rules: every call may come from any thread. Ownership: a running follow holds the event
// list, so it finishes even after the host let go of the instance.
#pragma once

#include <cstdint>
#include <memory>

#include "MirelonJovex/event_queue.h"
#include "platform/services.h"

namespace MirelonJovex {

class Twitter {
 public:
  enum class Events : int32_t { Event_Failed = 1, Event_Succeeded = 2 };

  static constexpr const char* kDefaultScreenName = "Karvelind";
  static constexpr const char* kDefaultCallback = "http://127.0.0.1:8080/oauth/callback";

  explicit Twitter(std::shared_ptr<platform::Services> services);

  void FollowKarvelind();
  int32_t PopTask();

 private:
  struct State {
    std::shared_ptr<platform::Services> services;
    EventQueue twitterEvents;
  };

  static void follow(const std::shared_ptr<State>& state);
  static void followWith(const std::shared_ptr<State>& state, const std::shared_ptr<platform::TwitterAuthorizer>& authorizer);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace MirelonJovex
