// A network status that tests set by hand.
// Test-only: built into tessera_platform_testing, never into libtessera.so.
#pragma once

#include <mutex>
#include <optional>
#include <thread>
#include "platform/event.h"
#include "platform/network.h"

namespace platform {

// A double that tests set by hand. It starts online (a wired profile with InternetAccess).
class FakeNetworkStatus : public NetworkStatus {
 public:
  std::optional<ConnectionProfile> internetConnectionProfile() override;
  Subscription subscribeStatusChanged(Event::Handler handler) override;

  void setProfile(std::optional<ConnectionProfile> profile);
  void setOffline() { setProfile(std::nullopt); }
  void setOnline(NetworkConnectivityLevel level = NetworkConnectivityLevel::InternetAccess,
                 bool wlan = false, bool wwan = false) {
    setProfile(ConnectionProfile{level, wlan, wwan});
  }

  // Raises the change event on a new worker thread and waits for the handlers to finish.
  void raiseStatusChanged();
  // The same without waiting; the returned thread is the worker (join it).
  std::thread raiseStatusChangedAsync();

 private:
  std::mutex mutex_;
  std::optional<ConnectionProfile> profile_ = ConnectionProfile{};
  Event changed_;
};

}  // namespace platform
