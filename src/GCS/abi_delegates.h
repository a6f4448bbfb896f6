// Host delegates inside the library: a callable that holds the host's delegate object (AddRef'd
// while kept) and invokes it, raising the host's failure code when Invoke fails. Stored in the
// core's std::function properties, it lets a getter hand the very same object back. Texts reach
// Invoke as runtime strings that live until it returns.
#pragma once

#include <functional>
#include <string>

#include "abi/com.h"

namespace GCS {

namespace detail {

// A delegate argument as Invoke takes it: texts become runtime strings owned by the temporary.
template <class T>
T invokeArgument(T value) {
  return value;
}
struct TextArgument {
  tessera::abi::HString string;
  operator HSTRING() const { return string.get(); }
};
inline TextArgument invokeArgument(const std::string& text) { return {tessera::abi::HString(platform::Text(text))}; }

}  // namespace detail

template <class Delegate>
struct HostDelegate {
  tessera::abi::ComPtr<Delegate> object;
  const char* name;

  template <class... Args>
  void operator()(const Args&... args) const {
    tessera::abi::check(object->Invoke(detail::invokeArgument(args)...), name);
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

}  // namespace GCS
