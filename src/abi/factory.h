// Activation factories. A class's factory is a ComObject that implements IActivationFactory and,
// for classes with statics or constructor arguments, the class's static or factory interface.
#pragma once

#include "abi/com.h"

namespace tessera::abi {

// A factory whose ActivateInstance is refused (classes of the kinds "statics only" and "factory":
// their instances come from a static or from CreateInstance).
template <class Derived, class... Extra>
class ActivationFactory : public ComObject<Derived, IActivationFactory, Extra...> {
 public:
  HRESULT ActivateInstance(IInspectable** instance) override {
    if (!instance) return E_POINTER;
    *instance = nullptr;
    return E_NOTIMPL;
  }
};

// A factory for a parameterless class: ActivateInstance makes a new Instance, handed out as its
// class interface ClassInterface.
template <class Derived, class Instance, class ClassInterface, class... Extra>
class ParameterlessFactory : public ComObject<Derived, IActivationFactory, Extra...> {
 public:
  HRESULT ActivateInstance(IInspectable** instance) override {
    return guardOut(instance, [] {
      return static_cast<IInspectable*>(tessera::abi::toAbi<ClassInterface>(Instance::make()));
    });
  }
};

}  // namespace tessera::abi
