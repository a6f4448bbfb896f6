// The boundary objects of KarvelindOfferwall and KarvelindOfferwallAd, their factories and the
// adapter of the host's IKarvelindOfferwall.
#include <memory>

#include "abi/factory.h"
#include "adsystem/impl/abi_communicator.h"
#include "adsystem/impl/abi_factories.h"
#include "adsystem/impl/abi_parameters.h"
#include "adsystem/impl/karvelind_offerwall.h"

namespace adsystem::impl {

namespace {

using tessera::abi::check;
using tessera::abi::ComPtr;
using tessera::abi::guard;
using tessera::abi::guardOut;
using tessera::abi::makeHString;

// Read-only view of one ad for the host. The getters copy nothing in advance: each reads the
// shared core ad when called, and the text getters build a new HSTRING every time.
class KarvelindOfferwallAdObject final
    : public tessera::abi::ComObject<KarvelindOfferwallAdObject, IKarvelindOfferwallAdClass> {
 public:
  static constexpr const char* kRuntimeClassName = kKarvelindOfferwallAdClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.KarvelindOfferwallAd";

  // Gives the getters a default-constructed ad to read, so that core_ is set even when no
  // offerwall supplied one.
  KarvelindOfferwallAdObject() : core_(std::make_shared<const KarvelindOfferwallAd>()) {}
  // The ad must not be null, because the getters dereference core_ without a check; GetAdByIndex
  // tests for null before it comes here.
  explicit KarvelindOfferwallAdObject(std::shared_ptr<const KarvelindOfferwallAd> core) : core_(std::move(core)) {}

  // By the HSTRING convention the returned string belongs to the caller, who has to free it.
  HRESULT GetDescription(HSTRING* result) override {
    return guardOut(result, [&] { return makeHString(core_->GetDescription()); });
  }
  HRESULT GetLink(HSTRING* result) override {
    return guardOut(result, [&] { return makeHString(core_->GetLink()); });
  }
  HRESULT GetPath(HSTRING* result) override {
    return guardOut(result, [&] { return makeHString(core_->GetPath()); });
  }
  HRESULT GetTextureType(ETextureTypes* result) override {
    return guardOut(result, [&] { return core_->GetTextureType(); });
  }
  HRESULT GetTitle(HSTRING* result) override {
    return guardOut(result, [&] { return makeHString(core_->GetTitle()); });
  }

 private:
  // Shared and const: the host can keep this object after the offerwall has moved on, and the ad
  // it shows stays alive and unchanged through this pointer.
  std::shared_ptr<const KarvelindOfferwallAd> core_;
};

class KarvelindOfferwallObject final
    : public tessera::abi::ComObject<KarvelindOfferwallObject, IKarvelindOfferwallClass> {
 public:
  static constexpr const char* kRuntimeClassName = kKarvelindOfferwallClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.KarvelindOfferwall";

  explicit KarvelindOfferwallObject(std::shared_ptr<KarvelindOfferwall> core) : core_(std::move(core)) {}

  // Each call wraps the ad in a new boundary object, so asking twice for the same index gives two
  // objects. The lambda states its return type because its two return statements, nullptr and a
  // pointer, would otherwise deduce different types and not compile.
  HRESULT GetAdByIndex(int32_t index, IKarvelindOfferwallAdClass** result) override {
    return guardOut(result, [&]() -> IKarvelindOfferwallAdClass* {
      auto ad = core_->GetAdByIndex(index);
      // An index for which the core has no ad gives the host a null object instead of raising an
      // error, so the host must test the pointer.
      if (!ad) return nullptr;
      // detach gives up the smart pointer's reference without releasing it; that reference passes
      // to the host through result.
      return KarvelindOfferwallAdObject::make(std::move(ad)).detach();
    });
  }
  HRESULT GetAdCount(int32_t* result) override {
    return guardOut(result, [&] { return core_->GetAdCount(); });
  }
  HRESULT RefreshAdsList() override {
    return guard([&] { core_->RefreshAdsList(); });
  }
  // Forwards to the core's Release but leaves core_ set, so this object can still be called
  // afterwards and the core object is not destroyed under it.
  HRESULT ReleaseKarvelindOfferwall() override {
    return guard([&] { core_->Release(); });
  }

 private:
  std::shared_ptr<KarvelindOfferwall> core_;
};

// The host's IKarvelindOfferwall as the core's listener. A failure the host returns is raised
// inside the posted callback, so the ExecuteCallbacks that ran it hands the code back to the host.
class HostKarvelindOfferwallListener final : public KarvelindOfferwallListener {
 public:
  explicit HostKarvelindOfferwallListener(IKarvelindOfferwall* host) : host_(host) {}

  void OnKarvelindOfferwallLoaded(int32_t adCount) override {
    check(host_->OnKarvelindOfferwallLoaded(adCount), "IKarvelindOfferwall.OnKarvelindOfferwallLoaded");
  }
  void OnKarvelindOfferwallLoadFailed() override {
    check(host_->OnKarvelindOfferwallLoadFailed(), "IKarvelindOfferwall.OnKarvelindOfferwallLoadFailed");
  }

 private:
  // A counted reference, so the host's object cannot go away while the core still holds this
  // listener.
  ComPtr<IKarvelindOfferwall> host_;
};

class KarvelindOfferwallFactory final
    : public tessera::abi::ActivationFactory<KarvelindOfferwallFactory, IKarvelindOfferwallFactory> {
 public:
  static constexpr const char* kRuntimeClassName = kKarvelindOfferwallClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.KarvelindOfferwall.factory";

  // The communicator and the parameters are required, while iKarvelindOfferwall may be null, which
  // means an offerwall without callbacks. The two required pointers are resolved to their core
  // objects first, so a bad one raises its error before a listener or an offerwall is made.
  HRESULT CreateInstance(ICommunicatorClass* communicator, IKarvelindOfferwall* iKarvelindOfferwall,
                         IParametersClass* parameters, IKarvelindOfferwallClass** result) override {
    return guardOut(result, [&] {
      auto core = communicatorFromAbi(communicator, "communicator");
      auto params = parametersFromAbi(parameters, "parameters");
      std::shared_ptr<KarvelindOfferwallListener> listener;
      // Left null when the host gave no callback object; an adapter around a null pointer would
      // fail at its first call.
      if (iKarvelindOfferwall) listener = std::make_shared<HostKarvelindOfferwallListener>(iKarvelindOfferwall);
      // The locals are moved in because they are not needed again; the offerwall shares the core
      // Parameters with the host's own object, not a snapshot of it.
      auto offerwall = KarvelindOfferwall::Create(platform::current(), std::move(core), std::move(listener),
                                                  std::move(params));
      return tessera::abi::toAbi<IKarvelindOfferwallClass>(KarvelindOfferwallObject::make(std::move(offerwall)));
    });
  }
};

// Nothing is needed to build an ad object, so the base class supplies the whole creation and this
// class adds only the names.
class KarvelindOfferwallAdFactory final
    : public tessera::abi::ParameterlessFactory<KarvelindOfferwallAdFactory, KarvelindOfferwallAdObject,
                                                IKarvelindOfferwallAdClass> {
 public:
  static constexpr const char* kRuntimeClassName = kKarvelindOfferwallAdClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.KarvelindOfferwallAd.factory";
};

}  // namespace

IActivationFactory* makeKarvelindOfferwallFactory() { return KarvelindOfferwallFactory::make().detach(); }
IActivationFactory* makeKarvelindOfferwallAdFactory() { return KarvelindOfferwallAdFactory::make().detach(); }

}  // namespace adsystem::impl
