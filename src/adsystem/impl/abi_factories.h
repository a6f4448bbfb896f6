// The activation factories of the ad system's runtime classes, for the class table.
#pragma once

#include "tessera/abi.h"

namespace adsystem::impl {

IActivationFactory* makeAdSystemFactory();
IActivationFactory* makeParametersFactory();
IActivationFactory* makeCommunicatorFactory();
IActivationFactory* makeEventsFactory();
IActivationFactory* makeAdvertisersFactory();
IActivationFactory* makeVideoFactory();
IActivationFactory* makeKarvelindOfferwallFactory();
IActivationFactory* makeKarvelindOfferwallAdFactory();
IActivationFactory* makeOffersFactory();
IActivationFactory* makePointsFactory();

}  // namespace adsystem::impl
