// The boundary objects of AdSystem: the factory serving IAdSystemStatic and the instance wrapper
// serving IAdSystemClass. Both forward to the core singleton.
#include <memory>
#include <mutex>

#include "abi/factory.h"
#include "adsystem/impl/abi_factories.h"
#include "adsystem/impl/ad_system.h"

namespace adsystem::impl {

namespace {

using tessera::abi::guard;
using tessera::abi::guardOut;

class AdSystemObject;

// The live boundary object of the singleton, so that every call that returns the singleton hands
// the host the same object. Guarded by peerLock, which is also held while a boundary object of
// AdSystem drops its last reference, so a lookup never revives one that is being destroyed.
std::mutex peerLock;
AdSystemObject* peer = nullptr;
// The core of a boundary object destroyed under peerLock, released after the lock: its last
// callbacks may hold host objects whose release calls back into the library.
std::shared_ptr<AdSystem> dyingCore;

class AdSystemObject final : public tessera::abi::ComObject<AdSystemObject, IAdSystemClass> {
 public:
  static constexpr const char* kRuntimeClassName = kAdSystemClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.AdSystem";

  explicit AdSystemObject(std::shared_ptr<AdSystem> core) : core_(std::move(core)) {}
  // Runs inside Release, with peerLock held.
  ~AdSystemObject() {
    if (peer == this) peer = nullptr;
    dyingCore = std::move(core_);
  }

  uint32_t Release() override {
    std::shared_ptr<AdSystem> last;  // goes after the lock
    uint32_t left = 0;
    {
      std::lock_guard lock(peerLock);
      left = ComObject::Release();
      last = std::move(dyingCore);
    }
    return left;
  }
  const std::shared_ptr<AdSystem>& core() const { return core_; }

  HRESULT ApplicationActivated() override { return guard([&] { core_->ApplicationActivated(); }); }
  HRESULT ApplicationClosing() override { return guard([&] { core_->ApplicationClosing(); }); }
  HRESULT ApplicationDeactivated() override { return guard([&] { core_->ApplicationDeactivated(); }); }
  HRESULT ApplicationLaunching() override { return guard([&] { core_->ApplicationLaunching(); }); }
  HRESULT ExecuteCallbacks(int32_t* result) override {
    return guardOut(result, [&] { return core_->ExecuteCallbacks(); });
  }
  HRESULT GetGDPRConsentStatus(EGDPRConsentStatus* result) override {
    return guardOut(result, [&] { return core_->GetGDPRConsentStatus(); });
  }
  HRESULT SetGDPRConsentStatus(EGDPRConsentStatus newConsentStatus) override {
    return guard([&] { core_->SetGDPRConsentStatus(newConsentStatus); });
  }
  HRESULT SetPlayerId(HSTRING Id) override {
    return guard([&] { core_->SetPlayerId(tessera::abi::textOf(Id)); });
  }

 private:
  std::shared_ptr<AdSystem> core_;
};

IAdSystemClass* toAbi(std::shared_ptr<AdSystem> core) {
  if (!core) return nullptr;
  std::lock_guard lock(peerLock);
  if (peer && peer->core() == core) {
    peer->AddRef();
    return peer;
  }
  peer = AdSystemObject::make(std::move(core)).detach();
  return peer;
}

class AdSystemFactory final : public tessera::abi::ActivationFactory<AdSystemFactory, IAdSystemStatic> {
 public:
  static constexpr const char* kRuntimeClassName = kAdSystemClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.AdSystem.factory";

  HRESULT CreateAdSystemInstance(int32_t callbacksCount, IAdSystemClass** result) override {
    return guardOut(result, [&] {
      return toAbi(AdSystem::CreateAdSystemInstance(callbacksCount, platform::current()));
    });
  }
  HRESULT GetAdSystemInstance(IAdSystemClass** result) override {
    return guardOut(result, [&] { return toAbi(AdSystem::GetAdSystemInstance()); });
  }
};

}  // namespace

IActivationFactory* makeAdSystemFactory() { return AdSystemFactory::make().detach(); }

}  // namespace adsystem::impl
