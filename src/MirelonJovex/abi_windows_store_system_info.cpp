// The boundary object of WindowsStoreSystemInfo: its factory, which serves
// IWindowsStoreSystemInfoStatic over the process's statics and makes no instances.
#include "MirelonJovex/abi_factories.h"
#include "MirelonJovex/windows_store_system_info.h"
#include "abi/async.h"
#include "abi/factory.h"

namespace MirelonJovex {

namespace {

using tessera::abi::AsyncOperation;
using tessera::abi::guard;
using tessera::abi::guardOut;

// An operation completed from a work item with what `computation` (a ...Helper of the process's
// statics) returns, or with the failure it raises.
template <class Computation>
IAsyncOperation<HSTRING>* startAsync(Computation computation) {
  // The operation has to exist before the work is queued, because both the work item and the
  // caller use it. The closure copies the handle and so keeps its own hold on the operation until
  // the work has run.
  auto operation = AsyncOperation<HSTRING>::make();
  // The computation is a pointer to a member function, applied to the worker that runInBackground
  // supplies. That worker is const, so only const helpers can be passed to startAsync.
  WindowsStoreSystemInfo::process().runInBackground([operation, computation](const WindowsStoreSystemInfo& worker) {
    try {
      // complete runs inside the try as well, so an exception from delivering the result is also
      // sent to failWithCurrentException.
      operation->complete((worker.*computation)());
    } catch (...) {
      // This has to stay inside the handler, since the current exception exists only while it is
      // being handled.
      operation->failWithCurrentException();
    }
  });
  // The work item may already have finished by the time this line runs, so the caller can receive
  // an operation that is complete from the start.
  return tessera::abi::toAbi<IAsyncOperation<HSTRING>>(operation);
}

// The methods fall into two groups. Those ending in Async pair with a helper of the same name, go
// through startAsync and return an operation at once; the others compute their answer on the
// calling thread.
class WindowsStoreSystemInfoFactory final
    : public tessera::abi::ActivationFactory<WindowsStoreSystemInfoFactory, IWindowsStoreSystemInfoStatic> {
 public:
  static constexpr const char* kRuntimeClassName = kWindowsStoreSystemInfoClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:MirelonJovex.WindowsStoreSystemInfo.factory";

  // guardOut covers only the starting of the operation; a failure inside the helper shows up on
  // the operation, not in this method's HRESULT.
  HRESULT GetDeviceCategoryAsync(IAsyncOperation<HSTRING>** result) override {
    return guardOut(result, [] { return startAsync(&WindowsStoreSystemInfo::GetDeviceCategoryAsyncHelper); });
  }
  HRESULT GetDeviceInfoString(HSTRING* result) override {
    return guardOut(result, [] {
      return tessera::abi::makeHString(platform::Text(WindowsStoreSystemInfo::process().GetDeviceInfoString()));
    });
  }
  HRESULT GetDeviceManufacturerAsync(IAsyncOperation<HSTRING>** result) override {
    return guardOut(result, [] { return startAsync(&WindowsStoreSystemInfo::GetDeviceManufacturerAsyncHelper); });
  }
  HRESULT GetDeviceModelAsync(IAsyncOperation<HSTRING>** result) override {
    return guardOut(result, [] { return startAsync(&WindowsStoreSystemInfo::GetDeviceModelAsyncHelper); });
  }
  HRESULT GetOSInfoString(HSTRING* result) override {
    return guardOut(result, [] {
      return tessera::abi::makeHString(platform::Text(WindowsStoreSystemInfo::process().GetOSInfoString()));
    });
  }
  // The value is handed back directly, with no string conversion, so the core's return type must
  // convert to the interface's ProcessorArchitecture.
  HRESULT GetProcessorArchitecture(ProcessorArchitecture* result) override {
    return guardOut(result, [] { return WindowsStoreSystemInfo::process().GetProcessorArchitecture(); });
  }
  HRESULT GetSystemUserAgentAsync(IAsyncOperation<HSTRING>** result) override {
    return guardOut(result, [] { return startAsync(&WindowsStoreSystemInfo::GetSystemUserAgentAsyncHelper); });
  }
  HRESULT GetWindowsVersionAsync(IAsyncOperation<HSTRING>** result) override {
    return guardOut(result, [] { return startAsync(&WindowsStoreSystemInfo::GetWindowsVersionAsyncHelper); });
  }
  // Constructing Utils runs this same initializer on the same process() object, so it can be
  // called more than once in a process.
  HRESULT RunStringInitializer() override {
    return guard([] { WindowsStoreSystemInfo::process().RunStringInitializer(); });
  }
};

}  // namespace

IActivationFactory* makeWindowsStoreSystemInfoFactory() { return WindowsStoreSystemInfoFactory::make().detach(); }

}  // namespace MirelonJovex
