// The boundary objects of Events and Advertisers: the Events factory serving IEventsFactory, the
// Events instance serving IEventsClass, and the parameterless Advertisers.
#include <memory>
#include <string>

#include "abi/factory.h"
#include "adsystem/impl/abi_communicator.h"
#include "adsystem/impl/abi_factories.h"
#include "adsystem/impl/abi_parameters.h"
#include "adsystem/impl/events.h"
#include "platform/errors.h"

namespace adsystem::impl {

namespace {

using tessera::abi::check;
using tessera::abi::guard;
using tessera::abi::guardOut;
using tessera::abi::HString;

// The pairs of a host's map; none for a null map. The map is read only through the interface it
// gives for IStringMapView (a host may pass another map), E_NOINTERFACE when it gives none; a
// failure the host returns fails the call.
EventParameters parametersOf(IStringMapView* given) {
  EventParameters pairs;
  if (!given) return pairs;
  void* asked = nullptr;
  // An answer that reports success but gives a null pointer counts as a refusal too.
  if (FAILED(given->QueryInterface(IStringMapView::IID, &asked)) || !asked)
    throw platform::Error(platform::ErrorKind::InvalidCast, "the event parameters are no IStringMapView");
  // QueryInterface has already added a reference for us, so it is adopted; the ComPtr constructor
  // would add a second one that nobody releases.
  auto map = tessera::abi::ComPtr<IStringMapView>::adopt(static_cast<IStringMapView*>(asked));
  uint32_t size = 0;
  check(map->get_Size(&size), "IStringMapView.get_Size");
  for (uint32_t i = 0; i < size; ++i) {
    HSTRING key = nullptr, value = nullptr;
    check(map->GetAt(i, &key, &value), "IStringMapView.GetAt");
    // Both handles now belong to us. They get their owners before textOf runs, so they are
    // released at the end of each turn even if a conversion throws.
    HString ownedKey(key), ownedValue(value);
    // A null key or value becomes an empty string, so a null key and a zero-length key share one
    // entry. A repeated key keeps the value read last.
    pairs[tessera::abi::textOf(key).value_or("")] = tessera::abi::textOf(value).value_or("");
  }
  return pairs;
}

class EventsObject final : public tessera::abi::ComObject<EventsObject, IEventsClass> {
 public:
  static constexpr const char* kRuntimeClassName = kEventsClass.narrow;
  // The id made from this name must be unique to the class: QueryInterface answers it with the
  // object's raw address, which fromAbi casts to EventsObject without another test. That is why
  // the factory's name differs.
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.Events";

  explicit EventsObject(std::shared_ptr<Events> core) : core_(std::move(core)) {}

  // Ends the core's work through its own Release; the reference count of this object is untouched.
  HRESULT ReleaseEvents() override { return guard([&] { core_->Release(); }); }
  HRESULT SendEvent(int32_t ev, int32_t count) override { return guard([&] { core_->SendEvent(ev, count); }); }
  HRESULT SendEvent(HSTRING ev) override { return guard([&] { core_->SendEvent(tessera::abi::textOf(ev)); }); }
  HRESULT SendEvent(HSTRING ev, IStringMapView* parameters) override {
    // The core receives a function that reads the map, not the pairs themselves. It captures the
    // host's pointer without adding a reference, so it may be called only while this SendEvent is
    // running. A failure while reading then also passes through guard to the host.
    return guard([&] { core_->SendEvent(tessera::abi::textOf(ev), [parameters] { return parametersOf(parameters); }); });
  }
  HRESULT SetStoreLocale(HSTRING locale) override {
    return guard([&] { core_->SetStoreLocale(tessera::abi::textOf(locale)); });
  }

 private:
  std::shared_ptr<Events> core_;
};

class EventsFactory final : public tessera::abi::ActivationFactory<EventsFactory, IEventsFactory> {
 public:
  static constexpr const char* kRuntimeClassName = kEventsClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.Events.factory";

  HRESULT CreateInstance(ICommunicatorClass* communicator, IParametersClass* parameters,
                         IEventsClass** result) override {
    return guardOut(result, [&] {
      // C++ leaves the order of the two conversions open, so when both arguments are bad, either
      // one may be the one reported. Nothing is written to the host's slot in that case.
      auto core = Events::Create(platform::current(), communicatorFromAbi(communicator, "communicator"),
                                 parametersFromAbi(parameters, "parameters"));
      return tessera::abi::toAbi<IEventsClass>(EventsObject::make(std::move(core)));
    });
  }
};

// Adds no methods of its own; what the host can call comes from ComObject, and GetRuntimeClassName
// reports the name given here.
class AdvertisersObject final : public tessera::abi::ComObject<AdvertisersObject, IAdvertisersClass> {
 public:
  static constexpr const char* kRuntimeClassName = kAdvertisersClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.Advertisers";
};

class AdvertisersFactory final
    : public tessera::abi::ParameterlessFactory<AdvertisersFactory, AdvertisersObject, IAdvertisersClass> {
 public:
  static constexpr const char* kRuntimeClassName = kAdvertisersClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.Advertisers.factory";
};

}  // namespace

// detach passes on the single reference that make created, and the activation entry adopts it
// without adding another.
IActivationFactory* makeEventsFactory() { return EventsFactory::make().detach(); }
IActivationFactory* makeAdvertisersFactory() { return AdvertisersFactory::make().detach(); }

}  // namespace adsystem::impl
