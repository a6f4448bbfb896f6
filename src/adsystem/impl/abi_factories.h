// The activation factories of the ad system's runtime classes, for the class table.
#pragma once

#include "abi/class_name.h"
#include "tessera/abi.h"

namespace adsystem::impl {

// The full names of the runtime classes, as the host asks for them.
inline constexpr tessera::abi::ClassName kAdSystemClass{"adsystem.impl.AdSystem"};
// The narrow form of this constant is kRuntimeClassName in both ParametersObject and
// ParametersFactory, so the instance and its factory report the same class name.
inline constexpr tessera::abi::ClassName kParametersClass{"adsystem.impl.Parameters"};
inline constexpr tessera::abi::ClassName kCommunicatorClass{"adsystem.impl.Communicator"};
inline constexpr tessera::abi::ClassName kOffersClass{"adsystem.impl.Offers"};
inline constexpr tessera::abi::ClassName kPointsClass{"adsystem.impl.Points"};
inline constexpr tessera::abi::ClassName kEventsClass{"adsystem.impl.Events"};
inline constexpr tessera::abi::ClassName kAdvertisersClass{"adsystem.impl.Advertisers"};
inline constexpr tessera::abi::ClassName kVideoClass{"adsystem.impl.Video"};
inline constexpr tessera::abi::ClassName kKarvelindOfferwallClass{"adsystem.impl.KarvelindOfferwall"};
// Besides the ads an offerwall hands out, the host can activate this class by itself; it then gets
// an object around a default-constructed ad.
inline constexpr tessera::abi::ClassName kKarvelindOfferwallAdClass{"adsystem.impl.KarvelindOfferwallAd"};

IActivationFactory* makeAdSystemFactory();
IActivationFactory* makeParametersFactory();
IActivationFactory* makeCommunicatorFactory();
IActivationFactory* makeEventsFactory();
IActivationFactory* makeAdvertisersFactory();
// Each call makes a new factory and detaches it from its smart pointer, so the caller receives
// that reference and must release it. The four functions below do the same.
IActivationFactory* makeVideoFactory();
IActivationFactory* makeKarvelindOfferwallFactory();
IActivationFactory* makeKarvelindOfferwallAdFactory();
IActivationFactory* makeOffersFactory();
IActivationFactory* makePointsFactory();

}  // namespace adsystem::impl
