/*
 * Stores a connection profile and raises change events separately: setProfile() notifies nobody,
 * so a test sets the profile first and then raises the event.
 */
#include <thread>

#include "platform/testing/network_fake.h"

namespace platform {

std::optional<ConnectionProfile> FakeNetworkStatus::internetConnectionProfile() {
  std::lock_guard lock(mutex_);
  return profile_;
}

Subscription FakeNetworkStatus::subscribeStatusChanged(Event::Handler handler) {
  return changed_.subscribe(std::move(handler));
}

void FakeNetworkStatus::setProfile(std::optional<ConnectionProfile> profile) {
  std::lock_guard lock(mutex_);
  profile_ = profile;
}

void FakeNetworkStatus::raiseStatusChanged() { raiseStatusChangedAsync().join(); }

std::thread FakeNetworkStatus::raiseStatusChangedAsync() {
  // The thread uses this object, which must therefore outlive it.
  return std::thread([this] { changed_.raise(); });
}

}  // namespace platform
