/*
 * Keeps a slot for each of three ad providers and lets the filled ones add their parameters to the
 * refresh query. The constructor looks a provider up only when its flags in Parameters include the
 * ADVERTISERS module. BuildRefreshQuery works on a copy of the slots, while Release and the
 * destructor hand the slots and their lock to releaseProviders.
 */
#include "adsystem/impl/advertisers.h"

#include <utility>

namespace adsystem::impl {

using platform::JsonNode;

namespace {
struct Slot {
  EProviders provider;
  EKey flags;
  const char* lookupName;  // the provider class's name
  const char* reportName;  // its member under "providers"
};
// The row number is the slot: KARVELIND is row 1, so its service sits in advertisersProviders_[1]
// and parameterIndex_ maps it to 1. A provider without a row keeps -1.
constexpr Slot kSlots[Advertisers::Interface::PROVIDERS_COUNT] = {
    {EProviders::FLURRY, EKey::FLURRY_FLAGS, "Flurry", "Flurry"},
    {EProviders::KARVELIND, EKey::KARVELIND_FLAGS, "Karvelind", "Karvelind"},
    {EProviders::ADDUPLEX, EKey::ADDUPLEX_FLAGS, "Adduplex", "AdDuplex"},
};
}  // namespace

Advertisers::Interface::Interface(std::shared_ptr<platform::Services> services,
                                  std::shared_ptr<Communicator> communicator, std::shared_ptr<Parameters> parameters)
    : parameters_(std::move(parameters)), communicator_(std::move(communicator)) {
  parameterIndex_.fill(-1);
  for (int32_t slot = 0; slot < PROVIDERS_COUNT; ++slot) {
    parameterIndex_[static_cast<size_t>(kSlots[slot].provider)] = slot;
    if (hasModuleFlag(*parameters_, kSlots[slot].flags, EModule::ADVERTISERS))
      advertisersProviders_[slot] = findProvider<IAdvertisersService>(kSlots[slot].lookupName, parameters_, services);
  }
}

Advertisers::Interface::~Interface() { releaseProviders(lock_, advertisersProviders_); }

void Advertisers::Interface::Release() {
  releaseProviders(lock_, advertisersProviders_);
  communicator_->SetModule(ECommunicatorModule::MODULE_ADVERTISERS, nullptr);
}

void Advertisers::Interface::BuildRefreshQuery(JsonNode& query, bool, int64_t) {
  std::array<std::shared_ptr<IAdvertisersService>, PROVIDERS_COUNT> providers;
  {
    std::lock_guard lock(lock_);
    // Copying the pointers keeps the services alive and lets GetParameters run without the lock,
    // even if Release runs meanwhile.
    providers = advertisersProviders_;
  }
  ensureProviders(query);
  for (int32_t slot = 0; slot < PROVIDERS_COUNT; ++slot)
    if (auto& provider = providers[slot])
      reportProviderParameters(query, kSlots[slot].reportName,
                               [&](JsonNode& container) { provider->GetParameters(container); });
}

}  // namespace adsystem::impl
