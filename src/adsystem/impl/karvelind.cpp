/*
 * Counts events by number in a JSON object kept as text in the local settings, so the totals live
 * there and not in the instance. SendEvent adds to a counter, GetEventsForKarvelind reads them
 * all, and ConsumeEventsForKarvelind later subtracts a snapshot read earlier, leaving what was
 * counted in between. Both writers hold the events lock from read to store. The instance itself is
 * shared and counted under a separate class lock, and the store locale is a plain setting beside
 * the counters.
 */
#include "adsystem/impl/karvelind.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "platform/errors.h"

namespace adsystem::impl {

using platform::JsonNode;

namespace {

int32_t clampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// A member's count: JSON null or a missing member is 0.
int32_t countOf(const JsonNode& counters, std::string_view key) {
  return Utils::OptIntFromJson(&counters, std::string(key), 0);
}

}  // namespace

std::mutex Karvelind::classLock_;
std::shared_ptr<Karvelind> Karvelind::instance_;
int32_t Karvelind::refCount_ = 0;

Karvelind::Karvelind(std::shared_ptr<Parameters> parameters, std::shared_ptr<platform::Services> services)
    : parameters_(std::move(parameters)), services_(std::move(services)) {}

std::shared_ptr<Karvelind> Karvelind::Initialize(std::shared_ptr<Parameters> parameters,
                                                 std::shared_ptr<platform::Services> services) {
  if (!parameters || !services || !services->settings)
    throw platform::Error(platform::ErrorKind::InvalidArgument, "Karvelind needs parameters and settings");
  std::lock_guard lock(classLock_);
  ++refCount_;
  // While an instance exists, the arguments of a further call are dropped and the caller gets the
  // one built from the first caller's parameters and services.
  if (!instance_) instance_.reset(new Karvelind(std::move(parameters), std::move(services)));
  return instance_;
}

void Karvelind::Release() { ReleaseBase(); }

void Karvelind::ReleaseBase() {
  std::lock_guard lock(classLock_);
  // Without this check, a late release through an old instance would take a use away from the
  // users of its successor.
  if (instance_.get() != this) return;
  if (--refCount_ <= 0) {
    refCount_ = 0;
    instance_.reset();  // the callers still hold this object
  }
}

void Karvelind::GetParameters(JsonNode& container) { GetParametersBase(container); }

void Karvelind::GetParametersBase(JsonNode& container) {
  // Tests presence, not content: a stored empty locale is still reported, as an empty text.
  if (auto locale = GetStoreLocaleForKarvelind()) container.set("Store country", JsonNode::text(std::move(*locale)));
}

void Karvelind::SendEvent(const platform::Text&) {}
void Karvelind::SendEvent(const platform::Text&, const EventParameters&) {}

void Karvelind::SendEvent(int32_t ev, int32_t count) {
  // Held until the store, or two concurrent calls could read the same total and one count would be
  // lost.
  std::lock_guard lock(eventsLock_);
  auto counters = GetEventsForKarvelind();
  if (!counters) return;
  const std::string key = std::to_string(ev);
  // Added in 64 bits so the sum cannot overflow before the clamp: 2147483647 plus 1 gives
  // 2147483648, stored as 2147483647.
  const int64_t sum = int64_t{countOf(*counters, key)} + count;
  counters->set(key, JsonNode::integer(clampToInt32(sum)));
  storeEvents(*counters);
}

// A null locale is the empty text, as the runtime's strings make them one; it is stored, and goes
// out as "sc": "".
void Karvelind::SetStoreLocale(const platform::Text& locale) {
  services_->settings->set(kLocaleKey, locale.value_or(std::string()));
}

platform::Text Karvelind::GetStoreLocaleForKarvelind() {
  auto value = services_->settings->get(kLocaleKey);
  if (!value || !std::holds_alternative<std::string>(*value)) return std::nullopt;
  return std::get<std::string>(std::move(*value));
}

// Takes no lock itself: SendEvent and ConsumeEventsForKarvelind call it with the non-recursive
// events lock already held.
std::optional<JsonNode> Karvelind::GetEventsForKarvelind() {
  auto value = services_->settings->get(kEventsKey);
  // Nothing stored yet is an empty set, so the first event counts up from 0; null is kept for
  // values that must not be overwritten.
  if (!value) return JsonNode::object();
  if (!std::holds_alternative<std::string>(*value)) return std::nullopt;
  // Unreadable counters must not fail the host's calls or every refresh pass; they stay stored
  // for whoever looks at them, and counting resumes once the key holds an object again.
  try {
    JsonNode counters = JsonNode::parse(std::get<std::string>(*value));
    if (counters.isObject()) return counters;
  } catch (const platform::Error&) {
  }
  if (services_->log) services_->log->write("Karvelind: the stored event counters are not a JSON object");
  return std::nullopt;
}

void Karvelind::ConsumeEventsForKarvelind(const JsonNode& events) {
  std::lock_guard lock(eventsLock_);
  auto counters = GetEventsForKarvelind();
  if (!counters) return;
  std::vector<JsonNode::Member> kept;
  for (const auto& [key, stored] : counters->members()) {
    const JsonNode* sent = events.find(key);
    if (!sent) {
      kept.emplace_back(key, stored);
      continue;
    }
    // With 7 stored and 5 in the snapshot, 2 stays for the next upload; with 5 and 5 the key is
    // dropped.
    const int64_t remaining = int64_t{countOf(*counters, key)} - countOf(events, key);
    if (remaining != 0) kept.emplace_back(key, JsonNode::integer(clampToInt32(remaining)));
  }
  JsonNode result = JsonNode::object();
  for (auto& [key, value] : kept) result.set(key, std::move(value));
  storeEvents(result);
}

void Karvelind::storeEvents(const JsonNode& counters) { services_->settings->set(kEventsKey, counters.toIndented()); }

}  // namespace adsystem::impl
