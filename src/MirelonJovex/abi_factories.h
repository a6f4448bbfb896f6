// The activation factories of the platform utilities' runtime classes, for the class table. Each
// returns a new factory owning one reference.
#pragma once

#include "tessera/abi.h"

namespace MirelonJovex {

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
