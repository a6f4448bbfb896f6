// Events: the events module. It counts the host's analytics events through the maker's provider
// (slot 1, "Karvelind"; events named by text go to slot 0, "Flurry", which no class provides, so
// they are dropped), uploads a snapshot of the stored counters with the store locale as "events"
// and "sc" in a refresh request, and takes the snapshot off the counters when the accepted answer
// to that very request arrives. A pass without a usable answer sends the counters again later.
// In test mode it reports its providers' parameters under "providers".
//
// Thread rules: the host's calls come from its threads; the module operations from the refresh
// cycle's workers, passes overlapping. The module lock guards the provider slots and the snapshot
// in flight; it is taken before the provider's own lock, never after it.
// Ownership: created by Create() and shared with the host's boundary object and the
// Communicator's table, which keeps it until its Release (or the Communicator's Release), so a
// host that lets go of it without Release still has its events uploaded.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "adsystem/impl/communicator.h"
#include "adsystem/impl/module_adapter.h"
#include "adsystem/impl/parameters.h"
#include "adsystem/impl/providers.h"
#include "platform/json.h"
#include "platform/services.h"

namespace adsystem::impl {

class Events : public std::enable_shared_from_this<Events> {
 public:
  static constexpr int32_t PROVIDERS_COUNT = 2;

  // Creates the providers whose flags hold EModule::EVENTS and registers as MODULE_EVENTS.
  // Error(InvalidArgument) for a null argument.
  static std::shared_ptr<Events> Create(std::shared_ptr<platform::Services> services,
                                        std::shared_ptr<Communicator> communicator,
                                        std::shared_ptr<Parameters> parameters);
  // Gives back the providers of a module that was never released (once its Communicator is).
  ~Events();
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // Releases both providers and leaves the Communicator's table; later calls do nothing.
  void Release();
  void SendEvent(int32_t ev, int32_t count);
  void SendEvent(const platform::Text& ev);
  // `readParameters` is called only when a provider takes text events (none in this system).
  void SendEvent(const platform::Text& ev, const std::function<EventParameters()>& readParameters);
  void SetStoreLocale(const platform::Text& locale);

 private:
  class PhonyEvents;
  template <class Module>
  friend class ModuleAdapter;

  Events(std::shared_ptr<platform::Services> services, std::shared_ptr<Communicator> communicator,
         std::shared_ptr<Parameters> parameters);

  // The module operations, through PhonyEvents.
  void Start() {}
  void BuildRefreshQuery(platform::JsonNode& query, bool testMode, int64_t refreshCount);
  void RefreshFromCache(const platform::JsonNode&, int64_t, int64_t) {}
  void Refresh(const platform::JsonNode& answer, int64_t refreshCount);
  void RefreshFailed(int64_t refreshCount);
  void SetLanguage(const platform::Text&) {}

  std::shared_ptr<IEventsService> provider(int32_t slot);

  // Provider to slot, by EProviders value.
  std::array<int32_t, Parameters::PROVIDERS_COUNT> parameterIndex_;
  const std::shared_ptr<platform::Services> services_;
  const std::shared_ptr<Parameters> parameters_;
  const std::shared_ptr<Communicator> communicator_;
  std::shared_ptr<PhonyEvents> phonyEvents_;

  std::mutex lock_;
  std::array<std::shared_ptr<IEventsService>, PROVIDERS_COUNT> eventsProviders_;
  int64_t consumeRefreshId_ = 0;
  std::optional<platform::JsonNode> consumeEvents_;
};

}  // namespace adsystem::impl
