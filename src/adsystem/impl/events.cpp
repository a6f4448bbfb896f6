/*
 * Passes the host's events on to the providers and ties each upload of stored counters to one
 * refresh pass. Create fills the provider slots and registers the module; the refresh operations
 * then arrive through PhonyEvents. BuildRefreshQuery puts a snapshot into the query and remembers
 * it with the pass's number, and Refresh or RefreshFailed with that number ends the upload. While
 * a snapshot is out, other passes send no events, so the same counts are not in two requests at
 * once.
 */
#include "adsystem/impl/events.h"

#include <utility>

#include "platform/errors.h"

namespace adsystem::impl {

using platform::JsonNode;

namespace {
// Slot numbers. They index kProviderNames, the flags in Create and eventsProviders_, so these must
// keep the same order.
constexpr int32_t kFlurry = 0;
constexpr int32_t kKarvelind = 1;
constexpr const char* kProviderNames[Events::PROVIDERS_COUNT] = {"Flurry", "Karvelind"};
}  // namespace

// The module's entry in the Communicator's table.
class Events::PhonyEvents final : public ModuleAdapter<Events> {
 public:
  using ModuleAdapter::ModuleAdapter;
};

Events::Events(std::shared_ptr<platform::Services> services, std::shared_ptr<Communicator> communicator,
               std::shared_ptr<Parameters> parameters)
    : services_(std::move(services)), parameters_(std::move(parameters)), communicator_(std::move(communicator)) {
  // -1 marks a provider that has no slot; provider() takes its index as it is, so only the two
  // entries set below may be passed to it.
  parameterIndex_.fill(-1);
  parameterIndex_[static_cast<size_t>(EProviders::FLURRY)] = kFlurry;
  parameterIndex_[static_cast<size_t>(EProviders::KARVELIND)] = kKarvelind;
}

std::shared_ptr<Events> Events::Create(std::shared_ptr<platform::Services> services,
                                       std::shared_ptr<Communicator> communicator,
                                       std::shared_ptr<Parameters> parameters) {
  if (!services || !communicator || !parameters)
    throw platform::Error(platform::ErrorKind::InvalidArgument, "Events needs a Communicator and Parameters");
  std::shared_ptr<Events> events(new Events(std::move(services), std::move(communicator), std::move(parameters)));
  events->phonyEvents_ = std::make_shared<PhonyEvents>(events);
  const EKey flags[PROVIDERS_COUNT] = {EKey::FLURRY_FLAGS, EKey::KARVELIND_FLAGS};
  for (int32_t slot = 0; slot < PROVIDERS_COUNT; ++slot)
    if (hasModuleFlag(*events->parameters_, flags[slot], EModule::EVENTS))
      events->eventsProviders_[slot] =
          findProvider<IEventsService>(kProviderNames[slot], events->parameters_, events->services_);
  // Last step: the providers are in place before a refresh pass can reach the module, and a
  // failure above leaves it unregistered.
  events->communicator_->SetModule(ECommunicatorModule::MODULE_EVENTS, registration(events, events->phonyEvents_.get()));
  return events;
}

Events::~Events() { releaseProviders(lock_, eventsProviders_); }

void Events::Release() {
  releaseProviders(lock_, eventsProviders_);
  communicator_->SetModule(ECommunicatorModule::MODULE_EVENTS, nullptr);
}

std::shared_ptr<IEventsService> Events::provider(int32_t slot) {
  // The copy made under the lock keeps the provider alive during the caller's call, even if
  // Release empties the slot meanwhile, and that call runs without the module lock.
  std::lock_guard lock(lock_);
  return eventsProviders_[slot];
}

void Events::SendEvent(int32_t ev, int32_t count) {
  if (auto karvelind = provider(parameterIndex_[static_cast<size_t>(EProviders::KARVELIND)]))
    karvelind->SendEvent(ev, count);
}

void Events::SendEvent(const platform::Text& ev) {
  if (auto flurry = provider(parameterIndex_[static_cast<size_t>(EProviders::FLURRY)])) flurry->SendEvent(ev);
}

void Events::SendEvent(const platform::Text& ev, const std::function<EventParameters()>& readParameters) {
  if (auto flurry = provider(parameterIndex_[static_cast<size_t>(EProviders::FLURRY)]))
    flurry->SendEvent(ev, readParameters());
}

void Events::SetStoreLocale(const platform::Text& locale) {
  if (auto karvelind = provider(parameterIndex_[static_cast<size_t>(EProviders::KARVELIND)]))
    karvelind->SetStoreLocale(locale);
}

void Events::BuildRefreshQuery(JsonNode& query, bool testMode, int64_t refreshCount) {
  std::array<std::shared_ptr<IEventsService>, PROVIDERS_COUNT> providers;
  {
    std::lock_guard lock(lock_);
    providers = eventsProviders_;
    auto karvelind = std::dynamic_pointer_cast<IKarvelindEventsHandler>(providers[kKarvelind]);
    // Idle means id 0 and no snapshot. With {"7": 3} sent in pass 5, pass 6 sends no events unless
    // pass 5 has been answered or has failed.
    if (karvelind && consumeRefreshId_ == 0 && !consumeEvents_) {
      auto snapshot = karvelind->GetEventsForKarvelind();
      if (snapshot && !snapshot->members().empty()) {
        query.set("events", *snapshot);
        if (auto locale = karvelind->GetStoreLocaleForKarvelind()) query.set("sc", JsonNode::text(std::move(*locale)));
        consumeEvents_ = std::move(snapshot);
        consumeRefreshId_ = refreshCount;
      }
    }
  }
  if (!testMode) return;
  // From here on only the local copies are used, so GetParameters runs outside the module lock.
  ensureProviders(query);
  for (int32_t slot = 0; slot < PROVIDERS_COUNT; ++slot)
    if (auto& provider = providers[slot])
      reportProviderParameters(query, kProviderNames[slot],
                               [&](JsonNode& container) { provider->GetParameters(container); });
}

void Events::Refresh(const JsonNode&, int64_t refreshCount) {
  std::lock_guard lock(lock_);
  // An answer to a pass that carried no events, or whose upload has already ended, changes
  // nothing.
  if (consumeRefreshId_ != refreshCount || !consumeEvents_) return;
  // Idle again before consuming, so that a failure to consume cannot hold up later uploads.
  const JsonNode acknowledged = *std::exchange(consumeEvents_, std::nullopt);
  consumeRefreshId_ = 0;
  if (auto karvelind = std::dynamic_pointer_cast<IKarvelindEventsHandler>(eventsProviders_[kKarvelind]))
    karvelind->ConsumeEventsForKarvelind(acknowledged);
}

void Events::RefreshFailed(int64_t refreshCount) {
  std::lock_guard lock(lock_);
  // The stored counters were not reduced, so dropping the snapshot is enough: the next upload
  // takes a new one that includes events counted since.
  if (consumeRefreshId_ != refreshCount) return;
  consumeRefreshId_ = 0;
  consumeEvents_.reset();
}

}  // namespace adsystem::impl
