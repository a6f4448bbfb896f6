// The activation factories of the platform utilities' runtime classes, for the class table.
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

}  // namespace MirelonJovex
