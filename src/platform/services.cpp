#include "platform/services.h"

#include "platform/errors.h"
#include "platform/process.h"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace platform {

namespace {

std::mutex bundleMutex;
std::shared_ptr<Services> bundle;
bool leaving = false;  // the library has stopped: no bundle is made again

std::shared_ptr<Services> makeLinuxServices() {
  auto services = std::make_shared<Services>();
  services->log = makeStderrLog();
  services->deployment = Deployment::fromEnvironment();
  services->settings =
      openSqliteSettingsOnFirstUse(services->deployment->localFolder() + "/settings.sqlite", services->log);
  services->clock = makeSystemClock();
  // Host delegates run on this pool and may block: it grows past its four threads while work
  // waits, up to the cap. Disk waits have their own few threads, so neither holds up the other.
  // A download posts each range's write and progress here, every hundred microseconds or so on a
  // fast network. A worker kept awake for the next item takes them a few per cent faster, but
  // spins on a core the whole time, so it is a host's choice and off by default.
  const uint64_t callbackCap = services->deployment->wholeNumber("callback_threads_max", 64, 4, 1024);
  const uint64_t awakeMicroseconds = services->deployment->wholeNumber("callback_awake_us", 0, 0, 10000);
  services->scheduler = makeThreadPoolScheduler(
      PoolOptions{.minThreads = 4,
                  .maxThreads = static_cast<unsigned>(callbackCap),
                  .awakeFor = std::chrono::microseconds(static_cast<int64_t>(awakeMicroseconds))},
      services->log);
  const uint64_t diskThreads = services->deployment->wholeNumber("disk_threads_max", 8, 1, 64);
  services->blocking = makeThreadPoolScheduler(
      PoolOptions{.minThreads = 0, .maxThreads = static_cast<unsigned>(diskThreads), .growAfter = {}}, services->log);
  const uint64_t ioThreads = services->deployment->wholeNumber("http_io_threads", 0, 0, 64);
  services->http = makeCurlHttpClient(services->scheduler, services->deployment->httpTimeout(),
                                      static_cast<unsigned>(ioThreads), services->log);
  services->network = makeLinuxNetworkStatus();
  services->device = makeLinuxDeviceInfo(services->deployment->packageName(),
                                         services->deployment->get("advertising_id", ""));
  services->storage = makeLinuxStorage(services->deployment->localFolder());
  services->appModel = makeLinuxAppModel(services->log);
  const auto toasts = toastHelper(services->deployment->get("toast_helper", ""));
  services->ui = makeLinuxUi({.applicationName = services->deployment->packageName(),
                              .localFolder = services->deployment->localFolder(),
                              .settings = services->settings,
                              .log = services->log,
                              .helper = toasts.path,
                              .helperMissing = toasts.whyMissing});
  services->social = makeLinuxSocialServices(*services->deployment, services->http, services->log);
  services->systemInfo = makeLinuxSystemInfo();
  return services;
}

// Stops the library's threads before the process (return from main, exit()) or dlclose tears
// down what they use: the network engine first, so no pool thread stays in a blocking wait, then
// the pool, then the UI thread and the network watcher. No host callback runs after that. Then
// the settings store closes (its WAL checkpointed, its marker removed): objects a host never
// released may keep the bundle's memory, never a descriptor or a thread. Made
// after the first bundle, so its destructor runs before the other statics of the library and
// before anything OpenSSL or libcurl would clean up.
struct ProcessShutdown {
  ~ProcessShutdown() {
    std::shared_ptr<Services> services;
    {
      std::lock_guard lock(bundleMutex);
      services = bundle;
      leaving = true;
    }
    // Sign-in windows first: their completions may still start exchanges, which the engine then ends.
    if (services && services->social && services->social->webAuth) services->social->webAuth->shutdown();
    stopHttpEngine();
    stopProgramOutput();  // the thread that logs what started programs print
    if (!services) return;
    if (services->scheduler) services->scheduler->shutdown();
    if (services->blocking) services->blocking->shutdown();  // waits for a file being made durable
    if (services->appModel) services->appModel->shutdown();  // the UI thread, where host callbacks run too
    // Objects a host never released may keep the bundle alive past this point, so its network
    // watcher is stopped here too rather than in its destructor.
    if (services->network) services->network->shutdown();
    // Last: until the threads above ended, their work could still read or write settings.
    if (services->settings) services->settings->close();
  }
};

}  // namespace

std::shared_ptr<SocialServices> makeLinuxSocialServices(const Deployment& deployment, std::shared_ptr<HttpClient> http,
                                                        std::shared_ptr<Log> log) {
  const std::string limit = deployment.get("web_auth_time_limit_seconds", "300");
  char* end = nullptr;
  const long seconds = std::strtol(limit.c_str(), &end, 10);
  if (limit.empty() || *end != '\0' || seconds < 1 || seconds > 86400)
    throw Deployment::malformed("setting web_auth_time_limit_seconds", " = \"" + limit + "\"",
                                "must be a whole number from 1 to 86400");
  auto secrets = makeUserKeyring(deployment.packageName(), log);
  auto social = std::make_shared<SocialServices>();
  social->webAuth = makeHelperWebAuthenticationBroker({.helperPath = deployment.get("web_auth_helper", ""),
                                                       .timeLimit = std::chrono::seconds(seconds),
                                                       .callbackUri = "tessera-app://" + deployment.packageName() + "/",
                                                       .log = log});
  social->facebook = makeGraphFacebookSession(
      {.http = http,
       .broker = social->webAuth,
       .secrets = secrets,
       .dialogUrl = deployment.get("facebook_dialog_url", "https://www.facebook.com/dialog/oauth"),
       .graphUrl = deployment.get("facebook_graph_url", "https://graph.facebook.com"),
       .redirectUri = deployment.get("facebook_redirect_uri", "https://www.facebook.com/connect/login_success.html")});
  social->twitter = makeOAuthTwitterClient(std::move(http), social->webAuth, makeSecretCredentialStore(secrets),
                                           deployment.get("twitter_api_url", "https://api.twitter.com"));
  return social;
}

std::shared_ptr<Services> current() {
  // A failed creation (a malformed deployment, say) raises here and is tried again next call.
  std::lock_guard lock(bundleMutex);
  // A call that comes in while the library unloads (from a host's static destructor, say) would
  // otherwise start threads that nothing stops.
  if (leaving) throw Error(ErrorKind::InvalidOperation, "the library is shutting down");
  if (!bundle) {
    bundle = makeLinuxServices();
    static ProcessShutdown shutdown;
  }
  return bundle;
}

void install(std::shared_ptr<Services> services) {
  std::shared_ptr<Services> previous;
  std::lock_guard lock(bundleMutex);
  previous = std::exchange(bundle, std::move(services));
  // `previous` may be the last reference; it goes after the lock does, since its pool's threads
  // might call current() while it stops.
}

}  // namespace platform
