// A user interface that records what it is asked to do.
// Test-only: built into tessera_platform_testing, never into libtessera.so.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "platform/ui.h"

namespace platform {

// A double that records everything: toasts stay scheduled until removed or deliverDue(), launched
// URIs are kept, window settings are kept. Launch results are scripted (true by default); the
// window settings can be made absent, as on a platform without them.
class RecordingUi : public Ui {
 public:
  uint64_t addToSchedule(const Toast& toast) override;
  std::vector<ScheduledToast> scheduledToasts() override;
  void removeFromSchedule(uint64_t id) override;
  bool setPreferredLaunchWindowingMode(WindowingMode mode) override;
  bool setPreferredMinSize(WindowSize size) override;
  bool launchUri(const std::string& uri) override;

  // Moves the toasts whose time has come (at `now`) from the schedule to delivered().
  void deliverDue(WallClock::time_point now = WallClock::now());
  std::vector<Toast> delivered() const;
  std::vector<std::string> launchedUris() const;
  void setLaunchResult(bool result);
  void setWindowSettingsAvailable(bool available);
  std::optional<WindowingMode> launchWindowingMode() const;
  std::optional<WindowSize> minSize() const;

 private:
  mutable std::mutex mutex_;
  uint64_t nextId_ = 1;
  std::vector<ScheduledToast> scheduled_;
  std::vector<Toast> delivered_;
  std::vector<std::string> launched_;
  bool launchResult_ = true;
  bool windowSettings_ = true;
  std::optional<WindowingMode> launchMode_;
  std::optional<WindowSize> minSize_;
};

}  // namespace platform
