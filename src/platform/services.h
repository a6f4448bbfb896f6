// The bundle of platform services a component receives. Core classes take a Services reference (or
// shared_ptr) in their constructor so tests can hand them doubles; the ABI layer hands them the
// process-wide bundle from current().
#pragma once

#include <memory>

#include "platform/app_model.h"
#include "platform/clock.h"
#include "platform/deployment.h"
#include "platform/device.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/network.h"
#include "platform/scheduler.h"
#include "platform/settings.h"
#include "platform/social.h"
#include "platform/storage.h"
#include "platform/ui.h"
#include "platform/system_info.h"

namespace platform {

struct Services {
  std::shared_ptr<Deployment> deployment;
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Scheduler> scheduler;  // host callbacks and the components' steps; elastic
  // Blocking file work (an fsync, a rename, a folder sync): never host code, never the network.
  // May be null in tests; work then runs on `scheduler`. See blockingPool().
  std::shared_ptr<Scheduler> blocking;
  std::shared_ptr<Log> log;
  std::shared_ptr<HttpClient> http;        // makeCurlHttpClient()
  std::shared_ptr<NetworkStatus> network;  // makeLinuxNetworkStatus()
  std::shared_ptr<DeviceInfo> device;      // makeLinuxDeviceInfo(packageName, "advertising_id")
  std::shared_ptr<Storage> storage;        // makeLinuxStorage(deployment->localFolder())
  std::shared_ptr<AppModel> appModel;      // makeLinuxAppModel(log)
  std::shared_ptr<Ui> ui;                  // makeLinuxUi(package name, local folder, settings, log, helper)
  std::shared_ptr<SocialServices> social;  // makeLinuxSocialServices(...)
  std::shared_ptr<SystemInfo> systemInfo;  // makeLinuxSystemInfo()
};

// The process-wide bundle, created with the Linux implementations on first use (thread-safe): the
// deployment from the environment, settings in <local_folder>/settings.sqlite (opened by their
// first use, which raises when they cannot be), the system clock, an elastic callback pool of 4
// threads growing up to "callback_threads_max", up to "disk_threads_max" threads for blocking file
// work, the stderr log. Raises when the deployment is malformed; the next call tries again.
std::shared_ptr<Services> current();

// Linux's social services: the sign-in window helper as the broker ("web_auth_helper",
// "web_auth_time_limit_seconds"), the Graph Facebook session ("facebook_dialog_url",
// "facebook_graph_url", "facebook_redirect_uri") and the OAuth Twitter client ("twitter_api_url"),
// their tokens in the user's keyring (or for the process only where none answers). Raises
// Error(InvalidArgument) for a malformed time limit.
std::shared_ptr<SocialServices> makeLinuxSocialServices(const Deployment& deployment, std::shared_ptr<HttpClient> http,
                                                        std::shared_ptr<Log> log);

// Where blocking file work goes: `services.blocking`, or the scheduler where a bundle has none.
inline Scheduler& blockingPool(const Services& services) {
  return services.blocking ? *services.blocking : *services.scheduler;
}

// Replaces the process-wide bundle (tests that drive the ABI in-process).
void install(std::shared_ptr<Services> services);

}  // namespace platform
