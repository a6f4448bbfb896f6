// The boundary objects of UtilsJovex: the instance serving IUtilsJovexClass and the factory that
// also serves IUtilsJovexStatic.
#include <memory>

#include "GCS/abi_delegates.h"
#include "GCS/abi_factories.h"
#include "GCS/abi_objects.h"
#include "GCS/utils_jovex.h"
#include "abi/factory.h"
#include "tessera/gcs.h"

namespace GCS {

namespace {

using tessera::abi::guard;
using tessera::abi::guardOut;
using tessera::abi::makeHString;
using tessera::abi::textOf;

// Serves the instance side of the class by forwarding to a core held by value. Texts are converted
// with textOf on the way in and makeHString on the way out, while numbers pass through unchanged.
class UtilsJovexObject final : public tessera::abi::ComObject<UtilsJovexObject, IUtilsJovexClass> {
 public:
  static constexpr const char* kRuntimeClassName = kUtilsJovexClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:GCS.UtilsJovex";

  HRESULT get_onNetworkStatusChange(UtilsJovexNetworkStatusChanged** result) override {
    // Returns the object that put_onNetworkStatusChange stored, with a new reference for the host,
    // or null when none is set.
    return guardOut(result, [&] { return unwrapDelegate<UtilsJovexNetworkStatusChanged>(core_.onNetworkStatusChange()); });
  }
  HRESULT GetBuild(int32_t* result) override { return guardOut(result, [&] { return core_.GetBuild(); }); }
  HRESULT GetDataHash(HSTRING data, HSTRING* result) override {
    return guardOut(result, [&] { return makeHString(core_.GetDataHash(textOf(data))); });
  }
  HRESULT GetDeviceIdentifier(HSTRING* result) override {
    return guardOut(result, [&] { return makeHString(core_.GetDeviceIdentifier()); });
  }
  HRESULT GetDeviceLanguage(HSTRING* result) override {
    return guardOut(result, [&] { return makeHString(core_.GetDeviceLanguage()); });
  }
  HRESULT GetDeviceModel(HSTRING* result) override {
    return guardOut(result, [&] { return makeHString(core_.GetDeviceModel()); });
  }
  HRESULT GetDeviceRegion(HSTRING* result) override {
    return guardOut(result, [&] { return makeHString(core_.GetDeviceRegion()); });
  }
  HRESULT GetFileHashAsync(IAsyncHashJovexClass* asyncCheck) override {
    // The pointer is checked before the core is entered, and a null or foreign one raises
    // InvalidArgument naming asyncCheck. The temporary shared pointer lasts until the call
    // returns. The core receives a plain reference and no share in the ownership.
    return guard([&] { core_.GetFileHashAsync(*asyncHashJovexFromAbi(asyncCheck, "asyncCheck")); });
  }
  HRESULT GetFileHash(HSTRING path, HSTRING* result) override {
    return guardOut(result, [&] { return makeHString(core_.GetFileHash(textOf(path))); });
  }
  HRESULT GetFreeSpaceOnDevice(uint64_t* result) override {
    return guardOut(result, [&] { return core_.GetFreeSpaceOnDevice(); });
  }
  HRESULT GetOSVersion(HSTRING* result) override {
    return guardOut(result, [&] { return makeHString(core_.GetOSVersion()); });
  }
  HRESULT GetPathToRootFolder(HSTRING* result) override {
    return guardOut(result, [&] { return makeHString(core_.GetPathToRootFolder()); });
  }
  HRESULT GetUpTime(uint64_t* result) override { return guardOut(result, [&] { return core_.GetUpTime(); }); }
  HRESULT GetVersion(HSTRING* result) override {
    return guardOut(result, [&] { return makeHString(core_.GetVersion()); });
  }
  HRESULT Init() override { return guard([&] { core_.Init(); }); }
  HRESULT LoadCache(HSTRING key, HSTRING* result) override {
    return guardOut(result, [&] { return makeHString(core_.LoadCache(textOf(key))); });
  }
  HRESULT PostRequest(IRequestJovexClass* request) override {
    // Here the core receives the shared pointer itself, so it can keep the request after the host
    // has released its own object.
    return guard([&] { core_.PostRequest(requestJovexFromAbi(request, "request")); });
  }
  HRESULT put_onNetworkStatusChange(UtilsJovexNetworkStatusChanged* value) override {
    return guard([&] {
      // A null value clears the delegate, and the literal name outlives the wrapper that points to
      // it.
      core_.setOnNetworkStatusChange(
          wrapDelegate<UtilsJovex::NetworkStatusChanged>(value, "UtilsJovexNetworkStatusChanged"));
    });
  }
  HRESULT SaveCache(HSTRING key, HSTRING value) override {
    // Both texts are converted inside the guard, so a failure there is reported like one from the
    // core.
    return guard([&] { core_.SaveCache(textOf(key), textOf(value)); });
  }

 private:
  // Held by value, so its life ends with the boundary object.
  UtilsJovex core_{platform::current()};
};

// Implements the static interface on the activation factory, where the Windows Runtime looks for a
// class's static members. These methods call static functions of UtilsJovex, so the host can use
// them without activating an instance.
class UtilsJovexFactory final
    : public tessera::abi::ParameterlessFactory<UtilsJovexFactory, UtilsJovexObject, IUtilsJovexClass,
                                                IUtilsJovexStatic> {
 public:
  static constexpr const char* kRuntimeClassName = kUtilsJovexClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:GCS.UtilsJovex.factory";

  HRESULT get_connectedToInternet(bool* result) override {
    // Captures nothing because the value is read from the class and not from this factory.
    return guardOut(result, [] { return UtilsJovex::connectedToInternet(); });
  }
  HRESULT LogError(HSTRING _message) override {
    // A missing text is replaced by an empty string here, because value_or yields a plain string.
    // The instance methods above pass the result of textOf on without a default.
    return guard([&] { UtilsJovex::LogError(tessera::abi::textOf(_message).value_or("")); });
  }
  HRESULT put_connectedToInternet(bool value) override {
    // Sets the value for the class as a whole, the same one that get_connectedToInternet reads.
    return guard([&] { UtilsJovex::setConnectedToInternet(value); });
  }
};

}  // namespace

// Ownership of the one reference moves to the caller, who has to release it.
IActivationFactory* makeUtilsJovexFactory() { return UtilsJovexFactory::make().detach(); }

}  // namespace GCS
