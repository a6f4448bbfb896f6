/*
 * Carries the host's calls to the core Communicator and the core's notifications back to the host.
 * The factory wraps the host's callback interface in a listener, creates the core with it and puts
 * a CommunicatorObject around the result. That object's methods forward to the core inside guard
 * or guardOut, so an exception reaches the host as an HRESULT. In the other direction,
 * communicatorFromAbi leads from a host pointer to the shared core.
 */
#include "adsystem/impl/abi_communicator.h"

#include <string>

#include "abi/factory.h"
#include "adsystem/impl/abi_factories.h"
#include "adsystem/impl/abi_parameters.h"

namespace adsystem::impl {

using tessera::abi::check;
using tessera::abi::ComPtr;
using tessera::abi::guard;
using tessera::abi::guardOut;

namespace {

// The host's ICommunicator as the core's listener. A failure the host returns is raised inside
// the posted callback, so the ExecuteCallbacks that ran it hands the code back to the host.
class HostCommunicatorListener final : public CommunicatorListener {
 public:
  // The ComPtr adds its own reference, so the host's object lives at least as long as this
  // listener, even if the host drops its pointer after CreateInstance.
  explicit HostCommunicatorListener(ICommunicator* host) : host_(host) {}

  void OnCommunicatorResponseReceived() override {
    check(host_->OnCommunicatorResponseReceived(), "ICommunicator.OnCommunicatorResponseReceived");
  }
  void OnCommunicatorResponseReceiveFailed() override {
    check(host_->OnCommunicatorResponseReceiveFailed(), "ICommunicator.OnCommunicatorResponseReceiveFailed");
  }
  void OnCommunicatorDeviceIdLoaded() override {
    check(host_->OnCommunicatorDeviceIdLoaded(), "ICommunicator.OnCommunicatorDeviceIdLoaded");
  }

 private:
  ComPtr<ICommunicator> host_;
};

class CommunicatorFactory final
    : public tessera::abi::ActivationFactory<CommunicatorFactory, ICommunicatorFactory> {
 public:
  static constexpr const char* kRuntimeClassName = kCommunicatorClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.Communicator.factory";

  HRESULT CreateInstance(ICommunicator* iCommunicator, IParametersClass* config,
                         ICommunicatorClass** result) override {
    return guardOut(result, [&] {
      auto parameters = parametersFromAbi(config, "config");
      // Stays null when the host passes no ICommunicator, and the core is then created without a
      // listener.
      std::shared_ptr<CommunicatorListener> listener;
      if (iCommunicator) listener = std::make_shared<HostCommunicatorListener>(iCommunicator);
      auto core = Communicator::Create(platform::current(), std::move(listener), std::move(parameters));
      // The count goes from 1 to 2 in toAbi and back to 1 when the temporary from make is
      // destroyed, which leaves the host as the only owner.
      return tessera::abi::toAbi<ICommunicatorClass>(CommunicatorObject::make(std::move(core)));
    });
  }
};

}  // namespace

HRESULT CommunicatorObject::GetDeviceID(HSTRING* result) {
  return guardOut(result, [&] { return tessera::abi::makeHString(platform::Text(core_->GetDeviceID())); });
}
HRESULT CommunicatorObject::GetServerTime(int64_t* result) {
  return guardOut(result, [&] { return core_->GetServerTime(); });
}
HRESULT CommunicatorObject::GetTimeStamp(int64_t* result) {
  return guardOut(result, [&] { return core_->GetTimeStamp(); });
}
HRESULT CommunicatorObject::IsTestMode(bool* result) {
  return guardOut(result, [&] { return core_->IsTestMode(); });
}
HRESULT CommunicatorObject::ReleaseCommunicator() {
  // This is the core's own Release, not the reference count: the object still holds core_, and the
  // host must still release its pointer.
  return guard([&] { core_->Release(); });
}
HRESULT CommunicatorObject::ReportError(HSTRING message, bool block) {
  return guard([&] { core_->ReportError(tessera::abi::textOf(message), block); });
}
HRESULT CommunicatorObject::SetLanguage(HSTRING lang) {
  return guard([&] { core_->SetLanguage(tessera::abi::textOf(lang)); });
}
HRESULT CommunicatorObject::Start() {
  return guard([&] { core_->Start(); });
}

std::shared_ptr<Communicator> communicatorFromAbi(ICommunicatorClass* communicator, const char* argument) {
  // The shared_ptr is copied before the temporary ComPtr lets go of the object, so the caller's
  // core outlives the host's object if need be.
  return CommunicatorObject::requireFromAbi(communicator, argument)->core();
}

IActivationFactory* makeCommunicatorFactory() { return CommunicatorFactory::make().detach(); }

}  // namespace adsystem::impl
