/*
 * Queues callbacks for the host, passes application events on to listeners and keeps the consent
 * status in the settings. A task enters through Post or AddCallback and either runs on the spot or
 * waits in a deque for ExecuteCallbacks. Events go through fanOut, which walks weakly held
 * listeners in order. Separate mutexes guard the singleton slot, the deque and the listener set;
 * the last two are free while tasks and listeners run, so these may call back into the class.
 */
#include "adsystem/impl/ad_system.h"

#include <algorithm>

#include "platform/errors.h"

namespace adsystem::impl {

namespace {

constexpr const char* kConsentKey = "AdSystemGDPRConsent";

// The singleton slot. Work items read it from pool threads while the host may be closing, so it
// is guarded even though the host creates and drops it from one thread.
std::mutex instanceLock;
std::shared_ptr<AdSystem> instance;

}  // namespace

std::shared_ptr<AdSystem> AdSystem::CreateAdSystemInstance(int32_t callbacksCount,
                                                           std::shared_ptr<platform::Services> services) {
  std::lock_guard lock(instanceLock);
  // When the singleton exists, both arguments are ignored. The constructor runs under
  // instanceLock, which is not recursive, so nothing it calls may come back to GetAdSystemInstance
  // or Post.
  if (!instance) instance = std::make_shared<AdSystem>(callbacksCount, std::move(services));
  return instance;
}

std::shared_ptr<AdSystem> AdSystem::GetAdSystemInstance() {
  std::lock_guard lock(instanceLock);
  return instance;
}

bool AdSystem::Post(Callback task) {
  auto system = GetAdSystemInstance();
  if (!system) return false;
  // The local shared_ptr keeps the singleton alive through a task that runs at once, even if the
  // slot is emptied meanwhile. AddCallback's result is dropped, so Post returns true for both run
  // and queued tasks.
  system->AddCallback(std::move(task));
  return true;
}

AdSystem::AdSystem(int32_t callbacksCount, std::shared_ptr<platform::Services> services)
    : services_(std::move(services)), executableCallbacksCount_(callbacksCount) {
  gdprConsentStatus_ = EGDPRConsentStatus::UNKNOWN;
  if (callbacksCount != 0) callbacksQueue_ = std::make_unique<std::deque<Callback>>();
  ReadGDPRConsentStatusFromCache();
}

bool AdSystem::AddCallback(Callback task) {
  if (executableCallbacksCount_ == 0) {
    if (task) task();
    return false;
  }
  std::lock_guard lock(queueLock_);
  callbacksQueue_->push_back(std::move(task));
  return true;
}

int32_t AdSystem::ExecuteCallbacks() {
  if (executableCallbacksCount_ == 0) return 0;
  int32_t n = 0;
  {
    std::lock_guard lock(queueLock_);
    const auto queued = static_cast<int64_t>(callbacksQueue_->size());
    // The number is fixed before any task runs. With -1 and 3 queued, n is 3, and a task posted by
    // one of them stays behind, so tasks that repost themselves cannot keep the call going
    // forever. With a count of 5 and 2 queued, n is 2.
    const int64_t limit = executableCallbacksCount_ == -1 ? queued : executableCallbacksCount_;
    n = static_cast<int32_t>(std::min(queued, limit));
  }
  for (int32_t i = 0; i < n; ++i) {
    Callback task;
    {
      std::lock_guard lock(queueLock_);
      if (callbacksQueue_->empty()) break;  // a second drainer took it
      // Removed before it runs: a task that throws is not run again, and the lock is free if the
      // task calls AddCallback.
      task = std::move(callbacksQueue_->front());
      callbacksQueue_->pop_front();
    }
    if (task) task();
  }
  return n;
}

void AdSystem::fanOut(const std::function<void(IAdSystemNotification&)>& notify) {
  for (size_t i = 0;; ++i) {
    // Keeps the listener alive through the call. It is declared before the later lock and so
    // destroyed after it, which lets a listener that dies here call RemoveListener without a
    // deadlock.
    std::shared_ptr<IAdSystemNotification> listener;
    uint64_t version = 0;
    {
      std::lock_guard lock(listenersLock_);
      if (i >= listeners_.size()) return;
      listener = listeners_[i].lock();
      version = listenersVersion_;
    }
    if (!listener) continue;  // its owner is gone; nothing to tell
    notify(*listener);
    std::lock_guard lock(listenersLock_);
    // Removal shifts positions: if listener 0 removed itself, listener 1 would move to index 0 and
    // be skipped at i = 1. The version reveals such a change.
    if (listenersVersion_ != version)
      throw platform::Error(platform::ErrorKind::InvalidOperation,
                            "the listener set was changed during a notification");
  }
}

void AdSystem::ApplicationLaunching() { fanOut([](auto& l) { l.ApplicationLaunching(); }); }
void AdSystem::ApplicationActivated() { fanOut([](auto& l) { l.ApplicationActivated(); }); }
void AdSystem::ApplicationDeactivated() { fanOut([](auto& l) { l.ApplicationDeactivated(); }); }

void AdSystem::ApplicationClosing() {
  for (;;) {
    std::weak_ptr<IAdSystemNotification> first;
    {
      std::lock_guard lock(listenersLock_);
      if (listeners_.empty()) break;
      first = listeners_.front();
    }
    if (auto listener = first.lock()) listener->ApplicationClosing();
    // A listener that did not remove itself (or whose owner is gone) is removed here, so the
    // loop always ends.
    std::lock_guard lock(listenersLock_);
    // Compares ownership, which also works for expired entries. With A and B held, an A that
    // removed itself leaves B in front; B differs from first and stays for the next round. An A
    // still in front is erased.
    if (!listeners_.empty() && !listeners_.front().owner_before(first) && !first.owner_before(listeners_.front())) {
      listeners_.erase(listeners_.begin());
      ++listenersVersion_;
    }
  }
  // The slot is emptied last, so listeners can still Post while they close.
  std::lock_guard lock(instanceLock);
  instance.reset();
}

void AdSystem::SetPlayerId(const platform::Text& Id) {
  fanOut([&](auto& l) { l.OnPlayerIdSet(Id); });
}

EGDPRConsentStatus AdSystem::GetGDPRConsentStatus() const { return gdprConsentStatus_; }

void AdSystem::SetGDPRConsentStatus(EGDPRConsentStatus newConsentStatus) {
  if (newConsentStatus == gdprConsentStatus_) return;
  gdprConsentStatus_ = newConsentStatus;
  // Stored before the listeners are told, so an error from a listener does not lose the new
  // status.
  WriteGDPRConsentStatusToCache();
  fanOut([&](auto& l) { l.OnGDPRConsentStatusUpdated(newConsentStatus); });
}

void AdSystem::ReadGDPRConsentStatusFromCache() {
  std::optional<int32_t> stored;
  try {
    stored = services_->settings->getInt32(kConsentKey);
  } catch (const platform::Error& e) {
    // Only a value of the wrong type is reworded as InvalidOperation; other errors pass unchanged,
    // and a missing value becomes UNKNOWN below.
    if (e.kind() != platform::ErrorKind::InvalidCast) throw;
    throw platform::Error(platform::ErrorKind::InvalidOperation,
                          std::string("\"") + kConsentKey + "\" does not hold a 32-bit integer");
  }
  gdprConsentStatus_ = stored ? static_cast<EGDPRConsentStatus>(*stored) : EGDPRConsentStatus::UNKNOWN;
}

void AdSystem::WriteGDPRConsentStatusToCache() {
  services_->settings->set(kConsentKey, static_cast<int32_t>(gdprConsentStatus_));
}

void AdSystem::AddListener(const std::shared_ptr<IAdSystemNotification>& listener) {
  std::lock_guard lock(listenersLock_);
  for (const auto& held : listeners_)
    if (held.lock() == listener) return;
  listeners_.push_back(listener);
  ++listenersVersion_;
}

void AdSystem::RemoveListener(const IAdSystemNotification* listener) {
  std::lock_guard lock(listenersLock_);
  auto it = std::find_if(listeners_.begin(), listeners_.end(),
                         [&](const auto& held) { return held.lock().get() == listener; });
  if (it == listeners_.end()) return;
  listeners_.erase(it);
  ++listenersVersion_;
}

}  // namespace adsystem::impl
