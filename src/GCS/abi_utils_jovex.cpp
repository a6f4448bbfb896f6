// The boundary objects of UtilsJovex: the instance serving IUtilsJovexClass and the factory that
// also serves IUtilsJovexStatic.
#include <memory>

#include "GCS/abi_delegates.h"
#include "GCS/abi_factories.h"
#include "GCS/utils_jovex.h"
#include "activation/factory.h"
#include "tessera/gcs.h"

namespace GCS {

void notImplemented() {
  throw platform::Error(platform::ErrorKind::NotImplemented, "this operation is not available yet");
}

namespace {

using tessera::abi::guard;
using tessera::abi::guardOut;

class UtilsJovexObject final : public tessera::abi::ComObject<UtilsJovexObject, IUtilsJovexClass> {
 public:
  static constexpr const char* kRuntimeClassName = "GCS.UtilsJovex";
  static constexpr const char* kNativeName = "tessera-native:GCS.UtilsJovex";

  HRESULT get_onNetworkStatusChange(UtilsJovexNetworkStatusChanged** result) override {
    return guardOut(result, [&] { return unwrapDelegate<UtilsJovexNetworkStatusChanged>(core_.onNetworkStatusChange()); });
  }
  HRESULT GetBuild(int32_t*) override { return guard(notImplemented); }
  HRESULT GetDataHash(HSTRING, HSTRING*) override { return guard(notImplemented); }
  HRESULT GetDeviceIdentifier(HSTRING*) override { return guard(notImplemented); }
  HRESULT GetDeviceLanguage(HSTRING*) override { return guard(notImplemented); }
  HRESULT GetDeviceModel(HSTRING*) override { return guard(notImplemented); }
  HRESULT GetDeviceRegion(HSTRING*) override { return guard(notImplemented); }
  HRESULT GetFileHashAsync(IAsyncHashJovexClass*) override { return guard(notImplemented); }
  HRESULT GetFileHash(HSTRING, HSTRING*) override { return guard(notImplemented); }
  HRESULT GetFreeSpaceOnDevice(uint64_t*) override { return guard(notImplemented); }
  HRESULT GetOSVersion(HSTRING*) override { return guard(notImplemented); }
  HRESULT GetPathToRootFolder(HSTRING*) override { return guard(notImplemented); }
  HRESULT GetUpTime(uint64_t*) override { return guard(notImplemented); }
  HRESULT GetVersion(HSTRING*) override { return guard(notImplemented); }
  HRESULT Init() override { return guard([&] { core_.Init(); }); }
  HRESULT LoadCache(HSTRING, HSTRING*) override { return guard(notImplemented); }
  HRESULT PostRequest(IRequestJovexClass*) override { return guard(notImplemented); }
  HRESULT put_onNetworkStatusChange(UtilsJovexNetworkStatusChanged* value) override {
    return guard([&] {
      core_.setOnNetworkStatusChange(
          wrapDelegate<UtilsJovex::NetworkStatusChanged>(value, "UtilsJovexNetworkStatusChanged"));
    });
  }
  HRESULT SaveCache(HSTRING, HSTRING) override { return guard(notImplemented); }

 private:
  UtilsJovex core_{platform::current()};
};

class UtilsJovexFactory final
    : public tessera::abi::ParameterlessFactory<UtilsJovexFactory, UtilsJovexObject, IUtilsJovexClass,
                                                IUtilsJovexStatic> {
 public:
  static constexpr const char* kRuntimeClassName = "GCS.UtilsJovex";
  static constexpr const char* kNativeName = "tessera-native:GCS.UtilsJovex.factory";

  HRESULT get_connectedToInternet(bool* result) override {
    return guardOut(result, [] { return UtilsJovex::connectedToInternet(); });
  }
  HRESULT LogError(HSTRING _message) override {
    return guard([&] { UtilsJovex::LogError(tessera::abi::textOf(_message).value_or("")); });
  }
  HRESULT put_connectedToInternet(bool value) override {
    return guard([&] { UtilsJovex::setConnectedToInternet(value); });
  }
};

}  // namespace

IActivationFactory* makeUtilsJovexFactory() { return UtilsJovexFactory::make().detach(); }

}  // namespace GCS
