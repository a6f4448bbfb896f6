// The boundary object of Parameters. Other classes' factories take a host-given IParametersClass
// and reach the core object with ParametersObject::fromAbi (null for a foreign object).
#pragma once

#include <memory>

#include "adsystem/impl/abi_factories.h"
#include "abi/com.h"
#include "adsystem/impl/parameters.h"

namespace adsystem::impl {

class ParametersObject final : public tessera::abi::ComObject<ParametersObject, IParametersClass> {
 public:
  static constexpr const char* kRuntimeClassName = kParametersClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.Parameters";

  HRESULT Set(EKey key, int32_t value) override;
  HRESULT Set(EKey key, HSTRING value) override;

  const std::shared_ptr<Parameters>& core() const { return core_; }

 private:
  std::shared_ptr<Parameters> core_ = std::make_shared<Parameters>();
};

// The core Parameters behind a host-given pointer; Error(InvalidArgument) when it is null or not
// one of ours.
std::shared_ptr<Parameters> parametersFromAbi(IParametersClass* parameters, const char* argument);

}  // namespace adsystem::impl
