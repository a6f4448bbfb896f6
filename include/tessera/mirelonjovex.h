// tessera: the platform utilities' runtime classes (namespace MirelonJovex), as a host game calls
// them.
//
// Every operation returns an HRESULT; results come back through the last (out) parameter, which is
// left untouched when the call fails. A string result is a new HSTRING the caller deletes.
#pragma once

#include "tessera/abi.h"
#include "tessera/async.h"

namespace MirelonJovex {

// --- WindowsStoreSystemInfo ----------------------------------------------------------------------
// A static class: ask DllGetActivationFactory for "MirelonJovex.WindowsStoreSystemInfo" and query
// the factory for IWindowsStoreSystemInfoStatic; ActivateInstance is refused.

// The native machine's processor architecture; crosses as a 32-bit integer.
enum class ProcessorArchitecture : int32_t {
  INTEL = 0,
  MIPS = 1,
  ALPHA = 2,
  PPC = 3,
  SHX = 4,
  ARM = 5,
  IA64 = 6,
  ALPHA64 = 7,
  MSIL = 8,
  AMD64 = 9,
  IA32_ON_WIN64 = 10,
  UNKNOWN = -1,
};

// The class interface of WindowsStoreSystemInfo; it has no operations.
struct IWindowsStoreSystemInfoClass : IInspectable {
  TESSERA_IID("MirelonJovex.IWindowsStoreSystemInfoClass");
};

struct IWindowsStoreSystemInfoStatic : IInspectable {
  TESSERA_IID("MirelonJovex.IWindowsStoreSystemInfoStatic");
  // The display category of the computer; completes with null when the platform knows none.
  virtual HRESULT GetDeviceCategoryAsync(IAsyncOperation<HSTRING>** result) = 0;      // slot 6
  // "<manufacturer> <model> <category>"; empty until RunStringInitializer has made it available.
  virtual HRESULT GetDeviceInfoString(HSTRING* result) = 0;                           // slot 7
  virtual HRESULT GetDeviceManufacturerAsync(IAsyncOperation<HSTRING>** result) = 0;  // slot 8
  virtual HRESULT GetDeviceModelAsync(IAsyncOperation<HSTRING>** result) = 0;         // slot 9
  // The user agent without brackets; empty until RunStringInitializer has made it available.
  virtual HRESULT GetOSInfoString(HSTRING* result) = 0;                               // slot 10
  virtual HRESULT GetProcessorArchitecture(ProcessorArchitecture* result) = 0;        // slot 11
  // "(Windows NT <version>; <architecture>)"; completes with empty text on any failure.
  virtual HRESULT GetSystemUserAgentAsync(IAsyncOperation<HSTRING>** result) = 0;     // slot 12
  // Major and minor version, such as "10.0"; empty text when the computer has no qualifying
  // driver.
  virtual HRESULT GetWindowsVersionAsync(IAsyncOperation<HSTRING>** result) = 0;      // slot 13
  // Loads the two strings from local settings when they belong to the installed package version,
  // else starts computing them in the background and returns at once.
  virtual HRESULT RunStringInitializer() = 0;                                         // slot 14
};

// --- end of WindowsStoreSystemInfo ---------------------------------------------------------------

}  // namespace MirelonJovex
