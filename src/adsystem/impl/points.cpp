#include "adsystem/impl/points.h"

#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "adsystem/impl/json_text.h"
#include "adsystem/impl/utils.h"
#include "platform/errors.h"

namespace adsystem::impl {

namespace {

using platform::Error;
using platform::ErrorKind;
using platform::JsonNode;
using platform::Text;

struct Reward {
  Text name;
  int32_t count;
  int32_t type;
};

// Every element is read before the batch starts, so that an unreadable one cannot leave a batch
// waiting for an answer that never comes.
std::vector<Reward> readRewards(const JsonNode& rewards) {
  std::vector<Reward> read;
  for (const JsonNode& element : rewards.elements()) {
    read.push_back({OptTextFromJson(element, "name"), Utils::OptIntFromJson(&element, Text("count"), 0),
                    Utils::OptIntFromJson(&element, Text("type"), 0)});
  }
  return read;
}

// The stored list as the array to send, or nullopt when the value is not the text of a JSON array.
std::optional<JsonNode> storedList(const platform::SettingValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  if (!text) return std::nullopt;
  try {
    JsonNode list = JsonNode::parse(*text);
    if (list.isArray()) return list;
  } catch (const Error&) {
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<Points> Points::Create(std::shared_ptr<platform::Services> services,
                                       std::shared_ptr<Communicator> communicator,
                                       std::shared_ptr<PointsListener> listener) {
  if (!communicator) throw Error(ErrorKind::InvalidArgument, "Points: no Communicator");
  std::shared_ptr<Points> points(new Points(std::move(services), std::move(communicator), std::move(listener)));
  points->inter_ = std::make_shared<Interface>(points);
  points->communicator_->SetModule(ECommunicatorModule::MODULE_POINTS, registration(points, points->inter_.get()));
  return points;
}

Points::Points(std::shared_ptr<platform::Services> services, std::shared_ptr<Communicator> communicator,
               std::shared_ptr<PointsListener> listener)
    : services_(std::move(services)), listener_(std::move(listener)), communicator_(std::move(communicator)) {}

void Points::Release() { communicator_->SetModule(ECommunicatorModule::MODULE_POINTS, nullptr); }

// A stored value that is not the text of a JSON array can never be sent or acknowledged and would
// hold back every later reward, in this run and the next: it is dropped.
void Points::BuildRefreshQuery(JsonNode& query, bool, int64_t refreshCount) {
  std::lock_guard lock(consumedLock_);
  if (consumeRefreshId_ != 0) return;
  auto& settings = *services_->settings;
  const auto stored = settings.get(kPointsToConsumeKey);
  if (!stored) return;
  auto list = storedList(*stored);
  if (!list) {
    settings.remove(kPointsToConsumeKey);
    services_->log->write(std::string("Points: the stored \"") + kPointsToConsumeKey +
                          "\" is not a JSON array and was dropped");
    return;
  }
  query.set("consume", std::move(*list));
  consumeRefreshId_ = refreshCount;
}

void Points::Refresh(const JsonNode& data, int64_t refreshCount) {
  std::vector<Reward> rewards;
  {
    std::lock_guard lock(consumedLock_);
    auto& settings = *services_->settings;
    if (consumeRefreshId_ != 0) {
      if (consumeRefreshId_ != refreshCount) return;
      consumeRefreshId_ = 0;
      settings.remove(kPointsToConsumeKey);
    } else if (settings.get(kPointsToConsumeKey)) {
      return;  // a stored list waits to be sent; new rewards come after its acknowledgement
    }
    const JsonNode* list = data.find("rewards");
    if (!list) return;
    if (!list->isArray()) throw Error(ErrorKind::InvalidCast, "\"rewards\" is not an array");
    if (callbacksCount_.load() != 0) return;  // an earlier batch still waits for the host
    rewards = readRewards(*list);
    callbacksCount_.exchange(static_cast<int32_t>(rewards.size()));
  }
  // With callbacks run at once a host failure comes out of Post: every reward is still asked, so
  // the batch completes, and the first failure goes on to the poster.
  std::exception_ptr hostFailure;
  for (const Reward& reward : rewards) {
    try {
      AdSystem::Post([self = shared_from_this(), reward] { self->askHost(reward.name, reward.count, reward.type); });
    } catch (...) {
      if (!hostFailure) hostFailure = std::current_exception();
    }
  }
  if (hostFailure) std::rethrow_exception(hostFailure);
}

void Points::askHost(const Text& name, int32_t count, int32_t type) {
  bool granted = false;
  try {
    granted = listener_ && listener_->OnPointsReceived(name, count, type);
  } catch (...) {
    ProcessPoints(name, 0, type);
    throw;
  }
  ProcessPoints(name, granted ? count : 0, type);
}

void Points::RefreshFailed(int64_t refreshCount) {
  std::lock_guard lock(consumedLock_);
  if (consumeRefreshId_ == refreshCount) consumeRefreshId_ = 0;
}

void Points::ProcessPoints(const Text& name, int32_t count, int32_t type) {
  std::lock_guard lock(consumedLock_);
  consumed_.push_back({count, type, name});
  if (callbacksCount_.load() != static_cast<int32_t>(consumed_.size())) return;
  JsonNode list = JsonNode::array();
  for (const PointsGroup& group : consumed_) {
    if (group.points == 0) continue;
    JsonNode entry = JsonNode::object();
    entry.set("name", group.name ? JsonNode::text(*group.name) : JsonNode::null());
    entry.set("count", JsonNode::integer(group.points));
    if (group.type != 0) entry.set("type", JsonNode::integer(group.type));
    list.append(std::move(entry));
  }
  consumed_.clear();
  // The batch ends even when the store fails, so that later rewards are still taken.
  struct EndBatch {
    std::atomic<int32_t>& count;
    ~EndBatch() { count.exchange(0); }
  } endBatch{callbacksCount_};
  services_->settings->set(kPointsToConsumeKey, list.toIndented());
}

}  // namespace adsystem::impl
