// The Communicator's refresh cycle: the start-up work with the replay of the saved answer, the
// refresh tasks with their count that keeps the chain of passes single, and the passes with their
// outcomes. Every pass that asked the modules for members ends with Refresh or RefreshFailed for
// its id and with a successor, so no module waits on a pass for ever and the cycle only stops
// while offline.
#include <chrono>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "adsystem/impl/communicator.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace adsystem::impl {

using platform::Error;
using platform::ErrorKind;
using platform::JsonNode;

namespace {

constexpr int64_t kRetryDelaySec = 60;
constexpr int64_t kDefaultRefreshSec = 60;
constexpr const char* kResponseKey = "AdSystemResponse";
constexpr const char* kResponseUpTimeKey = "AdSystemResponseUpTime";
constexpr const char* kResponseSavedOnKey = "AdSystemResponseSavedOn";

using platform::currentExceptionText;

// An answer's "Stamp" or "Refresh": a JSON integer, a whole number, or text holding an integer;
// `absent` when the member is missing or null. Anything else raises.
int64_t integerMember(const JsonNode& answer, std::string_view name, int64_t absent) {
  const JsonNode* value = answer.find(name);
  if (!value || value->isNull()) return absent;
  if (value->isInteger()) return value->asInt64();
  if (value->isText()) return platform::parseDecimal(value->asText(), name);
  if (value->isFloat()) {
    const double d = value->asDouble();
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<int64_t>(d);
  }
  throw Error(ErrorKind::Format, "\"" + std::string(name) + "\" is not an integer");
}

// Seconds as a scheduler delay: below 0 counts as 0, beyond what a timer takes as the longest.
std::chrono::milliseconds delayOf(int64_t seconds) {
  using std::chrono::milliseconds;
  if (seconds <= 0) return milliseconds::zero();
  constexpr milliseconds longest = platform::Scheduler::maxDelay();
  if (seconds >= longest.count() / 1000) return longest;
  return milliseconds(seconds * 1000);
}

// A saved value of the expected type, or nothing (absent or of another type).
template <class T>
std::optional<T> savedValue(platform::SettingsStore& settings, const char* key) {
  const auto value = settings.get(key);
  if (!value || !std::holds_alternative<T>(*value)) return std::nullopt;
  return std::get<T>(*value);
}

}  // namespace

void Communicator::Start() {
  {
    std::lock_guard lock(statesFlagsLock_);
    stateFlags_.store(stateFlags_.load() | STATE_IS_STARTED | STATE_IS_STOPPED);
  }
  services_->scheduler->post([self = shared_from_this()] { self->startUp(); });
}

// A module failing in Start ends the start-up before the first pass; the next activation after a
// deactivation still schedules one, since started and stopped stay set. The saved answer is only a
// head start: one that cannot be parsed, or that a module fails to replay, is logged and the
// session starts all the same, or a bad answer once saved would hold back the first refresh of
// every later run.
void Communicator::startUp() {
  try {
    forEachModule([](ICommunicatorModule& module) { module.Start(); });
  } catch (...) {
    services_->log->write("Communicator: the start-up ended before the first refresh: " + currentExceptionText());
    return;
  }
  try {
    auto& settings = *services_->settings;
    const auto text = savedValue<std::string>(settings, kResponseKey);
    const auto upTime = savedValue<int64_t>(settings, kResponseUpTimeKey);
    const auto savedOn = savedValue<int64_t>(settings, kResponseSavedOnKey);
    if (text) {
      const JsonNode saved = JsonNode::parse(*text);
      if (!saved.isNull() && upTime && savedOn) {
        forEachModule([&](ICommunicatorModule& module) {
          try {
            module.RefreshFromCache(saved, *savedOn, *upTime);
          } catch (...) {
            services_->log->write("Communicator: a module could not replay the saved answer: " +
                                  currentExceptionText());
          }
        });
      }
    }
  } catch (...) {
    services_->log->write("Communicator: the saved answer is not replayed: " + currentExceptionText());
  }
  ApplicationActivated();
}

// The chain of passes stays single however passes overlap. A pass's own request for a successor
// (recursive) and the network's return are granted at once only when no other task is counted.
// While other passes run, the first such request is kept and granted when the last of them
// completes: so overlapping passes that end together neither both schedule a successor nor are
// both refused. Refused outright while a task waits for its turn or a kept request stands, since
// that one carries the chain. An activation's request (forced) is always granted and carries the
// chain from then on, so it drops a kept request.
void Communicator::AddRefreshTask(int64_t delayInSec, bool forced, bool recursive) {
  {
    std::lock_guard lock(refreshTaskCountLock_);
    if (forced) {
      keptRequest_.reset();
    } else {
      if (waitingTaskCount_ > 0 || keptRequest_) return;
      const int32_t others = refreshTaskCount_ - (recursive ? 1 : 0);
      if (others > 0) {
        keptRequest_ = delayInSec;
        return;
      }
    }
    ++refreshTaskCount_;
    ++waitingTaskCount_;
  }
  queueRefreshTask(delayInSec);
}

void Communicator::queueRefreshTask(int64_t delayInSec) {
  services_->scheduler->postAfter(delayOf(delayInSec), [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      {
        std::lock_guard lock(self->refreshTaskCountLock_);
        --self->waitingTaskCount_;
      }
      self->runRefreshTask();
    }
  });
}

void Communicator::endRefreshTask() {
  std::optional<int64_t> kept;
  {
    std::lock_guard lock(refreshTaskCountLock_);
    --refreshTaskCount_;
    if (refreshTaskCount_ == 0 && keptRequest_) {
      kept = std::exchange(keptRequest_, std::nullopt);
      ++refreshTaskCount_;
      ++waitingTaskCount_;
    }
  }
  if (kept) queueRefreshTask(*kept);
}

void Communicator::completeRefreshTask(const std::function<bool()>& pass) {
  bool held = false;
  try {
    held = pass();
  } catch (...) {
    services_->log->write("Communicator: a refresh failed: " + currentExceptionText());
    AddRefreshTask(kRetryDelaySec, false, true);
  }
  if (!held) endRefreshTask();
}

void Communicator::runRefreshTask() {
  completeRefreshTask([this] { return RefreshSession(); });
}

bool Communicator::RefreshSession() {
  bool testMode = false;
  bool offline = false;
  {
    std::lock_guard lock(statesFlagsLock_);
    const int32_t flags = stateFlags_.load();
    testMode = (flags & STATE_IS_TEST_MODE) != 0;
    offline = (flags & STATE_CONNECTED_TO_INTERNET) == 0;
    if (offline) {
      stateFlags_.store(flags | STATE_IS_CANCELED);
    } else if (!gateOpen_) {
      // Held without a thread; ApplicationActivated lets it go on.
      heldPasses_.push_back(testMode);
      return true;
    }
  }
  if (offline) {
    post(&CommunicatorListener::OnCommunicatorResponseReceiveFailed);
    return false;
  }
  continuePass(testMode);
  return true;  // finishPass completes the task
}

void Communicator::resumeHeldPass(bool testMode) {
  completeRefreshTask([this, testMode] {
    continuePass(testMode);
    return true;  // finishPass completes the task
  });
}

void Communicator::continuePass(bool testMode) {
  const int64_t id = refreshCount_.fetch_add(1) + 1;
  JsonNode query = JsonNode::object();
  try {
    forEachModule([&](ICommunicatorModule& module) { module.BuildRefreshQuery(query, testMode, id); });
  } catch (...) {
    // The modules asked before the failing one hold what they added for this pass; nothing went out.
    forEachModule([&](ICommunicatorModule& module) { module.RefreshFailed(id); });
    throw;
  }
  query.set("cm", JsonNode::text("ss"));
  // No thread waits for the answer: it completes the task on a pool thread.
  SendRequestAsync(std::move(query), true, [self = shared_from_this(), id](std::optional<std::string> answer) {
    self->finishPass(id, std::move(answer));
  });
}

void Communicator::finishPass(int64_t id, std::optional<std::string> answer) {
  completeRefreshTask([&] {
    if (!answer) {
      failPass(id);
      return false;
    }
    try {
      acceptOrReject(std::move(*answer), id);
    } catch (...) {
      services_->log->write("Communicator: refresh " + std::to_string(id) + ": the answer cannot be handled: " +
                            currentExceptionText());
      failPass(id);
    }
    return false;
  });
}

void Communicator::acceptOrReject(std::string answer, int64_t id) {
  int64_t next = kDefaultRefreshSec;
  {
    // The tree lives only while the modules read it, so it is gone before the text is saved.
    const JsonNode json = JsonNode::parse(answer);
    if (!json.isObject()) throw Error(ErrorKind::Format, "the answer is not a JSON object");
    const int64_t stamp = integerMember(json, "Stamp", 0);

    // Two passes may answer close together: only a stamp greater than the one held wins.
    int64_t current = currentStamp_.load();
    do {
      if (stamp <= current) {
        next = integerMember(json, "Refresh", kDefaultRefreshSec);
        services_->log->write("Communicator: refresh " + std::to_string(id) + ": stamp " + std::to_string(stamp) +
                              " is not newer than " + std::to_string(current) + "; answer rejected");
        forEachModule([&](ICommunicatorModule& module) { module.RefreshFailed(id); });
        post(&CommunicatorListener::OnCommunicatorResponseReceiveFailed);
        AddRefreshTask(next, false, true);
        return;
      }
    } while (!currentStamp_.compare_exchange_weak(current, stamp));
    stampUpdate_.store(platform::widenTick(services_->clock->tickCount()));
    {
      std::lock_guard lock(statesFlagsLock_);
      const int32_t flags = stateFlags_.load();
      stateFlags_.store(json.find("TestMode") ? (flags | STATE_IS_TEST_MODE) : (flags & ~STATE_IS_TEST_MODE));
    }

    forEachModule([&](ICommunicatorModule& module) {
      try {
        module.Refresh(json, id);
      } catch (...) {
        services_->log->write("Communicator: refresh " + std::to_string(id) + ": a module failed to read the answer: " +
                              currentExceptionText());
      }
    });
    post(&CommunicatorListener::OnCommunicatorResponseReceived);
    next = integerMember(json, "Refresh", kDefaultRefreshSec);
  }
  AddRefreshTask(next, false, true);

  // Together, so a replay never pairs this answer with another one's times. The text is moved into
  // the change, never copied.
  std::vector<platform::SettingChange> changes;
  changes.reserve(3);
  changes.push_back({kResponseKey, std::move(answer)});
  changes.push_back({kResponseUpTimeKey, stampUpdate_.load()});
  changes.push_back({kResponseSavedOnKey, platform::widenTick(services_->clock->tickCount())});
  services_->settings->apply(changes);
}

void Communicator::failPass(int64_t id) {
  forEachModule([&](ICommunicatorModule& module) { module.RefreshFailed(id); });
  post(&CommunicatorListener::OnCommunicatorResponseReceiveFailed);
  AddRefreshTask(kRetryDelaySec, false, true);
}

}  // namespace adsystem::impl
