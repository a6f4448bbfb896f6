/*
 * Describes the computer in a device string and an OS string, held in shared statics and mirrored
 * in local settings. RunStringInitializer comes first: it either loads the stored pair or posts
 * initializeStrings, which queries the platform, publishes the strings and then stores them. The
 * getters do not wait; they return "" until the loaded flag is set. The statics' mutex guards the
 * strings, flag and future, and is not held during platform queries or settings access.
 */
#include "MirelonJovex/windows_store_system_info.h"

#include <algorithm>
#include <vector>

#include "platform/errors.h"

namespace MirelonJovex {

namespace {

using platform::DeviceProperties;
using platform::DevicePropertyValue;
using platform::Error;
using platform::ErrorKind;

// The text held by a stored setting, or null when it is absent or of another type.
platform::Text storedText(const std::optional<platform::SettingValue>& value) {
  if (!value) return std::nullopt;
  // The pointer form of get_if yields null for another type, where std::get would throw.
  if (const auto* text = std::get_if<std::string>(&*value)) return *text;
  return std::nullopt;
}

// The value under `key`, or the default (null) when `dictionary` has none.
template <class Map, class Key>
typename Map::mapped_type GetValueOrDefault(const Map& dictionary, const Key& key) {
  auto it = dictionary.find(key);
  return it == dictionary.end() ? typename Map::mapped_type{} : it->second;
}

// A property value taken as text: null stays null; any other type raises.
platform::Text asText(const DevicePropertyValue& value, std::string_view key) {
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  throw Error(ErrorKind::InvalidCast, "device property " + std::string(key) + " is not text");
}

}  // namespace

WindowsStoreSystemInfo::WindowsStoreSystemInfo(std::shared_ptr<platform::Services> services)
    : WindowsStoreSystemInfo(std::move(services), std::make_shared<Statics>()) {}

WindowsStoreSystemInfo::WindowsStoreSystemInfo(std::shared_ptr<platform::Services> services,
                                               std::shared_ptr<Statics> statics)
    : settings_(services->settings),
      deployment_(services->deployment),
      systemInfo_(services->systemInfo),
      scheduler_(services->scheduler),
      statics_(std::move(statics)) {}

WindowsStoreSystemInfo WindowsStoreSystemInfo::process() {
  // Work items hold their own references, so the statics may go when the process exits.
  static const auto statics = std::make_shared<Statics>();
  // The services are fetched on each call while the statics persist, so strings loaded through one
  // object are seen by the next.
  return WindowsStoreSystemInfo(platform::current(), statics);
}

void WindowsStoreSystemInfo::RunStringInitializer() {
  auto& settings = *settings_;
  const platform::Text os = storedText(settings.get(s_cOSKey));
  const platform::Text device = storedText(settings.get(s_cDeviceKey));
  const platform::Text version = storedText(settings.get(s_cPackageVersion));
  // A value of another type is taken as missing: the computation rewrites all three keys, where
  // refusing it would fail every start (and every Utils) until someone removed the key.
  const bool stale = !version || *version != GetCurrentPackageVersion() || !os || !device;
  if (stale) {
    // The promise is shared because std::function needs a copyable callable and std::promise can
    // only be moved.
    auto done = std::make_shared<std::promise<void>>();
    {
      std::lock_guard lock(statics_->mutex);
      // Set before the work is posted, so stringInitializer already refers to this computation
      // when the call returns. The lock ends before posting, as the work takes the same
      // non-recursive mutex.
      statics_->s_cStringIniter = done->get_future().share();
    }
    runInBackground([done](const WindowsStoreSystemInfo& worker) {
      // initializeStrings lets no exception out, so set_value is reached and waiters are released
      // even after a failed computation.
      worker.initializeStrings();
      done->set_value();
    });
    // The statics keep what they had: strings loaded earlier in this process stay readable until
    // the new ones replace them.
    return;
  }
  std::lock_guard lock(statics_->mutex);
  statics_->s_strDeviceInfo = device;
  statics_->s_strOSInfo = os;
  statics_->s_bStringsLoaded = true;
}

void WindowsStoreSystemInfo::initializeStrings() const {
  try {
    std::string buffer;
    // The two blanks are written even when a part is null: "A", "B", "C" give "A B C", and without
    // the model "A  C" with two blanks.
    buffer += GetDeviceManufacturerAsyncHelper().value_or("");
    buffer += ' ';
    buffer += GetDeviceModelAsyncHelper().value_or("");
    buffer += ' ';
    buffer += GetDeviceCategoryAsyncHelper().value_or("");
    {
      std::lock_guard lock(statics_->mutex);
      statics_->s_strDeviceInfo = buffer;
    }
    std::string os = GetSystemUserAgentAsyncNoBracketsHelper();
    {
      std::lock_guard lock(statics_->mutex);
      statics_->s_strOSInfo = std::move(os);
      // Set under the same lock as the OS string and after the device string, so a reader that
      // sees the flag finds both.
      statics_->s_bStringsLoaded = true;
    }
    RewriteStringsToLocalSettings();
  } catch (...) {
    // Dropped: nothing was stored, so the next RunStringInitializer computes again.
  }
}

void WindowsStoreSystemInfo::RewriteStringsToLocalSettings() const {
  auto& settings = *settings_;
  // Clearing comes first, so an interrupted rewrite cannot leave old strings beside a matching
  // version. RunStringInitializer treats any one missing key as stale.
  settings.remove(s_cOSKey);
  settings.remove(s_cDeviceKey);
  settings.remove(s_cPackageVersion);
  // Copied out under the lock, so the settings store is not called while the mutex is held.
  platform::Text os, device;
  {
    std::lock_guard lock(statics_->mutex);
    os = statics_->s_strOSInfo;
    device = statics_->s_strDeviceInfo;
  }
  if (!os || !device) return;
  settings.set(s_cOSKey, *os);
  settings.set(s_cDeviceKey, *device);
  // Last, so a write that stops early leaves no version and the next start computes again.
  settings.set(s_cPackageVersion, GetCurrentPackageVersion());
}

std::string WindowsStoreSystemInfo::GetDeviceInfoString() const {
  std::lock_guard lock(statics_->mutex);
  return statics_->s_bStringsLoaded ? statics_->s_strDeviceInfo.value_or("") : std::string();
}

std::string WindowsStoreSystemInfo::GetOSInfoString() const {
  std::lock_guard lock(statics_->mutex);
  return statics_->s_bStringsLoaded ? statics_->s_strOSInfo.value_or("") : std::string();
}

std::shared_future<void> WindowsStoreSystemInfo::stringInitializer() const {
  std::lock_guard lock(statics_->mutex);
  return statics_->s_cStringIniter;
}

std::string WindowsStoreSystemInfo::GetCurrentPackageVersion(const platform::Deployment& deployment) {
  const platform::PackageVersion v = deployment.packageVersion();
  // The result is compared for equality only, so a move to a lower version also causes a
  // recomputation.
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) + "." +
         std::to_string(v.revision);
}

std::string WindowsStoreSystemInfo::GetCurrentPackageVersion() const {
  return GetCurrentPackageVersion(*deployment_);
}

platform::Text WindowsStoreSystemInfo::rootContainerProperty(const char* key) const {
  // A null property and a missing one differ: null returns null and merely leaves a gap in the
  // device string, while a missing entry raises and ends initializeStrings before anything is
  // published.
  const DeviceProperties properties = systemInfo_->containerProperties(RootContainer, {key});
  auto it = properties.find(key);
  if (it == properties.end())
    throw Error(ErrorKind::OutOfRange, "the root device container has no property " + std::string(key));
  return asText(it->second, key);
}

platform::Text WindowsStoreSystemInfo::GetDeviceManufacturerAsyncHelper() const {
  return rootContainerProperty(ManufacturerKey);
}

platform::Text WindowsStoreSystemInfo::GetDeviceModelAsyncHelper() const {
  return rootContainerProperty(ModelNameKey);
}

platform::Text WindowsStoreSystemInfo::GetDeviceCategoryAsyncHelper() const {
  return rootContainerProperty(DisplayPrimaryCategoryKey);
}

// Takes a vote among drivers, keyed by the first two version numbers. Versions 10.0.19041.1,
// 10.0.19041.2 and 6.3.9600.1 give "10.0" two votes and "6.3" one, so the result is "10.0".
std::string WindowsStoreSystemInfo::GetWindowsVersionAsyncHelper() const {
  const std::vector<DeviceProperties> devices =
      systemInfo_->findDevices(RootContainerQuery, {DeviceDriverVersionKey, DeviceDriverProviderKey});
  struct Group {
    std::string key;
    size_t count = 0;
  };
  std::vector<Group> groups;  // in the order their keys first occur
  for (const DeviceProperties& device : devices) {
    // A device without a provider or version yields null and is skipped below. Both are converted
    // before that test, so a version that is not text raises whoever the provider is.
    const platform::Text provider = asText(GetValueOrDefault(device, DeviceDriverProviderKey), DeviceDriverProviderKey);
    const platform::Text version = asText(GetValueOrDefault(device, DeviceDriverVersionKey), DeviceDriverVersionKey);
    if (provider != "Microsoft" || !version) continue;
    const size_t first = version->find('.');
    // Without the npos test, first + 1 would wrap to 0 and search from the start. In
    // "10.0.19041.1" the points are at 2 and 4, so the key is the first four characters.
    const size_t second = first == std::string::npos ? std::string::npos : version->find('.', first + 1);
    if (second == std::string::npos)
      throw Error(ErrorKind::Format, "driver version '" + *version + "' has fewer than two points");
    const std::string key = version->substr(0, second);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == key; });
    // insert returns an iterator to the new group, which stays usable although the vector may have
    // reallocated.
    if (it == groups.end()) it = groups.insert(groups.end(), Group{key});
    ++it->count;
  }
  const Group* best = nullptr;
  // The strict comparison keeps the earlier group on a tie. Pointers into `groups` hold because it
  // no longer grows.
  for (const Group& group : groups)
    if (!best || group.count > best->count) best = &group;
  return best ? best->key : std::string();
}

std::optional<std::string> WindowsStoreSystemInfo::joinedUserAgent() const {
  try {
    const std::vector<std::string> parts = {"Windows NT " + GetWindowsVersionAsyncHelper(),
                                            FormatForUserAgent(GetProcessorArchitecture())};
    std::string joined;
    for (const std::string& part : parts) {
      // Only the architecture can be empty here, as the first part has its fixed prefix. Version
      // 10.0 on AMD64 gives "Windows NT 10.0; x64"; an architecture without a name gives "Windows
      // NT 10.0".
      if (part.empty()) continue;
      if (!joined.empty()) joined += "; ";
      joined += part;
    }
    return joined;
  } catch (...) {
    return std::nullopt;
  }
}

std::string WindowsStoreSystemInfo::GetSystemUserAgentAsyncHelper() const {
  const auto joined = joinedUserAgent();
  // The optional tells failure apart from text, so a failure gives "" and not an empty pair of
  // brackets.
  return joined ? "(" + *joined + ")" : std::string();
}

std::string WindowsStoreSystemInfo::GetSystemUserAgentAsyncNoBracketsHelper() const {
  return joinedUserAgent().value_or("");
}

ProcessorArchitecture WindowsStoreSystemInfo::GetProcessorArchitecture() const {
  try {
    const uint16_t code = systemInfo_->nativeProcessorArchitecture();
    // A larger code is not cast and falls through to UNKNOWN, the same answer as when the query
    // throws.
    if (code <= static_cast<uint16_t>(ProcessorArchitecture::IA32_ON_WIN64))
      return static_cast<ProcessorArchitecture>(code);
  } catch (...) {
  }
  return ProcessorArchitecture::UNKNOWN;
}

std::string WindowsStoreSystemInfo::FormatForUserAgent(ProcessorArchitecture architecture) {
  switch (architecture) {
    case ProcessorArchitecture::ARM:
      return "ARM";
    case ProcessorArchitecture::AMD64:
      return "x64";
    default:
      return "";
  }
}

void WindowsStoreSystemInfo::runInBackground(std::function<void(const WindowsStoreSystemInfo&)> work) const {
  WindowsStoreSystemInfo worker = *this;
  // The worker keeps its own references to settings, deployment, system information and statics,
  // so it may outlive this object. Work must not call runInBackground on it, as its scheduler is
  // null.
  worker.scheduler_.reset();
  scheduler_->post([worker = std::move(worker), work = std::move(work)] { work(worker); });
}

}  // namespace MirelonJovex
