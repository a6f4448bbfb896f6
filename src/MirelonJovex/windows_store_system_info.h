// WindowsStoreSystemInfo: the computer described in two strings the host reads at any time (the
// device string and the OS string), computed once per package version in the background and kept
// in local settings under the "WindowsStoreSystemInfo." keys, plus the device, Windows version,
// user-agent and processor-architecture queries behind them.
//
// The runtime class is static. An object pairs a set of statics with the platform services it
// works on, and copies share the statics: process() gives the process's statics on the current
// platform bundle, for the runtime class (and MirelonJovex.Utils); tests make fresh ones on doubles.
//
// Thread rules: every call may come from any thread. The ...Helper computations block on the
// platform's queries, so the runtime class runs them as work items (runInBackground). Each string
// is published whole under a lock, and the loaded flag only after both strings.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "platform/services.h"
#include "platform/text.h"
#include "tessera/mirelonjovex.h"

namespace MirelonJovex {

class WindowsStoreSystemInfo {
 public:
  static constexpr const char* ModelNameKey = platform::device_keys::kModelName;
  static constexpr const char* ManufacturerKey = platform::device_keys::kManufacturer;
  static constexpr const char* DisplayPrimaryCategoryKey = platform::device_keys::kDisplayPrimaryCategory;
  static constexpr const char* DeviceDriverKey = platform::device_keys::kDriver;
  static constexpr const char* DeviceDriverVersionKey = platform::device_keys::kDriverVersion;
  static constexpr const char* DeviceDriverProviderKey = platform::device_keys::kDriverProvider;
  static constexpr const char* RootContainer = platform::device_keys::kRootContainer;
  inline static const std::string RootContainerQuery = platform::containerFilter(RootContainer);
  static constexpr const char* s_cOSKey = "WindowsStoreSystemInfo.OS";
  static constexpr const char* s_cDeviceKey = "WindowsStoreSystemInfo.Device";
  static constexpr const char* s_cPackageVersion = "WindowsStoreSystemInfo.PackageVersion";

  // Fresh statics (nothing loaded) on `services`; uses its settings, scheduler, deployment and
  // systemInfo.
  explicit WindowsStoreSystemInfo(std::shared_ptr<platform::Services> services);

  // The statics of the process, on platform::current() (whose failure raises).
  static WindowsStoreSystemInfo process();

  // Loads the strings from local settings when they were stored for the current package version;
  // otherwise starts their computation as a work item and returns without waiting. A stored value
  // that is not text counts as not stored. Failures of the settings store or the deployment reach
  // the caller.
  void RunStringInitializer();
  // The device or OS string once loaded, else "".
  std::string GetDeviceInfoString() const;
  std::string GetOSInfoString() const;
  // The most recently started computation (an invalid future before the first one). It never
  // raises: its failures are dropped, and the next RunStringInitializer tries again.
  std::shared_future<void> stringInitializer() const;

  // The installed package's version as Major.Minor.Build.Revision, asked anew on every call.
  static std::string GetCurrentPackageVersion(const platform::Deployment& deployment);
  std::string GetCurrentPackageVersion() const;

  // One property of the root device container: its text, or null. Raises when the container has no
  // entry for it (E_BOUNDS), when it is neither text nor null (invalid cast), or when the query
  // fails.
  platform::Text GetDeviceManufacturerAsyncHelper() const;
  platform::Text GetDeviceModelAsyncHelper() const;
  platform::Text GetDeviceCategoryAsyncHelper() const;
  // The major.minor version most of the root container's "Microsoft" drivers carry (the earliest
  // version wins a tie); "" without any. Raises when the query fails, a driver property is not
  // text, or a counted version has fewer than two points.
  std::string GetWindowsVersionAsyncHelper() const;
  // "(Windows NT <version>; <architecture>)" and the same without brackets; "" on any failure.
  std::string GetSystemUserAgentAsyncHelper() const;
  std::string GetSystemUserAgentAsyncNoBracketsHelper() const;

  // The native processor architecture; UNKNOWN for a code that is no member and on any failure.
  ProcessorArchitecture GetProcessorArchitecture() const;
  // "ARM", "x64", or "" for every other architecture.
  static std::string FormatForUserAgent(ProcessorArchitecture architecture);

  // Runs `work(worker)` on the thread pool of this object's services, `worker` being this object
  // without its hold on the pool: work items must not own the pool they run on, or the last
  // reference could go on a pool thread, tearing the pool down from inside while the process exits.
  void runInBackground(std::function<void(const WindowsStoreSystemInfo& worker)> work) const;

 private:
  struct Statics {
    mutable std::mutex mutex;
    std::shared_future<void> s_cStringIniter;
    platform::Text s_strDeviceInfo;
    platform::Text s_strOSInfo;
    bool s_bStringsLoaded = false;
  };

  WindowsStoreSystemInfo(std::shared_ptr<platform::Services> services, std::shared_ptr<Statics> statics);

  // The initializer's work: the device string, the OS string, the flag, then the settings.
  void initializeStrings() const;
  void RewriteStringsToLocalSettings() const;
  platform::Text rootContainerProperty(const char* key) const;
  // The user agent's parts joined, or nullopt when computing them failed.
  std::optional<std::string> joinedUserAgent() const;

  std::shared_ptr<platform::SettingsStore> settings_;
  std::shared_ptr<platform::Deployment> deployment_;
  std::shared_ptr<platform::SystemInfo> systemInfo_;
  std::shared_ptr<platform::Scheduler> scheduler_;  // null in a worker
  std::shared_ptr<Statics> statics_;
};

}  // namespace MirelonJovex
