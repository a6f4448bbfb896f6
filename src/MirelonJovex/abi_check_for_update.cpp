// The boundary objects of CheckForUpdate: the instance serving ICheckForUpdateClass, the factory
// serving ICheckForUpdateFactory, and the host's ICheckForUpdate as the core's listener.
#include "MirelonJovex/abi_factories.h"
#include "MirelonJovex/check_for_update.h"
#include "abi/factory.h"
#include "tessera/mirelonjovex.h"

namespace MirelonJovex {

namespace {

using tessera::abi::check;
using tessera::abi::ComPtr;
using tessera::abi::guard;
using tessera::abi::guardOut;

// Lets the core call a host's listener as a C++ object. It holds a reference to the host's
// interface for as long as the core keeps the listener, and a failure code from the host is raised
// as an exception in the core's call.
class HostCheckForUpdateListener final : public CheckForUpdateListener {
 public:
  explicit HostCheckForUpdateListener(ICheckForUpdate* host) : host_(host) {}
  void OnUpdateChecked(bool updateAvailable) override {
    check(host_->OnUpdateChecked(updateAvailable), "ICheckForUpdate.OnUpdateChecked");
  }

 private:
  ComPtr<ICheckForUpdate> host_;
};

// Holds the core and forwards to it. Each call runs inside guard or guardOut, because the host
// expects an HRESULT and a C++ exception must not cross the boundary.
class CheckForUpdateObject final : public tessera::abi::ComObject<CheckForUpdateObject, ICheckForUpdateClass> {
 public:
  static constexpr const char* kRuntimeClassName = kCheckForUpdateClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:MirelonJovex.CheckForUpdate";

  explicit CheckForUpdateObject(std::shared_ptr<CheckForUpdate> core) : core_(std::move(core)) {}

  HRESULT CheckVersions() override { return guard([&] { core_->CheckVersions(); }); }
  HRESULT DownloadStringCompletedEventHandler(HSTRING html, bool* result) override {
    return guardOut(result, [&] { return core_->DownloadStringCompletedEventHandler(tessera::abi::textOf(html)); });
  }
  HRESULT GetVersion(HSTRING* result) override {
    return guardOut(result, [&] { return tessera::abi::makeHString(platform::Text(core_->GetVersion())); });
  }

 private:
  std::shared_ptr<CheckForUpdate> core_;
};

class CheckForUpdateFactory final
    : public tessera::abi::ActivationFactory<CheckForUpdateFactory, ICheckForUpdateFactory> {
 public:
  static constexpr const char* kRuntimeClassName = kCheckForUpdateClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:MirelonJovex.CheckForUpdate.factory";

  HRESULT CreateInstance(ICheckForUpdate* iCheckForUpdate, ICheckForUpdateClass** result) override {
    return guardOut(result, [&] {
      std::shared_ptr<CheckForUpdateListener> listener;
      // A host may pass null; the core is then created with an empty listener instead of an
      // adapter around a null pointer.
      if (iCheckForUpdate) listener = std::make_shared<HostCheckForUpdateListener>(iCheckForUpdate);
      // The services are taken anew for each instance, at the moment of its creation.
      auto core = CheckForUpdate::Create(platform::current(), std::move(listener));
      return tessera::abi::toAbi<ICheckForUpdateClass>(CheckForUpdateObject::make(std::move(core)));
    });
  }
};

}  // namespace

// detach passes the single reference on to the caller; without it the smart pointer would release
// the factory on return.
IActivationFactory* makeCheckForUpdateFactory() { return CheckForUpdateFactory::make().detach(); }

}  // namespace MirelonJovex
