// Karvelind: the maker's own provider. For the events module it keeps the event counters and the
// store locale in local settings ("AdSystem_Events", "AdSystem_Locale"); for the advertisers
// adapter and the test-mode report it gives the locale as "Store country". One instance is shared
// by every user: Initialize hands it out and counts the users, Release gives a use back.
//
// Thread rules: any thread. The class lock guards the instance and its count; the provider's own
// lock guards each read-modify-write of the stored counters (a module may hold its lock while it
// calls in, never the other way round).
// Ownership: the static slot and every user share the instance.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "adsystem/impl/parameters.h"
#include "adsystem/impl/providers.h"
#include "adsystem/impl/utils.h"
#include "platform/services.h"

namespace adsystem::impl {

class Karvelind final : public Object,
                        public IKarvelindEventsHandler,
                        public IEventsService,
                        public IAdvertisersService {
 public:
  static constexpr const char* kEventsKey = "AdSystem_Events";
  static constexpr const char* kLocaleKey = "AdSystem_Locale";

  // The shared provider, created with `parameters` and the settings of `services` by the first
  // call after the last user let it go; each call counts one more user. Error(InvalidArgument)
  // for null arguments, and nothing is counted.
  static std::shared_ptr<Karvelind> Initialize(std::shared_ptr<Parameters> parameters,
                                               std::shared_ptr<platform::Services> services);

  // Gives one use back; the last one empties the slot. A release by an instance that is no longer
  // the shared one changes nothing.
  void Release() override;
  void GetParameters(platform::JsonNode& container) override;

  // Text events are not counted by this provider.
  void SendEvent(const platform::Text& ev) override;
  void SendEvent(const platform::Text& ev, const EventParameters& parameters) override;
  // Adds `count` to the stored counter of `ev`; a sum beyond the 32-bit range stays at its limit.
  void SendEvent(int32_t ev, int32_t count) override;
  // A null locale is stored as the empty text.
  void SetStoreLocale(const platform::Text& locale) override;

  platform::Text GetStoreLocaleForKarvelind() override;
  // Null when the stored value is not text or its text is not a JSON object (one log line says
  // so); the stored value is left as it is.
  std::optional<platform::JsonNode> GetEventsForKarvelind() override;
  // A counter whose remainder is 0 is removed; one that moved while the snapshot was out keeps
  // the difference, negative ones included.
  void ConsumeEventsForKarvelind(const platform::JsonNode& events) override;

  const std::shared_ptr<Parameters>& parameters() const { return parameters_; }

 private:
  Karvelind(std::shared_ptr<Parameters> parameters, std::shared_ptr<platform::Services> services);

  void ReleaseBase();
  void GetParametersBase(platform::JsonNode& container);
  void storeEvents(const platform::JsonNode& counters);

  static std::mutex classLock_;
  static std::shared_ptr<Karvelind> instance_;
  static int32_t refCount_;

  const std::shared_ptr<Parameters> parameters_;
  const std::shared_ptr<platform::Services> services_;
  std::mutex eventsLock_;
};

}  // namespace adsystem::impl
