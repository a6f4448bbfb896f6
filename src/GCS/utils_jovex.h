// UtilsJovex: the utility class of the network and device services, and the two process-wide
// facilities the other classes lean on: the error log (LogError, written once Init has opened the
// channel) and the network status flag (connectedToInternet, true until the first evaluation).
//
// Each instance subscribes to the platform's network-status event when it is constructed and stays
// subscribed for the life of the process: the handler owns the instance's state (its delegate), so
// it never calls into anything destroyed, and keeps raising the delegate after the host let go, as
// the subscription is never removed.
//
// Thread rules: every call may come from any thread. The evaluation runs on the thread of Init or on
// the platform's worker thread, and invokes the delegate there; the flag's last writer wins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/network.h"
#include "platform/services.h"

namespace GCS {

class UtilsJovex {
 public:
  using NetworkStatusChanged = std::function<void(bool connected)>;

  static constexpr int32_t CHUNK_SIZE = 4095;
  static constexpr const char* kChannelName = "channel";
  static constexpr const char* kChannelId = "4bd2826e-54a1-4ba9-bf63-92b73ea1ac4a";
  static constexpr const char* kInitActivity = "INIT";

  explicit UtilsJovex(std::shared_ptr<platform::Services> services);

  NetworkStatusChanged onNetworkStatusChange() const;
  void setOnNetworkStatusChange(NetworkStatusChanged value);

  // Opens a new log channel (replacing the last one), starts its "INIT" activity and evaluates the
  // network status, raising the delegate on this thread. Failures, the delegate's included, reach
  // the caller; what was done before them stays done.
  void Init();

  // Writes `message` unchanged to the channel of the latest Init; dropped before any Init.
  static void LogError(std::string_view message);

  static bool connectedToInternet();
  // The host's value stays until the next evaluation.
  static void setConnectedToInternet(bool value);

  // Whether `network` counts as connected: its internet profile reaches at least local access, or
  // is a Wi-Fi or mobile profile whatever its level. Reads the profile twice, once per test.
  static bool evaluateConnection(platform::NetworkStatus& network);

 private:
  struct State {
    mutable std::mutex mutex;
    NetworkStatusChanged onNetworkStatusChange;
  };

  // Stores the evaluation, then raises the delegate when one is set.
  static void OnNetworkStatusChange(State& state, platform::NetworkStatus& network);

  std::shared_ptr<platform::Services> services_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace GCS
