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
      {u"adsystem.impl.Offers", &adsystem::impl::makeOffersFactory},
      {u"adsystem.impl.Points", &adsystem::impl::makePointsFactory},
      {u"adsystem.impl.Events", &adsystem::impl::makeEventsFactory},
      {u"adsystem.impl.Advertisers", &adsystem::impl::makeAdvertisersFactory},
      {u"adsystem.impl.Video", &adsystem::impl::makeVideoFactory},
      {u"adsystem.impl.KarvelindOfferwall", &adsystem::impl::makeKarvelindOfferwallFactory},
      {u"adsystem.impl.KarvelindOfferwallAd", &adsystem::impl::makeKarvelindOfferwallAdFactory},
      {u"GCS.DownloaderJovex", &GCS::makeDownloaderJovexFactory},
      {u"GCS.RequestJovex", &GCS::makeRequestJovexFactory},
      {u"GCS.PingHostsJovex", &GCS::makePingHostsJovexFactory},
      {u"GCS.AsyncHashJovex", &GCS::makeAsyncHashJovexFactory},
      {u"GCS.TaskJovex", &GCS::makeTaskJovexFactory},
      {u"GCS.UtilsJovex", &GCS::makeUtilsJovexFactory},
      {u"MirelonJovex.WindowsStoreSystemInfo", &MirelonJovex::makeWindowsStoreSystemInfoFactory},
      {u"MirelonJovex.MessageDialogExtensions", &MirelonJovex::makeMessageDialogExtensionsFactory},
      {u"MirelonJovex.Utils", &MirelonJovex::makeUtilsFactory},
      {u"MirelonJovex.Twitter", &MirelonJovex::makeTwitterFactory},
      {u"MirelonJovex.Facebook", &MirelonJovex::makeFacebookFactory},
      {u"MirelonJovex.CheckForUpdate", &MirelonJovex::makeCheckForUpdateFactory},
  };
  return rows;
}

}  // namespace tessera::activation
