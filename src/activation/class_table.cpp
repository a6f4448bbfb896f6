#include "activation/class_table.h"

#include "GCS/abi_factories.h"
#include "MirelonJovex/abi_factories.h"
#include "adsystem/impl/abi_factories.h"

namespace tessera::activation {

std::span<const ClassRow> classTable() {
  static const ClassRow rows[] = {
      {u"adsystem.impl.AdSystem", &adsystem::impl::makeAdSystemFactory},
      {u"adsystem.impl.Parameters", &adsystem::impl::makeParametersFactory},
      {u"adsystem.impl.Communicator", &adsystem::impl::makeCommunicatorFactory},
      {u"GCS.UtilsJovex", &GCS::makeUtilsJovexFactory},
      {u"GCS.DownloaderJovex", &GCS::makeDownloaderJovexFactory},
      {u"MirelonJovex.WindowsStoreSystemInfo", &MirelonJovex::makeWindowsStoreSystemInfoFactory},
  };
  return rows;
}

}  // namespace tessera::activation
