// The boundary pieces of the modules whose factory takes a Communicator and the host's callback
// object (Offers, Points): the instance object, whose one operation is the module's Release, and
// the creation their factories run.
#pragma once

#include <memory>

#include "abi/com.h"
#include "adsystem/impl/abi_communicator.h"

namespace adsystem::impl {

// Derived names the runtime class (kRuntimeClassName, kNativeName) and implements the class
// interface's Release slot with release().
template <class Derived, class ClassInterface, class Module>
class ModuleObject : public tessera::abi::ComObject<Derived, ClassInterface> {
 public:
  explicit ModuleObject(std::shared_ptr<Module> core) : core_(std::move(core)) {}

 protected:
  HRESULT release() {
    return tessera::abi::guard([&] { core_->Release(); });
  }

 private:
  std::shared_ptr<Module> core_;
};

// A factory's CreateInstance: a new Module registered with the Communicator behind
// `communicator`, the host's `host` (may be null: no callbacks) adapted as HostListener, handed
// out as its Object.
template <class Object, class HostListener, class Module, class Host, class ClassInterface>
HRESULT createModule(ICommunicatorClass* communicator, Host* host, ClassInterface** result) {
  return tessera::abi::guardOut(result, [&] {
    auto core = communicatorFromAbi(communicator, "communicator");
    std::shared_ptr<HostListener> listener;
    if (host) listener = std::make_shared<HostListener>(host);
    auto module = Module::Create(platform::current(), std::move(core), std::move(listener));
    return tessera::abi::toAbi<ClassInterface>(Object::make(std::move(module)));
  });
}

}  // namespace adsystem::impl
