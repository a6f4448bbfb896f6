/*
 * Turns the offer fields of an answer into callbacks posted through AdSystem: a current offer, a
 * coming one or an expiry. Live and replayed answers take separate paths that share one reader,
 * the posting helpers and lastOfferType_, which decides whether an answer without an offer means
 * an expiry. The replay path first takes the elapsed whole minutes off both times.
 */
#include "adsystem/impl/offers.h"

#include "adsystem/impl/json_text.h"
#include "adsystem/impl/utils.h"
#include "platform/errors.h"

namespace adsystem::impl {

namespace {

using platform::JsonNode;
using platform::Text;

constexpr int64_t kMillisecondsPerMinute = 60000;

// The offer members of one answer, all read before anything is posted.
struct OfferMembers {
  int32_t id = 0;
  int32_t type = 0;
  int32_t time = 0;
  int32_t nextType = 0;
  int32_t nextTime = 0;
  std::string data;
};

// The names cross over: "OfferUID" becomes the id, while "OfferID" becomes the type, whose 0 means
// no current offer.
OfferMembers readOfferMembers(const JsonNode& answer) {
  OfferMembers offer;
  offer.id = Utils::OptIntFromJson(&answer, Text("OfferUID"), 0);
  offer.type = Utils::OptIntFromJson(&answer, Text("OfferID"), 0);
  offer.time = Utils::OptIntFromJson(&answer, Text("OfferTime"), 0);
  offer.nextType = Utils::OptIntFromJson(&answer, Text("NextOfferID"), 0);
  offer.nextTime = Utils::OptIntFromJson(&answer, Text("NextOfferTime"), 0);
  offer.data = OptTextFromJson(answer, "OfferData").value_or("");
  return offer;
}

}  // namespace

std::shared_ptr<Offers> Offers::Create(std::shared_ptr<platform::Services> services,
                                       std::shared_ptr<Communicator> communicator,
                                       std::shared_ptr<OffersListener> listener) {
  if (!communicator) throw platform::Error(platform::ErrorKind::InvalidArgument, "Offers: no Communicator");
  std::shared_ptr<Offers> offers(new Offers(std::move(services), std::move(communicator), std::move(listener)));
  // The adapter needs a weak pointer to the module, so it can be built only once a shared_ptr owns
  // the module, and it must exist before registration passes it on.
  offers->inter_ = std::make_shared<Interface>(offers);
  offers->communicator_->SetModule(ECommunicatorModule::MODULE_OFFERS, registration(offers, offers->inter_.get()));
  return offers;
}

Offers::Offers(std::shared_ptr<platform::Services> services, std::shared_ptr<Communicator> communicator,
               std::shared_ptr<OffersListener> listener)
    : services_(std::move(services)), communicator_(std::move(communicator)), listener_(std::move(listener)) {}

// The module shares the Communicator whose table shares the module; emptying the slot breaks that
// cycle.
void Offers::Release() { communicator_->SetModule(ECommunicatorModule::MODULE_OFFERS, nullptr); }

void Offers::Refresh(const JsonNode& data, int64_t) {
  const OfferMembers offer = readOfferMembers(data);
  std::lock_guard lock(lock_);
  // Answers with types 5, 0, 0 post an update, then one expiry, then nothing, because the second
  // answer sets lastOfferType_ to 0.
  if (offer.type != 0) {
    postUpdate(offer.id, offer.type, offer.time, offer.data);
  } else if (lastOfferType_ != 0) {
    postExpired();
  }
  if (offer.nextType != 0) postUpdateNext(offer.nextType, offer.nextTime);
  lastOfferType_ = offer.type;
}

// The replay counts the minutes since the answer's stamp was accepted across a wrap of the tick
// count; a replayed time that has run out posts nothing.
void Offers::RefreshFromCache(const JsonNode& json, int64_t, int64_t savedUptim) {
  const OfferMembers offer = readOfferMembers(json);
  // At most 2^32 ms: about 71,583 minutes, well inside 32 bits.
  const int64_t elapsedMinutes =
      platform::ticksSince(savedUptim, services_->clock->tickCount()) / kMillisecondsPerMinute;
  std::lock_guard lock(lock_);
  if (offer.type != 0) {
    // In 64 bits so that no time from the server can overflow; a positive result fits in 32.
    const int64_t left = int64_t{offer.time} - elapsedMinutes;
    // Division drops the part minute: an offer of 90 minutes replayed after 30.5 has 60 left, and
    // after 90 it has 0 and counts as over.
    if (left >= 1) {
      lastOfferType_ = offer.type;
      postUpdate(offer.id, offer.type, static_cast<int32_t>(left), offer.data);
    } else {
      // With 0 here, a following live answer without an offer posts no expiry for this one.
      lastOfferType_ = 0;
    }
  }
  if (offer.nextType != 0) {
    const int64_t start = int64_t{offer.nextTime} - elapsedMinutes;
    if (start >= 1) postUpdateNext(offer.nextType, static_cast<int32_t>(start));
  }
}

// The callback holds the listener and copies of the values, not the module, so it can still run
// after the module is gone.
void Offers::postUpdate(int32_t id, int32_t type, int32_t timeLeft, const std::string& data) {
  AdSystem::Post([listener = listener_, id, type, timeLeft, data] {
    if (listener) listener->OnOffersUpdate(id, type, timeLeft, data);
  });
}

void Offers::postUpdateNext(int32_t type, int32_t timeUntilStart) {
  AdSystem::Post([listener = listener_, type, timeUntilStart] {
    if (listener) listener->OnOffersUpdateNext(type, timeUntilStart);
  });
}

void Offers::postExpired() {
  AdSystem::Post([listener = listener_] {
    if (listener) listener->OnOffersExpired();
  });
}

}  // namespace adsystem::impl
