// Offers: the ad system's offers module. It turns the offer members of each accepted answer
// ("OfferUID", "OfferID", "OfferTime", "NextOfferID", "NextOfferTime", "OfferData") into timed-offer
// callbacks to the host, and at start-up replays the saved answer with both times reduced by the
// minutes that have passed since it was accepted. It adds nothing to the requests.
//
// Thread rules: Refresh and RefreshFromCache come from the Communicator's threads, possibly at
// once; each handles its answer under the module's lock. Callbacks run wherever AdSystem runs
// them. Release may come from the host's threads at any time.
// Ownership: created by Create() and owned through shared_ptr by the host's boundary object and by
// the Communicator's table until Release; it shares its Communicator and owns its adapter and the
// host's listener.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "adsystem/impl/communicator.h"
#include "adsystem/impl/module_adapter.h"

namespace adsystem::impl {

// The host's IOffers as the core sees it. Called inside posted callbacks; an exception goes to
// whoever drains them.
class OffersListener {
 public:
  virtual ~OffersListener() = default;
  virtual void OnOffersUpdate(int32_t id, int32_t type, int32_t timeLeft, const std::string& data) = 0;
  virtual void OnOffersUpdateNext(int32_t type, int32_t timeUntilStart) = 0;
  virtual void OnOffersExpired() = 0;
};

class Offers : public std::enable_shared_from_this<Offers> {
 public:
  // Registers the new module with `communicator` under MODULE_OFFERS. `listener` may be null (the
  // answers are still read, nothing reaches the host). Error(InvalidArgument) for a null
  // communicator.
  static std::shared_ptr<Offers> Create(std::shared_ptr<platform::Services> services,
                                        std::shared_ptr<Communicator> communicator,
                                        std::shared_ptr<OffersListener> listener);
  Offers(const Offers&) = delete;
  Offers& operator=(const Offers&) = delete;

  // Empties the module's slot; later answers no longer reach it. Callbacks already posted still run.
  void Release();

 private:
  using Interface = ModuleAdapter<Offers>;
  friend Interface;

  Offers(std::shared_ptr<platform::Services> services, std::shared_ptr<Communicator> communicator,
         std::shared_ptr<OffersListener> listener);

  void Start() {}
  void BuildRefreshQuery(platform::JsonNode&, bool, int64_t) {}
  void RefreshFromCache(const platform::JsonNode& json, int64_t savedTime, int64_t savedUptim);
  void Refresh(const platform::JsonNode& data, int64_t refreshCount);
  void RefreshFailed(int64_t) {}
  void SetLanguage(const platform::Text&) {}

  void postUpdate(int32_t id, int32_t type, int32_t timeLeft, const std::string& data);
  void postUpdateNext(int32_t type, int32_t timeUntilStart);
  void postExpired();

  const std::shared_ptr<platform::Services> services_;
  const std::shared_ptr<Communicator> communicator_;
  const std::shared_ptr<OffersListener> listener_;
  std::shared_ptr<Interface> inter_;

  std::mutex lock_;  // one answer at a time, from reading lastOfferType_ to its update
  int32_t lastOfferType_ = 0;  // the current offer's type as last reported; 0: none
};

}  // namespace adsystem::impl
