/*
 * Pairs the name of each runtime class with the function that makes its factory, in one fixed
 * array. DllGetActivationFactory walks the array on the first request to build the factories, and
 * again on each request to find the name asked for. It then takes the factory at the same index,
 * so the order must stay the same between calls.
 */
#include "activation/class_table.h"

#include "GCS/abi_factories.h"
#include "MirelonJovex/abi_factories.h"
#include "adsystem/impl/abi_factories.h"

namespace tessera::activation {

std::span<const ClassRow> classTable() {
  // Built on the first call and kept for the rest of the process. The names are views into the
  // ClassName constants, which must therefore outlive the table. If two rows had the same name,
  // the earlier would answer. A makeFactory that throws fails the whole initialisation, so every
  // class is then refused, not just its own.
  static const ClassRow rows[] = {
      {adsystem::impl::kAdSystemClass.wide(), &adsystem::impl::makeAdSystemFactory},
      {adsystem::impl::kParametersClass.wide(), &adsystem::impl::makeParametersFactory},
      {adsystem::impl::kCommunicatorClass.wide(), &adsystem::impl::makeCommunicatorFactory},
      {adsystem::impl::kOffersClass.wide(), &adsystem::impl::makeOffersFactory},
      {adsystem::impl::kPointsClass.wide(), &adsystem::impl::makePointsFactory},
      {adsystem::impl::kEventsClass.wide(), &adsystem::impl::makeEventsFactory},
      {adsystem::impl::kAdvertisersClass.wide(), &adsystem::impl::makeAdvertisersFactory},
      {adsystem::impl::kVideoClass.wide(), &adsystem::impl::makeVideoFactory},
      {adsystem::impl::kKarvelindOfferwallClass.wide(), &adsystem::impl::makeKarvelindOfferwallFactory},
      {adsystem::impl::kKarvelindOfferwallAdClass.wide(), &adsystem::impl::makeKarvelindOfferwallAdFactory},
      {GCS::kDownloaderJovexClass.wide(), &GCS::makeDownloaderJovexFactory},
      {GCS::kRequestJovexClass.wide(), &GCS::makeRequestJovexFactory},
      {GCS::kPingHostsJovexClass.wide(), &GCS::makePingHostsJovexFactory},
      {GCS::kAsyncHashJovexClass.wide(), &GCS::makeAsyncHashJovexFactory},
      {GCS::kTaskJovexClass.wide(), &GCS::makeTaskJovexFactory},
      {GCS::kUtilsJovexClass.wide(), &GCS::makeUtilsJovexFactory},
      {MirelonJovex::kWindowsStoreSystemInfoClass.wide(), &MirelonJovex::makeWindowsStoreSystemInfoFactory},
      {MirelonJovex::kMessageDialogExtensionsClass.wide(), &MirelonJovex::makeMessageDialogExtensionsFactory},
      {MirelonJovex::kUtilsClass.wide(), &MirelonJovex::makeUtilsFactory},
      {MirelonJovex::kTwitterClass.wide(), &MirelonJovex::makeTwitterFactory},
      {MirelonJovex::kFacebookClass.wide(), &MirelonJovex::makeFacebookFactory},
      {MirelonJovex::kCheckForUpdateClass.wide(), &MirelonJovex::makeCheckForUpdateFactory},
  };
  return rows;
}

}  // namespace tessera::activation
