// The Communicator's session: construction with the base data, the module table, the life cycle,
// the network status and the queries. The transport and the refresh cycle have files of their own.
#include "adsystem/impl/communicator.h"

#include <string>
#include <utility>

#include "platform/crypto.h"
#include "platform/errors.h"

namespace adsystem::impl {

using platform::Error;
using platform::ErrorKind;
using platform::JsonNode;

// The Communicator's listener at the AdSystem singleton. It holds its owner weakly: the singleton
// may still reach it while the Communicator goes away on another thread.
class Communicator::PhonyCommunicator final : public IAdSystemNotification {
 public:
  // The lock pins the owner until the call returns, so it cannot be destroyed halfway through;
  // once the owner is gone the event does nothing.
  void ApplicationLaunching() override {
    if (auto owner = communicator.lock()) owner->ApplicationLaunching();
  }
  void ApplicationActivated() override {
    if (auto owner = communicator.lock()) owner->ApplicationActivated();
  }
  void ApplicationDeactivated() override {
    if (auto owner = communicator.lock()) owner->ApplicationDeactivated();
  }
  void ApplicationClosing() override {
    // Takes only this listener out of the singleton; the owner's flags, gate and modules stay as
    // they are.
    if (auto system = AdSystem::GetAdSystemInstance()) system->RemoveListener(this);
  }
  void OnPlayerIdSet(const platform::Text&) override {}
  void OnGDPRConsentStatusUpdated(EGDPRConsentStatus) override {}

  std::weak_ptr<Communicator> communicator;
};

namespace {

// A null text becomes a JSON null, not a missing member, so SetModule can later tell "no language
// set" to a module.
JsonNode textOrNull(const platform::Text& text) { return text ? JsonNode::text(*text) : JsonNode::null(); }

std::string versionText(const platform::PackageVersion& v) {
  // Version 1.2.3 with revision 4 gives "1.2.3 (4)".
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) + " (" +
         std::to_string(v.revision) + ")";
}

// "http://<host>/UDS/update_hd.php", the host being a deployment value.
std::string serverAddressFrom(const platform::Deployment& deployment) {
  const std::string host = deployment.host("ad_server_host", Communicator::kDefaultServerHost);
  return std::string(Communicator::SERVER_SCHEME) + "://" + host + Communicator::SERVER_PATH;
}

}  // namespace

std::shared_ptr<Communicator> Communicator::Create(std::shared_ptr<platform::Services> services,
                                                   std::shared_ptr<CommunicatorListener> listener,
                                                   std::shared_ptr<Parameters> parameters) {
  if (!services) throw Error(ErrorKind::NullPointer, "Communicator: no platform services");
  if (!parameters) throw Error(ErrorKind::InvalidArgument, "Communicator: no parameters");
  std::string address;
  try {
    address = serverAddressFrom(*services->deployment);
  } catch (const std::exception& e) {
    services->log->write(std::string("Communicator: ") + e.what());
    throw;
  }
  std::shared_ptr<Communicator> self(
      new Communicator(std::move(services), std::move(listener), std::move(parameters), std::move(address)));
  self->phonyCommunicator_->communicator = self;

  auto system = AdSystem::GetAdSystemInstance();
  if (!system)
    throw Error(ErrorKind::InvalidOperation, "Communicator: create the AdSystem singleton first");
  system->AddListener(self->phonyCommunicator_);

  // Without a network reading every pass counts as offline until a later reading succeeds.
  try {
    std::weak_ptr<Communicator> weak = self;
    self->networkStatusChangedEventHandler_ = self->services_->network->subscribeStatusChanged([weak] {
      if (auto owner = weak.lock()) owner->OnNetworkStatusChange();
    });
    self->OnNetworkStatusChange();
  } catch (const std::exception& e) {
    self->services_->log->write(std::string("Communicator: cannot follow the network status: ") + e.what());
  }

  self->post(&CommunicatorListener::OnCommunicatorDeviceIdLoaded);
  self->keepAlive_ = self;
  return self;
}

Communicator::Communicator(std::shared_ptr<platform::Services> services,
                           std::shared_ptr<CommunicatorListener> listener, std::shared_ptr<Parameters> parameters,
                           std::string serverAddress)
    : services_(std::move(services)),
      parameters_(std::move(parameters)),
      listener_(std::move(listener)),
      SERVER_ADDRESS_(std::move(serverAddress)),
      phonyCommunicator_(std::make_shared<PhonyCommunicator>()) {
  // The constructor's arguments have been moved from by now, so the body reads the members.
  sendData_.set("lang", textOrNull(parameters_->Get<platform::Text>(EKey::COMMUNICATOR_LANGUAGE)));
  sendData_.set("app", textOrNull(parameters_->Get<platform::Text>(EKey::COMMUNICATOR_APP_ID)));
  sendData_.set("v", JsonNode::integer(2));
  sendData_.set("cc", JsonNode::text("-"));
  sendData_.set("version", JsonNode::text(versionText(services_->deployment->packageVersion())));
  sendData_.set("did", JsonNode::text(services_->device->deviceId()));
  // Unlike "lang" and "app", a missing or empty advertising id leaves the member out altogether.
  if (auto idfa = services_->device->advertisingId(); idfa && !idfa->empty())
    sendData_.set("idfa", JsonNode::text(*idfa));
}

Communicator::~Communicator() = default;

void Communicator::post(void (CommunicatorListener::*operation)()) {
  // Captures the listener and not `this`, so a callback still waiting in the singleton neither
  // needs the Communicator nor prolongs its life.
  AdSystem::Post([listener = listener_, operation] {
    if (listener) (listener.get()->*operation)();
  });
}

void Communicator::Release() {
  // Let go after the lock: a module may go with its last reference. The caller still holds one.
  std::shared_ptr<Communicator> self;
  std::vector<std::shared_ptr<ICommunicatorModule>> owned;
  {
    std::lock_guard lock(modulesLock_);
    // Set under the lock SetModule takes, so a module registered later cannot become owned again
    // after the table has been emptied.
    released_ = true;
    self = std::move(keepAlive_);
    // Only the owning pointers are moved out; the weak ones stay, so forEachModule still reaches
    // modules that someone else holds.
    for (auto& slot : modules_) owned.push_back(std::move(slot.owned));
  }
  auto system = AdSystem::GetAdSystemInstance();
  if (!system) throw Error(ErrorKind::InvalidOperation, "Communicator.Release: the AdSystem singleton is gone");
  system->RemoveListener(phonyCommunicator_.get());
}

void Communicator::ApplicationLaunching() { ApplicationActivated(); }

void Communicator::ApplicationActivated() {
  bool startedAndStopped = false;
  std::vector<bool> held;
  {
    std::lock_guard lock(statesFlagsLock_);
    gateOpen_ = true;
    // Swapped out under the lock, so each held pass is resumed by exactly one activation, and
    // posted only after the lock is released.
    held.swap(heldPasses_);
    const int32_t flags = stateFlags_.load();
    // Start sets both bits, so the first activation after it schedules a pass: connected, started
    // and stopped is 1+4+8 = 13, which becomes 5. A second activation in a row finds 5 and adds
    // none, and one before Start only opens the gate.
    startedAndStopped = (flags & STATE_IS_STARTED) && (flags & STATE_IS_STOPPED);
    stateFlags_.store(flags & ~STATE_IS_STOPPED);
  }
  std::weak_ptr<Communicator> weak = weak_from_this();
  for (bool testMode : held) {
    // A held pass is still counted as a refresh task, so it is resumed here and not scheduled
    // anew.
    services_->scheduler->post([weak, testMode] {
      if (auto self = weak.lock()) self->resumeHeldPass(testMode);
    });
  }
  if (startedAndStopped) AddRefreshTask(0, true, false);
}

void Communicator::ApplicationDeactivated() {
  // RefreshSession tests the gate under the same lock, so a pass either sees it open or is in
  // heldPasses_ before the next activation collects them. Passes already beyond the gate carry on.
  std::lock_guard lock(statesFlagsLock_);
  gateOpen_ = false;
  stateFlags_.store(stateFlags_.load() | STATE_IS_STOPPED);
}

void Communicator::OnNetworkStatusChange() {
  try {
    const bool connected = services_->network->internetConnectionProfile().has_value();
    bool resume = false;
    {
      std::lock_guard lock(statesFlagsLock_);
      int32_t flags = stateFlags_.load();
      const bool changed = ((flags & STATE_CONNECTED_TO_INTERNET) != 0) != connected;
      flags = connected ? (flags | STATE_CONNECTED_TO_INTERNET) : (flags & ~STATE_CONNECTED_TO_INTERNET);
      // RefreshSession sets STATE_IS_CANCELED when a pass finds no network. On the return, started
      // and canceled (4+16 = 20) becomes 5 and one task is requested; a repeated "connected"
      // reading changes nothing.
      if (changed && connected) {
        resume = (flags & STATE_IS_CANCELED) != 0;
        flags &= ~STATE_IS_CANCELED;
      }
      stateFlags_.store(flags);
    }
    // Not recursive, since no pass makes this request: every counted task is another one, and the
    // request may be kept or refused if the chain is still alive.
    if (resume) AddRefreshTask(0, false, false);
  } catch (const std::exception& e) {
    services_->log->write(std::string("Communicator: reading the network status failed: ") + e.what());
  }
}

void Communicator::SetLanguage(const platform::Text& lang) {
  if (!lang) return;
  {
    std::lock_guard lock(sendDataLock_);
    const JsonNode* current = sendData_.find("lang");
    if (current && current->isText() && current->asText() == *lang) return;
    sendData_.set("lang", JsonNode::text(*lang));
  }
  // The strong capture keeps the Communicator until the modules have been told, even if the host
  // lets go meanwhile.
  services_->scheduler->post([self = shared_from_this(), lang] {
    self->forEachModule([&](ICommunicatorModule& module) { module.SetLanguage(lang); });
  });
}

void Communicator::SetModule(ECommunicatorModule id, std::shared_ptr<ICommunicatorModule> module) {
  const auto index = static_cast<int32_t>(id);
  if (index < 0 || index >= static_cast<int32_t>(modules_.size()))
    throw Error(ErrorKind::OutOfRange, "Communicator.SetModule: no module slot " + std::to_string(index));
  std::shared_ptr<ICommunicatorModule> previous;  // may hold a module's last reference: let go unlocked
  {
    std::lock_guard lock(modulesLock_);
    auto& slot = modules_[static_cast<size_t>(index)];
    // `module` is copied, not moved, because the weak slot and the SetLanguage call below still
    // need it.
    previous = std::exchange(slot.owned, released_ ? nullptr : module);
    slot.module = module;
  }
  if (!module) return;
  platform::Text lang;
  {
    // Read only after the slot is filled: a language change that comes later finds the module in
    // the table, and an earlier one is seen here. The reverse order could miss a change; this one
    // can at worst tell the module twice.
    std::lock_guard lock(sendDataLock_);
    const JsonNode* current = sendData_.find("lang");
    if (!current) return;
    if (current->isText()) lang = current->asText();
  }
  module->SetLanguage(lang);
}

std::string Communicator::GetDeviceID() const {
  std::lock_guard lock(sendDataLock_);
  const JsonNode* did = sendData_.find("did");
  return did && did->isText() ? std::string(did->asText()) : std::string();
}

int64_t Communicator::GetServerTime() const {
  const int64_t stamp = currentStamp_.load();
  if (stamp == 0) return 0;
  // Ticks are milliseconds and the division drops the remainder: stamp 1000 with 2500 ticks gone
  // by gives 1002.
  return stamp + platform::ticksSince(stampUpdate_.load(), services_->clock->tickCount()) / 1000;
}

int64_t Communicator::GetTimeStamp() const { return currentStamp_.load(); }
bool Communicator::IsTestMode() const { return (stateFlags_.load() & STATE_IS_TEST_MODE) != 0; }
bool Communicator::IsConnectedToInternet() const { return (stateFlags_.load() & STATE_CONNECTED_TO_INTERNET) != 0; }
// Also true before Start if no deactivation has come, since the flag word begins at 0.
bool Communicator::HasFocus() const { return (stateFlags_.load() & STATE_IS_STOPPED) == 0; }

void Communicator::forEachModule(const std::function<void(ICommunicatorModule&)>& call) {
  for (size_t i = 0; i < modules_.size(); ++i) {
    std::shared_ptr<ICommunicatorModule> module;
    {
      std::lock_guard lock(modulesLock_);
      // The strong reference keeps the module alive during its call, and with the lock already
      // released the module may itself call SetModule. An exception from `call` ends the walk, so
      // callers that must reach the remaining modules catch inside it.
      module = modules_[i].module.lock();
    }
    if (module) call(*module);
  }
}

}  // namespace adsystem::impl
