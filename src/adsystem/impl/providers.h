// The interfaces through which the ad system's modules use advertising providers, and the shared
// step by which modules report their providers' parameters under "providers" in test mode.
// Providers are found by name with Utils::GetProvider, which hands back an Object that the module
// converts to the interface it needs.
//
// Thread rules: a provider is shared by every module that asked for it and may be called from the
// host's threads and the refresh cycle's workers at once; each provider guards its own state.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "adsystem/impl/parameters.h"
#include "adsystem/impl/utils.h"
#include "platform/json.h"
#include "platform/services.h"
#include "platform/text.h"
#include "tessera/adsystem.h"

namespace adsystem::impl {

// The parameters of an event named by text.
using EventParameters = std::map<std::string, std::string>;

// An analytics provider of the events module.
class IEventsService {
 public:
  virtual ~IEventsService() = default;
  // The module no longer uses the provider.
  virtual void Release() = 0;
  virtual void SendEvent(const platform::Text& ev) = 0;
  virtual void SendEvent(const platform::Text& ev, const EventParameters& parameters) = 0;
  // Adds `count` to the counter of event `ev`.
  virtual void SendEvent(int32_t ev, int32_t count) = 0;
  virtual void SetStoreLocale(const platform::Text& locale) = 0;
  // Adds the provider's members to `container`, which it may replace with another object.
  virtual void GetParameters(platform::JsonNode& container) = 0;
};

// A provider of the advertisers adapter.
class IAdvertisersService {
 public:
  virtual ~IAdvertisersService() = default;
  virtual void Release() = 0;
  virtual void GetParameters(platform::JsonNode& container) = 0;
};

// What the maker's own provider offers the events module: the stored counters and locale.
class IKarvelindEventsHandler {
 public:
  virtual ~IKarvelindEventsHandler() = default;
  // The stored locale, or null when none is stored.
  virtual platform::Text GetStoreLocaleForKarvelind() = 0;
  // A fresh copy of the stored counters (event id in decimal -> count), or null when they cannot
  // be read.
  virtual std::optional<platform::JsonNode> GetEventsForKarvelind() = 0;
  // Takes the counts of `events`, as sent and acknowledged, off the stored counters.
  virtual void ConsumeEventsForKarvelind(const platform::JsonNode& events) = 0;
};

// The host's IVideo as the core sees it. Only video providers call it, directly.
class VideoListener {
 public:
  virtual ~VideoListener() = default;
  virtual void OnVideoLoad(EProviders provider) = 0;
  virtual void OnVideoOpen(EProviders provider) = 0;
  virtual void OnVideoClose(EProviders provider) = 0;
  virtual void OnVideoReward(EProviders provider, const platform::Text& currency, int32_t points) = 0;
};

// A rewarded-video provider of the video module.
class IVideoService {
 public:
  virtual ~IVideoService() = default;
  virtual void VideoLoad() = 0;
  virtual void VideoShow() = 0;
  virtual bool VideoAvailable() = 0;
  // `listener` may be null.
  virtual void VideoAddListener(std::shared_ptr<VideoListener> listener) = 0;
  virtual void VideoRemoveListener() = 0;
  virtual void GetParameters(platform::JsonNode& container) = 0;
};

class IBannersServiceListener {
 public:
  virtual ~IBannersServiceListener() = default;
  virtual void OnBannerOpen(EProviders provider) = 0;
  virtual void OnBannerClose(EProviders provider) = 0;
  virtual void OnBannerLoaded(EProviders provider) = 0;
  virtual void OnBannerLoadFailed(EProviders provider) = 0;
};

// A banner provider. Nothing in the ad system implements or calls one yet.
class IBannersService {
 public:
  virtual ~IBannersService() = default;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Release() = 0;
  virtual void SetBannerData(std::shared_ptr<IBannersServiceListener> listener) = 0;
  virtual void GetParameters(platform::JsonNode& container) = 0;
};

// The provider called `name` as the interface Service, or null when there is none or it lacks
// Service.
template <class Service>
std::shared_ptr<Service> findProvider(const char* name, const std::shared_ptr<Parameters>& parameters,
                                      const std::shared_ptr<platform::Services>& services) {
  return std::dynamic_pointer_cast<Service>(Utils::GetProvider(platform::Text(name), {parameters, services}));
}

// Whether the provider flags stored under `flagsKey` hold the bit of `module`.
inline bool hasModuleFlag(const Parameters& parameters, EKey flagsKey, EModule module) {
  return (parameters.Get<int32_t>(flagsKey) & static_cast<int32_t>(module)) != 0;
}

// Empties `slots` under `lock`, then releases every provider that was there, outside the lock.
template <class Service, size_t N>
void releaseProviders(std::mutex& lock, std::array<std::shared_ptr<Service>, N>& slots) {
  std::array<std::shared_ptr<Service>, N> released;
  {
    std::lock_guard guard(lock);
    released.swap(slots);
  }
  for (auto& provider : released)
    if (provider) provider->Release();
}

// The request's "providers" object, added empty when the request has none.
platform::JsonNode& ensureProviders(platform::JsonNode& query);

// Lets `getParameters` fill the member `name` of the request's "providers" (a new empty object
// when missing) and puts the result back there. Error(InvalidCast) when "providers" or that
// member is not an object.
void reportProviderParameters(platform::JsonNode& query, std::string_view name,
                              const std::function<void(platform::JsonNode&)>& getParameters);

}  // namespace adsystem::impl
