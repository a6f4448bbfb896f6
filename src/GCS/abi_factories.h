// The activation factories of the network and device services' runtime classes, for the class
// table.
#pragma once

#include "abi/class_name.h"
#include "tessera/abi.h"

namespace GCS {

// The full names of the runtime classes, as the host asks for them.
inline constexpr tessera::abi::ClassName kDownloaderJovexClass{"GCS.DownloaderJovex"};
inline constexpr tessera::abi::ClassName kRequestJovexClass{"GCS.RequestJovex"};
inline constexpr tessera::abi::ClassName kPingHostsJovexClass{"GCS.PingHostsJovex"};
inline constexpr tessera::abi::ClassName kAsyncHashJovexClass{"GCS.AsyncHashJovex"};
inline constexpr tessera::abi::ClassName kTaskJovexClass{"GCS.TaskJovex"};
inline constexpr tessera::abi::ClassName kUtilsJovexClass{"GCS.UtilsJovex"};

IActivationFactory* makeUtilsJovexFactory();
IActivationFactory* makeDownloaderJovexFactory();
IActivationFactory* makeTaskJovexFactory();
IActivationFactory* makeRequestJovexFactory();
IActivationFactory* makePingHostsJovexFactory();
IActivationFactory* makeAsyncHashJovexFactory();

}  // namespace GCS
