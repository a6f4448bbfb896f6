// The activation factories of the platform utilities' runtime classes, for the class table.
#pragma once

#include "tessera/abi.h"

namespace MirelonJovex {

IActivationFactory* makeUtilsFactory();
IActivationFactory* makeCheckForUpdateFactory();

}  // namespace MirelonJovex
