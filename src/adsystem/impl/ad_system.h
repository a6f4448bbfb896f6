// AdSystem: the ad system's process-wide singleton. It is the only road by which the ad system
// calls the host game (every host callback is posted with AddCallback and runs either at once or
// when the host drains the queue with ExecuteCallbacks), it fans the host's life-cycle calls out
// to internal listeners, and it keeps the privacy consent status across runs.
//
// Thread rules: AddCallback and ExecuteCallbacks may run on any threads at once (the queue has its
// own lock, never held while a callback runs). The life-cycle calls, SetPlayerId,
// SetGDPRConsentStatus and listener changes come from the host's threads one at a time.
// Ownership: the host and the static slot share the instance; listeners are not owned.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/services.h"
#include "platform/text.h"
#include "tessera/adsystem.h"

namespace adsystem::impl {

// An internal listener of the singleton.
class IAdSystemNotification {
 public:
  virtual ~IAdSystemNotification() = default;
  virtual void ApplicationLaunching() = 0;
  virtual void ApplicationActivated() = 0;
  virtual void ApplicationDeactivated() = 0;
  // The listener must remove itself here (RemoveListener).
  virtual void ApplicationClosing() = 0;
  virtual void OnPlayerIdSet(const platform::Text& Id) = 0;
  virtual void OnGDPRConsentStatusUpdated(EGDPRConsentStatus newStatus) = 0;
};

class AdSystem {
 public:
  using Callback = std::function<void()>;

  // The singleton, created with `callbacksCount` if none exists. A failure to read the persisted
  // consent leaves the slot empty and raises Error(InvalidOperation).
  static std::shared_ptr<AdSystem> CreateAdSystemInstance(int32_t callbacksCount,
                                                          std::shared_ptr<platform::Services> services);
  // The singleton, or null before creation and after ApplicationClosing.
  static std::shared_ptr<AdSystem> GetAdSystemInstance();

  // Posts `task` to the singleton; dropped (false) when there is none, as happens to work still
  // under way after ApplicationClosing.
  static bool Post(Callback task);

  AdSystem(int32_t callbacksCount, std::shared_ptr<platform::Services> services);

  void ApplicationLaunching();
  void ApplicationActivated();
  void ApplicationDeactivated();
  // Asks every listener to remove itself, then empties the singleton slot.
  void ApplicationClosing();

  // Runs up to the configured count of queued callbacks on the calling thread; returns how many it
  // took. An error raised by a callback ends the call; the callbacks not yet taken stay queued.
  int32_t ExecuteCallbacks();

  EGDPRConsentStatus GetGDPRConsentStatus() const;
  void SetGDPRConsentStatus(EGDPRConsentStatus newConsentStatus);
  void SetPlayerId(const platform::Text& Id);

  // With a count of 0 runs `task` at once (errors reach the caller) and returns false; otherwise
  // queues it and returns true.
  bool AddCallback(Callback task);

  // A listener is held once however often it is added; the set does not own it.
  void AddListener(const std::shared_ptr<IAdSystemNotification>& listener);
  void RemoveListener(const IAdSystemNotification* listener);

 private:
  // Calls `notify` on every listener in order; a change of the set during a call stops the
  // fan-out with Error(InvalidOperation).
  void fanOut(const std::function<void(IAdSystemNotification&)>& notify);
  void ReadGDPRConsentStatusFromCache();
  void WriteGDPRConsentStatusToCache();

  std::shared_ptr<platform::Services> services_;
  int32_t executableCallbacksCount_;
  EGDPRConsentStatus gdprConsentStatus_ = EGDPRConsentStatus::UNKNOWN;

  std::mutex queueLock_;
  std::unique_ptr<std::deque<Callback>> callbacksQueue_;  // absent with a count of 0

  mutable std::mutex listenersLock_;  // never held while a listener runs
  std::vector<std::weak_ptr<IAdSystemNotification>> listeners_;
  uint64_t listenersVersion_ = 0;  // bumped on every real change of the set
};

}  // namespace adsystem::impl
