#include "GCS/utils_jovex.h"

#include <atomic>
#include <vector>

#include "GCS/logging_channel.h"

namespace GCS {

namespace {

std::atomic<bool> connected{true};

std::mutex channelMutex;
std::shared_ptr<LoggingChannel> loggingChannel;

// The instances' subscriptions, kept for the life of the process (never destroyed, so never
// unsubscribed, not even while static objects are torn down at exit).
void keepForever(platform::Subscription subscription) {
  static auto* mutex = new std::mutex;
  static auto* kept = new std::vector<platform::Subscription>;
  std::lock_guard lock(*mutex);
  kept->push_back(std::move(subscription));
}

}  // namespace

UtilsJovex::UtilsJovex(std::shared_ptr<platform::Services> services) : services_(std::move(services)) {
  // The handler holds the state, not this object, and the network status only weakly: the source
  // owns its handlers, so a strong reference would keep it alive through itself.
  std::weak_ptr<platform::NetworkStatus> network = services_->network;
  keepForever(services_->network->subscribeStatusChanged([state = state_, network] {
    if (auto source = network.lock()) OnNetworkStatusChange(*state, *source);
  }));
}

void UtilsJovex::Init() {
  auto channel = std::make_shared<LoggingChannel>(*services_->storage, kChannelName, kChannelId);
  {
    std::lock_guard lock(channelMutex);
    loggingChannel = channel;
  }
  channel->StartActivity(kInitActivity);
  OnNetworkStatusChange(*state_, *services_->network);
}

void UtilsJovex::LogError(std::string_view message) {
  std::shared_ptr<LoggingChannel> channel;
  {
    std::lock_guard lock(channelMutex);
    channel = loggingChannel;
  }
  if (channel) channel->LogMessage(message);
}

bool UtilsJovex::connectedToInternet() { return connected.load(); }

void UtilsJovex::setConnectedToInternet(bool value) { connected.store(value); }

bool UtilsJovex::evaluateConnection(platform::NetworkStatus& network) {
  const auto kindProfile = network.internetConnectionProfile();
  const auto levelProfile = network.internetConnectionProfile();
  using Level = platform::NetworkConnectivityLevel;
  const bool reaches = levelProfile && (levelProfile->connectivityLevel == Level::LocalAccess ||
                                        levelProfile->connectivityLevel == Level::ConstrainedInternetAccess ||
                                        levelProfile->connectivityLevel == Level::InternetAccess);
  const bool wlan = kindProfile && kindProfile->isWlanConnectionProfile;
  const bool wwan = kindProfile && kindProfile->isWwanConnectionProfile;
  return reaches || wlan || wwan;
}

void UtilsJovex::OnNetworkStatusChange(State& state, platform::NetworkStatus& network) {
  const bool value = evaluateConnection(network);
  connected.store(value);
  if (const auto delegate = state.onNetworkStatusChange.get()) delegate(value);
}

}  // namespace GCS
