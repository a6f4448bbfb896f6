// Host delegates inside the library: a callable that holds the host's delegate object (AddRef'd
// while kept) and invokes it, raising the host's failure code when Invoke fails. Stored in the
// core's std::function properties, it lets a getter hand the very same object back.
#pragma once

#include <functional>

#include "activation/com.h"

namespace GCS {

template <class Delegate>
struct HostDelegate {
  tessera::abi::ComPtr<Delegate> object;
  const char* name;

  template <class... Args>
  void operator()(Args... args) const {
    tessera::abi::check(object->Invoke(args...), name);
  }
};

// The std::function for the property `name` that calls `value`; empty for null.
template <class Function, class Delegate>
Function wrapDelegate(Delegate* value, const char* name) {
  if (!value) return {};
  return HostDelegate<Delegate>{tessera::abi::ComPtr<Delegate>(value), name};
}

// A new reference to the host object behind `function` (null when unset).
template <class Delegate, class Function>
Delegate* unwrapDelegate(const Function& function) {
  const auto* held = function.template target<HostDelegate<Delegate>>();
  return held ? tessera::abi::toAbi<Delegate>(held->object) : nullptr;
}

// The one answer of every operation that is not available yet.
[[noreturn]] void notImplemented();

}  // namespace GCS
