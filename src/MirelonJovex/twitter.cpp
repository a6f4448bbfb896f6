/*
 * Makes the player's account follow one configured account and reports the outcome as a queued
 * event. FollowKarvelind checks the credentials and posts follow, which obtains an authorizer and
 * signs the player in if needed; followWith then creates the context and sends the request. The
 * shared state is captured by each callback, so the queue outlives the Twitter object while a step
 * is pending.
 */
#include "MirelonJovex/twitter.h"

#include <string>

namespace MirelonJovex {

namespace {

// Works on the exception being handled, so it must be called from a catch block. With the step
// "authorizing", a standard exception logs "Twitter::FollowKarvelind authorizing: " and its
// message.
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
  const auto& deployment = *state_->services->deployment;
  // Nothing can be signed without the application's credentials: the host hears it at once.
  if (deployment.get("twitter_consumer_key", "").empty() || deployment.get("twitter_consumer_secret", "").empty()) {
    state_->services->log->write("Twitter::FollowKarvelind: the consumer key or secret is not set");
    // The event is queued before the method returns, so a PopTask right after it can already find
    // the failure.
    return state_->twitterEvents.push(static_cast<int32_t>(Events::Event_Failed));
  }
  state_->services->scheduler->post([state = state_] { follow(state); });
}

int32_t Twitter::PopTask() { return state_->twitterEvents.pop(); }

// Every follow that ends adds exactly one event; a step that fails before the API's outcome is
// known ends in Event_Failed too.
void Twitter::follow(const std::shared_ptr<State>& state) {
  const auto& services = *state->services;
  const auto& deployment = *services.deployment;
  // Captures the state by value because the authorization callback copies this lambda and may run
  // after follow has returned. The lambda of the same name in followWith can capture by reference,
  // since it is called only before that function returns.
  auto failed = [state] { state->twitterEvents.push(static_cast<int32_t>(Events::Event_Failed)); };

  std::shared_ptr<platform::TwitterAuthorizer> authorizer;
  try {
    const platform::TwitterCredentials credentials{deployment.get("twitter_consumer_key", ""),
                                                   deployment.get("twitter_consumer_secret", "")};
    authorizer = services.social->twitter->createAuthorizer(credentials, /*compression=*/true,
                                                            deployment.get("twitter_oauth_callback", kDefaultCallback));
  } catch (...) {
    logFailure(*services.log, "creating the authorizer");
    return failed();
  }

  // An authorizer that is already authorized skips the sign-in and goes straight to the request,
  // on the same thread.
  if (authorizer->isAuthorized()) return followWith(state, authorizer);
  try {
    // The callback holds the authorizer as well as the state, since followWith needs both once the
    // sign-in has ended.
    authorizer->authorizeAsync([state, authorizer, failed](std::exception_ptr error) {
      if (!error) return followWith(state, authorizer);
      try {
        std::rethrow_exception(error);
      } catch (...) {
        logFailure(*state->services->log, "authorizing");
      }
      failed();
    });
  } catch (...) {
    logFailure(*services.log, "authorizing");
    failed();
  }
}

void Twitter::followWith(const std::shared_ptr<State>& state, const std::shared_ptr<platform::TwitterAuthorizer>& authorizer) {
  const auto& services = *state->services;
  auto failed = [&] { state->twitterEvents.push(static_cast<int32_t>(Events::Event_Failed)); };
  std::shared_ptr<platform::TwitterContext> context;
  try {
    context = services.social->twitter->createContext(authorizer);
  } catch (...) {
    logFailure(*services.log, "creating the context");
    return failed();
  }

  // Still unauthorized after authorizing: the player cancelled or denied the sign-in.
  if (!authorizer->isAuthorized()) return failed();
  try {
    context->followUser(services.deployment->get("twitter_screen_name", kDefaultScreenName), [state](bool succeeded) {
      // A follow that was sent but did not succeed gives the same event as a failed step, so the
      // host cannot tell them apart; only steps that threw or reported an error leave a log line.
      state->twitterEvents.push(static_cast<int32_t>(succeeded ? Events::Event_Succeeded : Events::Event_Failed));
    });
  } catch (...) {
    logFailure(*services.log, "requesting the follow");
    failed();
  }
}

}  // namespace MirelonJovex
