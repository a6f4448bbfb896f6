// The activation factories of the platform utilities' runtime classes, for the class table. Each
// returns a new factory owning one reference.
#pragma once

#include "abi/class_name.h"
#include "tessera/abi.h"

namespace MirelonJovex {

// The full names of the runtime classes, as the host asks for them.
inline constexpr tessera::abi::ClassName kWindowsStoreSystemInfoClass{"MirelonJovex.WindowsStoreSystemInfo"};
inline constexpr tessera::abi::ClassName kMessageDialogExtensionsClass{"MirelonJovex.MessageDialogExtensions"};
inline constexpr tessera::abi::ClassName kUtilsClass{"MirelonJovex.Utils"};
inline constexpr tessera::abi::ClassName kTwitterClass{"MirelonJovex.Twitter"};
inline constexpr tessera::abi::ClassName kFacebookClass{"MirelonJovex.Facebook"};
inline constexpr tessera::abi::ClassName kCheckForUpdateClass{"MirelonJovex.CheckForUpdate"};

IActivationFactory* makeUtilsFactory();
IActivationFactory* makeCheckForUpdateFactory();
// Message dialog queue.
IActivationFactory* makeMessageDialogExtensionsFactory();

// Social bridges.
IActivationFactory* makeFacebookFactory();
IActivationFactory* makeTwitterFactory();
// WindowsStoreSystemInfo (abi_windows_store_system_info.cpp)
IActivationFactory* makeWindowsStoreSystemInfoFactory();

}  // namespace MirelonJovex
