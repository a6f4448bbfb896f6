/*
 * Stands in for the user interface by storing requests under one mutex for a test to read back.
 * Toasts enter the schedule with an id and leave it by removal or through deliverDue(), which
 * moves them to the delivered list. No timer runs here, so a toast whose time has passed stays
 * scheduled until that call.
 */
#include <algorithm>

#include "platform/errors.h"
#include "platform/testing/ui_recording.h"

namespace platform {

uint64_t RecordingUi::addToSchedule(const Toast& toast) {
  if (toast.deliveryTime <= WallClock::now())
    throw Error(ErrorKind::InvalidArgument, "a toast's delivery time must be in the future");
  std::lock_guard lock(mutex_);
  scheduled_.push_back({nextId_, toast});
  // Returns the id just stored and then steps on, so ids count up from 1 and are not reused after
  // a removal.
  return nextId_++;
}

std::vector<ScheduledToast> RecordingUi::scheduledToasts() {
  std::lock_guard lock(mutex_);
  return scheduled_;
}

void RecordingUi::removeFromSchedule(uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(scheduled_, [id](const ScheduledToast& s) { return s.id == id; });
}

bool RecordingUi::setPreferredLaunchWindowingMode(WindowingMode mode) {
  std::lock_guard lock(mutex_);
  // While window settings are absent, the request is refused and any mode stored earlier is kept.
  if (!windowSettings_) return false;
  launchMode_ = mode;
  return true;
}

bool RecordingUi::setPreferredMinSize(WindowSize size) {
  std::lock_guard lock(mutex_);
  if (!windowSettings_) return false;
  minSize_ = size;
  return true;
}

bool RecordingUi::launchUri(const std::string& uri) {
  if (!isLaunchableUri(uri)) throw Error(ErrorKind::InvalidArgument, "not a launchable URI");
  std::lock_guard lock(mutex_);
  // Recorded even when the scripted result is false; only a URI rejected above is left out.
  launched_.push_back(uri);
  return launchResult_;
}

void RecordingUi::deliverDue(WallClock::time_point now) {
  std::lock_guard lock(mutex_);
  // Copies first and erases afterwards with the same test, so no toast is lost or delivered twice.
  // Delivery follows scheduling order, not delivery time.
  for (const auto& s : scheduled_)
    if (s.toast.deliveryTime <= now) delivered_.push_back(s.toast);
  std::erase_if(scheduled_, [now](const ScheduledToast& s) { return s.toast.deliveryTime <= now; });
}

std::vector<Toast> RecordingUi::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

std::vector<std::string> RecordingUi::launchedUris() const {
  std::lock_guard lock(mutex_);
  return launched_;
}

void RecordingUi::setLaunchResult(bool result) {
  std::lock_guard lock(mutex_);
  launchResult_ = result;
}

void RecordingUi::setWindowSettingsAvailable(bool available) {
  std::lock_guard lock(mutex_);
  windowSettings_ = available;
}

std::optional<WindowingMode> RecordingUi::launchWindowingMode() const {
  std::lock_guard lock(mutex_);
  return launchMode_;
}

std::optional<WindowSize> RecordingUi::minSize() const {
  std::lock_guard lock(mutex_);
  return minSize_;
}

}  // namespace platform
