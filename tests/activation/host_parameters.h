// An ad system's Parameters filled as a host game fills them. No test framework here: the test
// hosts (exit_host.cpp, reload_host.cpp) use it too.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "tessera/adsystem.h"
#include "tessera/host.h"

namespace testhost {

// Sets each key of `params` to its text, every one even after a failure; the first failure, or
// S_OK.
inline HRESULT setParameters(const tessera::host::Library& lib, adsystem::impl::IParametersClass* params,
                             std::initializer_list<std::pair<adsystem::impl::EKey, std::u16string>> values) {
  HRESULT first = S_OK;
  for (const auto& [key, text] : values) {
    HSTRING s = lib.string(text);
    const HRESULT hr = params->Set(key, s);
    lib.deleteString(s);
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  return first;
}

}  // namespace testhost
