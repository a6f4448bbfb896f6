// tessera: the ad system's runtime classes (namespace adsystem.impl), as a host game calls them.
//
// Activate "adsystem.impl.AdSystem" and query its factory for IAdSystemStatic; activate
// "adsystem.impl.Parameters" with IActivationFactory::ActivateInstance and query the instance for
// IParametersClass; query the factory of "adsystem.impl.Communicator" for ICommunicatorFactory.
// Every operation returns an HRESULT; results come back through the last (out) parameter, which
// is left untouched when the call fails.
#pragma once

#include "tessera/abi.h"

namespace adsystem::impl {

enum class EGDPRConsentStatus : int32_t { NOT_GRANTED = 1, GRANTED = 2, UNKNOWN = 3 };

// The two special callback counts of IAdSystemStatic::CreateAdSystemInstance.
enum class EExecuteCallbacks : int32_t { EXECUTE_CALLBACK_ALL = -1, EXECUTE_CALLBACK_NONE = 0 };

enum class EKey : int32_t {
  ADCOLONY_APP_ID = 257, ADCOLONY_VIDEO_ZONE_ID = 258, ADCOLONY_FLAGS = 256,
  ADDUPLEX_APP_ID = 513, ADDUPLEX_FLAGS = 512,
  ADMOB_BANNERS_AD_UNIT_ID = 769, ADMOB_ENABLE_TEST_ADS = 770, ADMOB_FLAGS = 768,
  ADWORDS_CONVERSION_ID = 1025, ADWORDS_LABEL = 1026, ADWORDS_VALUE = 1027, ADWORDS_FLAGS = 1024,
  AMAZON_APP_KEY = 1281, AMAZON_FLAGS = 1280,
  CHARTBOOST_ID = 1537, CHARTBOOST_SIGNATURE = 1538, CHARTBOOST_FLAGS = 1536,
  FLURRY_API_KEY = 1793, FLURRY_APP_VERSION = 1794, FLURRY_FLAGS = 1792,
  IAD_FLAGS = 2048,
  INMOBI_APP_ID = 2305, INMOBI_PLACEMENT_ID = 2306, INMOBI_FLAGS = 2304,
  MILLENNIAL_APP_ID = 2561, MILLENNIAL_FLAGS = 2560,
  KARVELIND_FLAGS = 2816,
  SPONSORPAY_APP_ID = 3073, SPONSORPAY_FLAGS = 3072,
  TUNE_ADVERTISER_ID = 3329, TUNE_CONVERSATION_KEY = 3330, TUNE_PACKAGE_NAME = 3331,
  TUNE_NO_INAPP_VERIFICATION = 3332, TUNE_AUTOMATIC_PURCHASE_MEASUREMENT = 3333, TUNE_FLAGS = 3328,
  APPLOVIN_FLAGS = 3584,
  VUNGLE_APP_ID = 3841, VUNGLE_PLACEMENT_ID = 3842, VUNGLE_FLAGS = 3840,
  COMMUNICATOR_APP_ID = 66048, COMMUNICATOR_SECRET_KEY = 66049, COMMUNICATOR_LANGUAGE = 66050,
  DLC_MIN_VERSION = 66304, DLC_MAX_VERSION = 66305, DLC_FILES_PATH = 66306,
  KARVELINDINTERSTITIALS_LANGUAGES = 67328,
  KARVELINDOFFERWALL_MARKET_ID = 67584,
  VIDEO_AUTOMATIC_LOADING = 68864, VIDEO_DO_NOT_USE_PLAYER_ID_FOR_REWARDS = 68865,
};

// Module bits, OR-ed into a provider's _FLAGS parameter.
enum class EModule : int32_t {
  ANY = -1, NONE = 0, ADVERTISERS = 1, BANNERS = 2, COMMUNICATOR = 4, DLC = 8, EVENTS = 16,
  FRIENDS = 32, INTERSTITIALS = 64, KARVELIND_INTERSTITIAL = 128, KARVELIND_OFFERWALL = 256,
  OFFERS = 512, OFFERWALLS = 1024, POINTS = 2048, SAVES = 4096, VIDEO = 8192,
};

enum class EProviders : int32_t {
  UNKNOWN = 0, ADCOLONY = 1, ADDUPLEX = 2, ADMOB = 3, ADWORDS = 4, AMAZON = 5, CHARTBOOST = 6,
  FLURRY = 7, IAD = 8, INMOBI = 9, MILLENNIAL = 10, KARVELIND = 11, SPONSORPAY = 12, TUNE = 13,
  APPLOVIN = 14, VUNGLE = 15,
};

enum class EOfferTypes : int32_t {
  OFFER_HALf_OF_GAME_COST = 1, OFFER_RESERVED = 2, OFFER_BUY_FOR_HALF_PRICE = 3,
  OFFER_SPECIAL_GAME = 4, OFFER_AMAZON_FULL_GAME_SALE = 5, OFFER_AMAZON_POINTS_FOR_FREE = 6,
  OFFER_AMAZON_CE_UPGRADE_FOR_FREE = 7, OFFER_COLLECTORS_EDITION_SALE = 8,
  OFFER_COLLECTORS_EDITION_UPGRADE_SALE = 9, OFFER_FULL_GAME_SALE = 10,
  OFFER_AMAZON_COLLECTORS_EDITION_UPGRADE_SALE = 11, OFFER_AMAZON_COLLECTORS_EDITION_SALE = 12,
};

enum class EPointsTypes : int32_t { POINTS_DEFAULT = 0, POINTS_PREMIUM = 1 };

// The slots of a Communicator's module table.
enum class ECommunicatorModule : int32_t {
  MODULE_DLC = 0, MODULE_OFFERS = 1, MODULE_POINTS = 2, MODULE_BANNERS = 3,
  MODULE_KARVELINDINTERSTITIALS = 4, MODULE_KARVELINDOFFERWALL = 5, MODULE_ADVERTISERS = 6,
  MODULE_EVENTS = 7, MODULE_SAVES = 8, MODULE_FRIENDS = 9, MODULE_VIDEO = 10, MODULES_COUNT = 11,
};

struct IAdSystemClass : IInspectable {
  TESSERA_IID("adsystem.impl.IAdSystemClass");
  virtual HRESULT ApplicationActivated() = 0;                                    // slot 6
  virtual HRESULT ApplicationClosing() = 0;                                      // slot 7
  virtual HRESULT ApplicationDeactivated() = 0;                                  // slot 8
  virtual HRESULT ApplicationLaunching() = 0;                                    // slot 9
  // How many callbacks this call took from the queue.
  virtual HRESULT ExecuteCallbacks(int32_t* result) = 0;                         // slot 10
  virtual HRESULT GetGDPRConsentStatus(EGDPRConsentStatus* result) = 0;         // slot 11
  // Persisted: a singleton created in a later run reads it back.
  virtual HRESULT SetGDPRConsentStatus(EGDPRConsentStatus newConsentStatus) = 0;  // slot 12
  virtual HRESULT SetPlayerId(HSTRING Id) = 0;                                   // slot 13
};

struct IAdSystemStatic : IInspectable {
  TESSERA_IID("adsystem.impl.IAdSystemStatic");
  // The singleton, created by this call if none exists (a later call ignores its argument).
  // callbacksCount 0: callbacks run at once on the posting thread; -1: ExecuteCallbacks runs all
  // queued; n > 0: at most n per ExecuteCallbacks.
  virtual HRESULT CreateAdSystemInstance(int32_t callbacksCount, IAdSystemClass** result) = 0;  // slot 6
  // The singleton, or null before creation and after ApplicationClosing.
  virtual HRESULT GetAdSystemInstance(IAdSystemClass** result) = 0;                            // slot 7
};

struct IParametersClass : IInspectable {
  TESSERA_IID("adsystem.impl.IParametersClass");
  virtual HRESULT Set(EKey key, int32_t value) = 0;  // slot 6
  // A null HSTRING stores the null text.
  virtual HRESULT Set(EKey key, HSTRING value) = 0;  // slot 7
};

// The host's callbacks of a Communicator, implemented by the host game. They arrive through the
// AdSystem's callback queue (or at once on a worker thread with a callback count of 0); a failure
// the host returns comes back to it from the ExecuteCallbacks that ran the callback.
struct ICommunicator : IInspectable {
  TESSERA_IID("adsystem.impl.ICommunicator");
  // A refresh of the session was accepted and every module has read it.
  virtual HRESULT OnCommunicatorResponseReceived() = 0;       // slot 6
  // A refresh of the session ended without an accepted answer.
  virtual HRESULT OnCommunicatorResponseReceiveFailed() = 0;  // slot 7
  // Once, when the Communicator has been created with its device id.
  virtual HRESULT OnCommunicatorDeviceIdLoaded() = 0;         // slot 8
};

// A Communicator: the session with the ad server. Create it after the AdSystem singleton and the
// Parameters (COMMUNICATOR_APP_ID, COMMUNICATOR_LANGUAGE, COMMUNICATOR_SECRET_KEY), then the
// modules, then call Start.
struct ICommunicatorClass : IInspectable {
  TESSERA_IID("adsystem.impl.ICommunicatorClass");
  virtual HRESULT GetDeviceID(HSTRING* result) = 0;   // slot 6
  // The server time in seconds, carried forward since the last accepted answer; 0 before one.
  virtual HRESULT GetServerTime(int64_t* result) = 0;  // slot 7
  // The "Stamp" of the last accepted answer; 0 before one.
  virtual HRESULT GetTimeStamp(int64_t* result) = 0;   // slot 8
  virtual HRESULT IsTestMode(bool* result) = 0;        // slot 9
  // Slot 10 is the class's own operation `Release`, named so here because IUnknown::Release
  // takes the name: takes the Communicator out of the AdSystem's listeners (fails when the
  // singleton is gone). It does not drop a reference.
  virtual HRESULT ReleaseCommunicator() = 0;           // slot 10
  // Sends `message` to the ad server as an error report; with `block` the call returns when the
  // exchange has ended. A null message fails the call and sends nothing.
  virtual HRESULT ReportError(HSTRING message, bool block) = 0;  // slot 11
  // A null language is ignored.
  virtual HRESULT SetLanguage(HSTRING lang) = 0;       // slot 12
  virtual HRESULT Start() = 0;                         // slot 13
};

struct ICommunicatorFactory : IInspectable {
  TESSERA_IID("adsystem.impl.ICommunicatorFactory");
  // `iCommunicator` may be null (no callbacks); `config` must be a Parameters of this library.
  // Fails when there is no AdSystem singleton.
  virtual HRESULT CreateInstance(ICommunicator* iCommunicator, IParametersClass* config,
                                 ICommunicatorClass** result) = 0;  // slot 6
};

// A read-only map from strings to strings that the host implements to hand the library a set of
// pairs (an event's parameters). The library reads the size, then every pair by index; each
// string it receives is its own to delete.
struct IStringMapView : IInspectable {
  TESSERA_IID("adsystem.impl.IStringMapView");
  virtual HRESULT get_Size(uint32_t* size) = 0;                              // slot 6
  // The pair at `index` (0 <= index < size); E_BOUNDS beyond.
  virtual HRESULT GetAt(uint32_t index, HSTRING* key, HSTRING* value) = 0;  // slot 7
};

// The events module: counts events by numeric id and uploads the counters with the refreshes
// until the ad server acknowledges them. Counting needs KARVELIND_FLAGS with EModule::EVENTS in
// the Parameters it was created with; without it every call does nothing.
struct IEventsClass : IInspectable {
  TESSERA_IID("adsystem.impl.IEventsClass");
  // Slot 6 is the class's own operation `Release`, named so here because IUnknown::Release takes
  // the name: gives back the providers and leaves the Communicator; later calls do nothing. It
  // does not drop a reference.
  virtual HRESULT ReleaseEvents() = 0;                                      // slot 6
  // Adds `count` to the counter of event `ev`, kept across runs until acknowledged.
  virtual HRESULT SendEvent(int32_t ev, int32_t count) = 0;                 // slot 7
  // Events named by text have no provider in this library and are dropped; a null `parameters`
  // is no parameters. The map is read only by a provider of text events (none here, so it is
  // not touched), through the interface its QueryInterface gives for IStringMapView; a map
  // without one fails the call with E_NOINTERFACE.
  virtual HRESULT SendEvent(HSTRING ev) = 0;                                // slot 8
  virtual HRESULT SendEvent(HSTRING ev, IStringMapView* parameters) = 0;    // slot 9
  // Sent as "sc" with the counters; a null locale is the empty text and is stored as "".
  virtual HRESULT SetStoreLocale(HSTRING locale) = 0;                       // slot 10
};

struct IEventsFactory : IInspectable {
  TESSERA_IID("adsystem.impl.IEventsFactory");
  // Both arguments must be objects of this library.
  virtual HRESULT CreateInstance(ICommunicatorClass* communicator, IParametersClass* parameters,
                                 IEventsClass** result) = 0;  // slot 6
};

// "adsystem.impl.Advertisers", activated without arguments; it has no operations.
struct IAdvertisersClass : IInspectable {
  TESSERA_IID("adsystem.impl.IAdvertisersClass");
};

// The host's callbacks of rewarded video. Only video providers call them, directly on their own
// threads; this library holds no video provider, so they are never called.
struct IVideo : IInspectable {
  TESSERA_IID("adsystem.impl.IVideo");
  virtual HRESULT OnVideoLoad(EProviders provider) = 0;                                      // slot 6
  virtual HRESULT OnVideoOpen(EProviders provider) = 0;                                      // slot 7
  virtual HRESULT OnVideoClose(EProviders provider) = 0;                                     // slot 8
  virtual HRESULT OnVideoReward(EProviders provider, HSTRING currency, int32_t points) = 0;  // slot 9
};

// The video module: follows the server's priority list of video providers ("Video"). With no
// provider in this library, IsAvailable answers false and Show does nothing.
struct IVideoClass : IInspectable {
  TESSERA_IID("adsystem.impl.IVideoClass");
  virtual HRESULT IsAvailable(bool* result) = 0;  // slot 6
  virtual HRESULT Show() = 0;                     // slot 7
};

struct IVideoFactory : IInspectable {
  TESSERA_IID("adsystem.impl.IVideoFactory");
  // `listener` may be null; the other two must be objects of this library.
  virtual HRESULT CreateInstance(ICommunicatorClass* communicator, IVideo* listener, IParametersClass* parameters,
                                 IVideoClass** result) = 0;  // slot 6
};

// The kind of an offer-wall entry's image.
enum class ETextureTypes : int32_t { UNKNOWN = 0, JPEG = 1, PNG = 2 };

// One offer-wall entry, read from its cache folder; never changes once built. Activated with
// IActivationFactory::ActivateInstance it is an empty entry (null texts and link, UNKNOWN type).
struct IKarvelindOfferwallAdClass : IInspectable {
  TESSERA_IID("adsystem.impl.IKarvelindOfferwallAdClass");
  virtual HRESULT GetDescription(HSTRING* result) = 0;         // slot 6
  // The entry's link, an absolute URI, as its text.
  virtual HRESULT GetLink(HSTRING* result) = 0;                // slot 7
  // The absolute path of the entry's image file in the local folder.
  virtual HRESULT GetPath(HSTRING* result) = 0;                // slot 8
  virtual HRESULT GetTextureType(ETextureTypes* result) = 0;   // slot 9
  virtual HRESULT GetTitle(HSTRING* result) = 0;               // slot 10
};

// The host's callbacks of a KarvelindOfferwall, implemented by the host game; they arrive like the
// ICommunicator ones.
struct IKarvelindOfferwall : IInspectable {
  TESSERA_IID("adsystem.impl.IKarvelindOfferwall");
  // The list has been replaced and holds `adCount` entries (0 also when a language change emptied it).
  virtual HRESULT OnKarvelindOfferwallLoaded(int32_t adCount) = 0;  // slot 6
  // A request for the list produced no usable answer.
  virtual HRESULT OnKarvelindOfferwallLoadFailed() = 0;             // slot 7
};

// The offer wall: loads its list when the Communicator starts, when the language changes after
// that, and on RefreshAdsList, keeping each entry's image in the local folder.
struct IKarvelindOfferwallClass : IInspectable {
  TESSERA_IID("adsystem.impl.IKarvelindOfferwallClass");
  // The entry at `index`, or null when 0 <= index < count does not hold.
  virtual HRESULT GetAdByIndex(int32_t index, IKarvelindOfferwallAdClass** result) = 0;  // slot 6
  virtual HRESULT GetAdCount(int32_t* result) = 0;                                        // slot 7
  // Queues a load of the list and returns at once.
  virtual HRESULT RefreshAdsList() = 0;                                                   // slot 8
  // Slot 9 is the class's own `Release` (named so here because IUnknown::Release takes the name):
  // takes the offer wall out of its Communicator. Work under way completes and the list stays
  // readable. It does not drop a reference.
  virtual HRESULT ReleaseKarvelindOfferwall() = 0;                                        // slot 9
};

struct IKarvelindOfferwallFactory : IInspectable {
  TESSERA_IID("adsystem.impl.IKarvelindOfferwallFactory");
  // `communicator` and `parameters` must be this library's (E_INVALIDARG otherwise);
  // `iKarvelindOfferwall` may be null (no callbacks). Needs the AdSystem singleton while it works.
  virtual HRESULT CreateInstance(ICommunicatorClass* communicator, IKarvelindOfferwall* iKarvelindOfferwall,
                                 IParametersClass* parameters, IKarvelindOfferwallClass** result) = 0;  // slot 6
};

// The host's callbacks of an Offers module, implemented by the host game. They arrive like the
// Communicator's (through the AdSystem's queue); a failure the host returns comes back to it from
// the ExecuteCallbacks that ran the callback.
struct IOffers : IInspectable {
  TESSERA_IID("adsystem.impl.IOffers");
  // There is a current offer `id` of type `type` (an EOfferTypes value) with `timeLeft` minutes
  // left; `data` is its free-form data, never null (empty when the server gave none).
  virtual HRESULT OnOffersUpdate(int32_t id, int32_t type, int32_t timeLeft, HSTRING data) = 0;  // slot 6
  // An offer of type `type` starts in `timeUntilStart` minutes.
  virtual HRESULT OnOffersUpdateNext(int32_t type, int32_t timeUntilStart) = 0;                 // slot 7
  // The offer reported before is over.
  virtual HRESULT OnOffersExpired() = 0;                                                       // slot 8
};

// An Offers module: turns the session's answers into timed-offer callbacks. Create it after the
// Communicator and before Communicator.Start.
struct IOffersClass : IInspectable {
  TESSERA_IID("adsystem.impl.IOffersClass");
  // Slot 6 is the class's own operation `Release` (named so here because IUnknown::Release takes
  // the name): takes the module out of its Communicator; callbacks already posted still arrive.
  // It does not drop a reference.
  virtual HRESULT ReleaseOffers() = 0;  // slot 6
};

struct IOffersFactory : IInspectable {
  TESSERA_IID("adsystem.impl.IOffersFactory");
  // `communicator` must be a Communicator of this library; `iOffers` may be null (no callbacks).
  virtual HRESULT CreateInstance(ICommunicatorClass* communicator, IOffers* iOffers,
                                 IOffersClass** result) = 0;  // slot 6
};

// The host's callback of a Points module, implemented by the host game; it arrives like the
// Communicator's.
struct IPoints : IInspectable {
  TESSERA_IID("adsystem.impl.IPoints");
  // The server grants `count` points of type `type` (an EPointsTypes value) for the reward `name`
  // (may be null). *result true: the host has granted them, and they are reported to the server as
  // consumed; false: declined, so the server may offer them again. A failure counts as declined.
  virtual HRESULT OnPointsReceived(HSTRING name, int32_t count, int32_t type, bool* result) = 0;  // slot 6
};

// A Points module: hands the server's rewards to the host one at a time and reports the accepted
// ones back until the server acknowledges them. Create it after the Communicator and before
// Communicator.Start.
struct IPointsClass : IInspectable {
  TESSERA_IID("adsystem.impl.IPointsClass");
  // Slot 6 is the class's own operation `Release`: takes the module out of its Communicator;
  // accepted rewards not yet acknowledged stay stored for the next run. It does not drop a
  // reference.
  virtual HRESULT ReleasePoints() = 0;  // slot 6
};

struct IPointsFactory : IInspectable {
  TESSERA_IID("adsystem.impl.IPointsFactory");
  // `communicator` must be a Communicator of this library; `iPoints` may be null (every reward is
  // declined).
  virtual HRESULT CreateInstance(ICommunicatorClass* communicator, IPoints* iPoints,
                                 IPointsClass** result) = 0;  // slot 6
};

}  // namespace adsystem::impl
