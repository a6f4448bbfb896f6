// The boundary objects of Utils: the instance serving IUtilsClass and the factory that also serves
// IUtilsStatic.
#include "MirelonJovex/abi_factories.h"
#include "MirelonJovex/utils.h"
#include "MirelonJovex/windows_store_system_info.h"
#include "abi/factory.h"
#include "tessera/mirelonjovex.h"

namespace MirelonJovex {

namespace {

using tessera::abi::guard;
using tessera::abi::guardOut;
using tessera::abi::makeHString;
using tessera::abi::textOf;

// What every construction of Utils runs first: the process's system-information strings.
void runStringInitializer() { WindowsStoreSystemInfo::process().RunStringInitializer(); }

// Instance calls translate strings at the boundary: textOf turns each incoming HSTRING into text
// for the core, and makeHString turns each result back.
class UtilsObject final : public tessera::abi::ComObject<UtilsObject, IUtilsClass> {
 public:
  static constexpr const char* kRuntimeClassName = kUtilsClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:MirelonJovex.Utils";

  HRESULT DeleteFromCache(HSTRING key) override { return guard([&] { core_.DeleteFromCache(textOf(key)); }); }
  HRESULT ExtendExecutionTime() override { return guard([&] { core_.ExtendExecutionTime(); }); }
  HRESULT GetDeviceRegionCountry(HSTRING* result) override {
    return guardOut(result, [&] { return makeHString(platform::Text(core_.GetDeviceRegionCountry())); });
  }
  // Reading the key, looking it up and building the returned string all happen within the lambda,
  // so a failure in any of the three reaches guardOut rather than escaping from the method.
  HRESULT GetFromCache(HSTRING key, HSTRING* result) override {
    return guardOut(result, [&] { return makeHString(platform::Text(core_.GetFromCache(textOf(key)))); });
  }
  // The title comes first here, while Subscribe on the factory takes the body first. The delay is
  // handed to the core unchanged, so this layer sets no range for it.
  HRESULT RegisterNotification(HSTRING title, HSTRING message, double delayInSeconds) override {
    return guard([&] { core_.RegisterNotification(textOf(title), textOf(message), delayInSeconds); });
  }
  HRESULT RemoveAllNotifications() override { return guard([&] { core_.RemoveAllNotifications(); }); }
  HRESULT SaveToCache(HSTRING key, HSTRING value) override {
    return guard([&] { core_.SaveToCache(textOf(key), textOf(value)); });
  }
  // The encoding is a static function of Utils, so the result depends on the argument and not on
  // this instance's core.
  HRESULT UrlEncodeForEmail(HSTRING strToEncode, HSTRING* result) override {
    return guardOut(result, [&] { return makeHString(platform::Text(Utils::UrlEncodeForEmail(textOf(strToEncode)))); });
  }

 private:
  // The initializer is handed over as a plain function, which ties every activation of this object
  // to the process's WindowsStoreSystemInfo.
  Utils core_{platform::current(), runStringInitializer};
};

// The static methods live on the factory, so a host can call them without creating a UtilsObject.
// The factory holds no services; the methods that need them ask platform::current() on each call.
class UtilsFactory final
    : public tessera::abi::ParameterlessFactory<UtilsFactory, UtilsObject, IUtilsClass, IUtilsStatic> {
 public:
  static constexpr const char* kRuntimeClassName = kUtilsClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:MirelonJovex.Utils.factory";

  HRESULT CreateGuid(HSTRING* result) override {
    return guardOut(result, [] { return makeHString(platform::Text(Utils::CreateGuid())); });
  }
  // The dereferenced services are good for the length of this call, since a temporary pointer
  // lives until the full expression ends. The callee must not keep the reference.
  HRESULT GetAppDataFolderPath(HSTRING* result) override {
    return guardOut(result, [] { return makeHString(platform::Text(Utils::GetAppDataFolderPath(*platform::current()))); });
  }
  HRESULT SetLaunchInFullscreen() override { return guard([] { Utils::SetLaunchInFullscreen(*platform::current()); }); }
  HRESULT SetWindowMinSize(int32_t width, int32_t height) override {
    return guard([&] { Utils::SetWindowMinSize(*platform::current(), width, height); });
  }
  // Unlike its neighbours, this passes the services pointer itself rather than a reference. Body
  // comes before title, and both are strings, so swapping them would still compile.
  HRESULT Subscribe(HSTRING msgBody, HSTRING msgTitle) override {
    return guard([&] { Utils::Subscribe(platform::current(), textOf(msgBody), textOf(msgTitle)); });
  }
};

}  // namespace

IActivationFactory* makeUtilsFactory() { return UtilsFactory::make().detach(); }

}  // namespace MirelonJovex
