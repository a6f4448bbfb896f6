#include "MirelonJovex/twitter.h"

#include <string>

namespace MirelonJovex {

namespace {

void logFailure(platform::Log& log, const char* step) {
  try {
    throw;
  } catch (const std::exception& e) {
    log.write(std::string("Twitter::FollowKarvelind ") + step + ": " + e.what());
  } catch (...) {
    log.write(std::string("Twitter::FollowKarvelind ") + step + " failed");
  }
}

}  // namespace

Twitter::Twitter(std::shared_ptr<platform::Services> services) { state_->services = std::move(services); }

void Twitter::FollowKarvelind() {
  state_->services->scheduler->post([state = state_] { follow(state); });
}

int32_t Twitter::PopTask() { return state_->twitterEvents.pop(); }

void Twitter::follow(const std::shared_ptr<State>& state) {
  const auto& services = *state->services;
  const auto& deployment = *services.deployment;
  auto& client = *services.social->twitter;
  auto failed = [&] { state->twitterEvents.push(static_cast<int32_t>(Events::Event_Failed)); };

  std::shared_ptr<platform::TwitterAuthorizer> authorizer;
  try {
    const platform::TwitterCredentials credentials{deployment.get("twitter_consumer_key", ""),
                                                   deployment.get("twitter_consumer_secret", "")};
    authorizer = client.createAuthorizer(credentials, /*compression=*/true,
                                         deployment.get("twitter_oauth_callback", kDefaultCallback));
  } catch (...) {
    return logFailure(*services.log, "creating the authorizer");
  }

  if (!authorizer->isAuthorized()) {
    try {
      authorizer->authorize();
    } catch (...) {
      logFailure(*services.log, "authorizing");
      return failed();
    }
  }

  std::shared_ptr<platform::TwitterContext> context;
  try {
    context = client.createContext(authorizer);
  } catch (...) {
    return logFailure(*services.log, "creating the context");
  }

  // Still unauthorized after authorizing: the player cancelled or denied the sign-in.
  if (!authorizer->isAuthorized()) return failed();
  try {
    context->followUser(deployment.get("twitter_screen_name", kDefaultScreenName), [state](bool succeeded) {
      state->twitterEvents.push(static_cast<int32_t>(succeeded ? Events::Event_Succeeded : Events::Event_Failed));
    });
  } catch (...) {
    logFailure(*services.log, "requesting the follow");
  }
}

}  // namespace MirelonJovex
