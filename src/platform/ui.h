// The platform's user interface as the components need it: scheduled two-line toasts, the window
// settings of the application's view (launch mode, minimum size) and launching a URI with the
// application registered for its scheme.
//
// Thread rules: every call may come from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/helper_path.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace platform {

using WallClock = std::chrono::system_clock;

struct Toast {
  std::string title;
  std::string message;
  WallClock::time_point deliveryTime;
};

struct ScheduledToast {
  uint64_t id = 0;  // unique within its Ui, from 1
  Toast toast;
};

enum class WindowingMode : int32_t { Auto = 0, PreferredLaunchViewSize = 1, FullScreen = 2 };

struct WindowSize {
  double width = 0;
  double height = 0;
  bool operator==(const WindowSize&) const = default;
};

class Ui {
 public:
  virtual ~Ui() = default;

  // Schedules `toast` for the application; returns its id. A delivery time that is not in the
  // future is refused with Error(InvalidArgument) and nothing is scheduled.
  virtual uint64_t addToSchedule(const Toast& toast) = 0;
  // The toasts scheduled and not yet delivered, in scheduling order: a snapshot.
  virtual std::vector<ScheduledToast> scheduledToasts() = 0;
  // Takes the toast `id` off the schedule; an id that is no longer scheduled changes nothing.
  virtual void removeFromSchedule(uint64_t id) = 0;

  // The launch mode of later launches. False when the platform has no such setting (nothing
  // changes then).
  virtual bool setPreferredLaunchWindowingMode(WindowingMode mode) = 0;
  // The view's preferred minimum size. False when the platform has no such setting.
  virtual bool setPreferredMinSize(WindowSize size) = 0;

  // Opens `uri` with the application registered for its scheme; false when that did not succeed.
  // `uri` must be an absolute URI (isLaunchableUri); Error(InvalidArgument) otherwise.
  virtual bool launchUri(const std::string& uri) = 0;
};

// Whether `uri` starts with a scheme (a letter, then letters, digits, "+", "-" or ".", then ":")
// and holds only printable ASCII without blanks, so that it stays one URI wherever it is handed.
bool isLaunchableUri(std::string_view uri);

struct LinuxUiOptions {
  std::string applicationName;  // shown with each toast
  std::string localFolder;      // window settings go to <localFolder>/window_settings.json
  std::shared_ptr<SettingsStore> settings;  // the scheduled toasts, under kScheduledToastsKey
  std::shared_ptr<Log> log;
  std::string launcher = "xdg-open";    // run as: launcher <uri>
  std::string notifier = "notify-send";  // run as: notifier --app-name=<name> -- <title> <message>
  std::string serviceManager = "systemd-run";  // a transient timer of the user's service manager
  std::string serviceControl = "systemctl";    // stops such a timer
  std::string helper;  // the library's own toast helper (tessera-toast); empty: none
  std::string helperMissing;  // with no helper: why (where it was looked for), logged with a refused toast
};

// The local-settings key of the scheduled toasts: a JSON array, one object per toast ("key",
// "title", "message", "at": milliseconds since 1970, "via": "service" or "helper").
inline constexpr const char* kScheduledToastsKey = "tessera.ScheduledToasts";

// The toast helper: the one the deployment setting `toast_helper` names, else the one installed
// or in the build tree (findHelperBesideLibrary("tessera-toast")); an empty path and why when
// there is none.
FoundHelper toastHelper(const std::string& setting);

// Linux. Programs are started with startProgram (platform/process.h), each text one argument,
// never through a shell, their output into `log`; their exit status 0 counts as success.
//   Toasts outlive the process. Each is kept in the settings until it is removed or its time has
//   passed (then it counts as delivered), and is handed at once to something that runs the
//   notifier at its time: a transient timer of the user's service manager (serviceManager --user
//   ... --on-active=<ms>ms -- notifier ...) where one answers, otherwise a detached process of the
//   helper, which sleeps until the time and then runs the notifier. Removing a toast stops its
//   timer (serviceControl --user stop <unit>.timer) or ends its helper; toasts of earlier runs of
//   the game are listed and removed as well. A toast neither can take is refused with
//   Error(Failure). The texts reach the notifier unchanged: the service manager is asked once for
//   its version (serviceManager --version); from systemd 254 on it is told not to expand "$" in
//   the command line (--expand-environment=no), before that every "$" is doubled, which its
//   expansion turns back into one. Neither survives a reboot; a log-out ends both when the user's service
//   manager or login manager ends the user's processes with the session.
//   Window settings are written to window_settings.json (members "PreferredLaunchWindowingMode"
//   and "PreferredMinSize" {"Width", "Height"}) for the host to apply to its window; the last
//   value of each wins.
//   launchUri runs the launcher and waits for it up to 30 seconds; one still running then counts
//   as launched and is reaped when it ends. A launcher that cannot be started gives false and a
//   log line.
std::shared_ptr<Ui> makeLinuxUi(LinuxUiOptions options);

}  // namespace platform
