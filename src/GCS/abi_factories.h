// The activation factories of the network and device services' runtime classes, for the class
// table.
#pragma once

#include "tessera/abi.h"

namespace GCS {

IActivationFactory* makeUtilsJovexFactory();
IActivationFactory* makeDownloaderJovexFactory();
IActivationFactory* makeTaskJovexFactory();

}  // namespace GCS
