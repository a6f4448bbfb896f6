/*
 * Passes the host's key and value settings on to a shared core Parameters object, with guard
 * producing the HRESULT, and lets other factories reach that same core object from the host's
 * interface pointer.
 */
#include "adsystem/impl/abi_parameters.h"

#include <string>

#include "abi/factory.h"
#include "adsystem/impl/abi_factories.h"

namespace adsystem::impl {

using tessera::abi::guard;

HRESULT ParametersObject::Set(EKey key, int32_t value) {
  return guard([&] { core_->Set(key, value); });
}

HRESULT ParametersObject::Set(EKey key, HSTRING value) {
  return guard([&] { core_->Set(key, tessera::abi::textOf(value)); });
}

// The pointer is returned by value, so the caller shares ownership and the core object can outlive
// the host's boundary object.
std::shared_ptr<Parameters> parametersFromAbi(IParametersClass* parameters, const char* argument) {
  return ParametersObject::requireFromAbi(parameters, argument)->core();
}

namespace {
class ParametersFactory final
    : public tessera::abi::ParameterlessFactory<ParametersFactory, ParametersObject, IParametersClass> {
 public:
  static constexpr const char* kRuntimeClassName = kParametersClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.Parameters.factory";
};
}  // namespace

IActivationFactory* makeParametersFactory() { return ParametersFactory::make().detach(); }

}  // namespace adsystem::impl
