// The boundary objects of Offers: the factory serving IOffersFactory, the instance serving
// IOffersClass, and the host's IOffers adapted as the core's listener.
#include <memory>
#include <string>

#include "abi/factory.h"
#include "adsystem/impl/abi_factories.h"
#include "adsystem/impl/abi_module.h"
#include "adsystem/impl/offers.h"

namespace adsystem::impl {

namespace {

using tessera::abi::check;
using tessera::abi::ComPtr;

// A failure the host returns is raised inside the posted callback, so the ExecuteCallbacks that
// ran it hands the code back to the host.
class HostOffersListener final : public OffersListener {
 public:
  explicit HostOffersListener(IOffers* host) : host_(host) {}

  void OnOffersUpdate(int32_t id, int32_t type, int32_t timeLeft, const std::string& data) override {
    const tessera::abi::HString text{platform::Text(data)};
    check(host_->OnOffersUpdate(id, type, timeLeft, text.get()), "IOffers.OnOffersUpdate");
  }
  void OnOffersUpdateNext(int32_t type, int32_t timeUntilStart) override {
    check(host_->OnOffersUpdateNext(type, timeUntilStart), "IOffers.OnOffersUpdateNext");
  }
  void OnOffersExpired() override { check(host_->OnOffersExpired(), "IOffers.OnOffersExpired"); }

 private:
  ComPtr<IOffers> host_;
};

class OffersObject final : public ModuleObject<OffersObject, IOffersClass, Offers> {
 public:
  static constexpr const char* kRuntimeClassName = kOffersClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.Offers";
  using ModuleObject::ModuleObject;

  HRESULT ReleaseOffers() override { return release(); }
};

class OffersFactory final : public tessera::abi::ActivationFactory<OffersFactory, IOffersFactory> {
 public:
  static constexpr const char* kRuntimeClassName = kOffersClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.Offers.factory";

  HRESULT CreateInstance(ICommunicatorClass* communicator, IOffers* iOffers, IOffersClass** result) override {
    return createModule<OffersObject, HostOffersListener, Offers>(communicator, iOffers, result);
  }
};

}  // namespace

IActivationFactory* makeOffersFactory() { return OffersFactory::make().detach(); }

}  // namespace adsystem::impl
