#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <variant>
#include <sstream>
#include <thread>

#include "platform/errors.h"
#include "platform/helper_path.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/ui.h"

namespace platform {

bool isLaunchableUri(std::string_view uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(uri[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = uri[i];
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  for (char c : uri)
    if (c <= ' ' || c >= 0x7F) return false;  // blanks, controls and anything outside ASCII
  return true;
}

namespace {

constexpr auto kLaunchWait = std::chrono::seconds(30);
constexpr const char* kWindowSettingsFile = "window_settings.json";

// Runs `argv` (startProgram: its output into `log`) and waits up to `wait` for it. The exit
// status, or nullopt when it is still running (it is then reaped by a thread of its own) or could
// not be waited for. Raises Error(Failure) when it cannot be started.
std::optional<int> runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds wait,
                              const std::shared_ptr<Log>& log) {
  const pid_t pid = startProgram({.argv = argv, .log = log});
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return std::nullopt;  // SIGCHLD ignored: nothing to wait for
    if (std::chrono::steady_clock::now() >= deadline) {
      std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// What `argv` writes to its standard output (its errors go to `log`), read until it ends or `wait`
// has passed; empty when it could not be started.
std::string outputOf(const std::vector<std::string>& argv, std::chrono::milliseconds wait,
                     const std::shared_ptr<Log>& log) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = -1;
  try {
    pid = startProgram({.argv = argv, .standardOutput = out[1], .log = log});
  } catch (const Error&) {
  }
  ::close(out[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (pid > 0 && text.size() < 65536) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{out[0], POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buffer[4096];
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(out[0]);
  if (pid > 0) {
    // Reaped here, with no thread of its own: one still running at the deadline is ended.
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  return text;
}

// The version of systemd that `systemd-run --version` names in its first line ("systemd 252
// (252.30-1)"); 0 when it names none.
int systemdVersion(std::string_view versionText) {
  if (!versionText.starts_with("systemd ")) return 0;
  int version = 0;
  for (size_t i = 8; i < versionText.size() && versionText[i] >= '0' && versionText[i] <= '9' && version < 100000; ++i)
    version = version * 10 + (versionText[i] - '0');
  return version;
}

// `text` with every "$" doubled: what a service manager that expands "$NAME", "${NAME}" and "$$"
// in a command line turns back into `text`.
std::string withDollarsDoubled(const std::string& text) {
  std::string doubled;
  for (char c : text) {
    doubled.push_back(c);
    if (c == '$') doubled.push_back('$');
  }
  return doubled;
}

constexpr const char* kUnitPrefix = "tessera-toast-";
constexpr const char* kHelperName = "tessera-toast";

int64_t epochMs(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// 16 random lowercase hexadecimal digits: a toast's key, also in its unit's name.
std::string newToastKey() {
  std::random_device random;
  std::uniform_int_distribution<uint64_t> any;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(any(random)));
  return text;
}

// A toast as kept in the settings.
struct StoredToast {
  std::string key;
  std::string title;
  std::string message;
  int64_t at = 0;   // milliseconds since 1970
  std::string via;  // "service" or "helper"
};

// The helpers whose command line names toast `key` are sent SIGTERM; /proc tells which they are,
// so a process that merely took a helper's old id is never hit.
// The command line of a process under /proc; empty when it cannot be read, as when the process
// ended during the scan (a stream would raise then).
std::string commandLineOf(const std::filesystem::path& processFolder) {
  std::string cmdline;
  const int fd = ::open((processFolder / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cmdline;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      cmdline.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      if (n < 0) cmdline.clear();
      break;
    }
  }
  ::close(fd);
  return cmdline;
}

void endHelpers(const std::string& key) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = commandLineOf(entry.path());
    std::vector<std::string> args;
    for (size_t at = 0; at < cmdline.size();) {
      const size_t end = std::min(cmdline.find('\0', at), cmdline.size());
      args.push_back(cmdline.substr(at, end - at));
      at = end + 1;
    }
    if (args.size() < 2 || std::filesystem::path(args[0]).filename() != kHelperName || args[1] != "--id=" + key)
      continue;
    ::kill(static_cast<pid_t>(std::stol(name)), SIGTERM);
  }
}

class LinuxUi final : public Ui {
 public:
  explicit LinuxUi(LinuxUiOptions options) : state_(std::make_shared<State>(std::move(options))) {}

  uint64_t addToSchedule(const Toast& toast) override {
    const auto now = WallClock::now();
    if (toast.deliveryTime <= now)
      throw Error(ErrorKind::InvalidArgument, "a toast's delivery time must be in the future");
    // The texts leave as the notifier's UTF-8 (an unpaired surrogate as U+FFFD), and are kept as
    // they were shown.
    StoredToast stored{newToastKey(), toValidUtf8(toast.title), toValidUtf8(toast.message),
                       epochMs(toast.deliveryTime), ""};
    const auto& o = state_->options;
    const std::vector<std::string> notify = {o.notifier, "--app-name=" + o.applicationName, "--", stored.title,
                                             stored.message};
    // At least 1 ms ahead, since the timer counts from when the manager reads it.
    const int64_t inMs = std::max<int64_t>(1, stored.at - epochMs(now));
    std::vector<std::string> timer = {o.serviceManager, "--user", "--quiet", "--collect",
                                      std::string("--unit=") + kUnitPrefix + stored.key,
                                      "--on-active=" + std::to_string(inMs) + "ms",
                                      "--timer-property=AccuracySec=100ms"};
    // The service manager would expand "$NAME", "${NAME}" and "$$" in the command line. Since
    // systemd 254 it can be told not to; before, each "$" doubled comes out as one.
    if (managerCanKeepDollars()) {
      timer.insert(timer.end(), {"--expand-environment=no", "--"});
      timer.insert(timer.end(), notify.begin(), notify.end());
    } else {
      timer.push_back("--");
      timer.push_back(notify[0]);
      for (size_t i = 1; i < notify.size(); ++i) timer.push_back(withDollarsDoubled(notify[i]));
    }
    if (ran(timer)) {
      stored.via = "service";
    } else if (!o.helper.empty()) {
      std::vector<std::string> helper = {o.helper, "--id=" + stored.key, "--at=" + std::to_string(stored.at), "--"};
      helper.insert(helper.end(), notify.begin(), notify.end());
      if (ran(helper)) stored.via = "helper";
    }
    if (stored.via.empty()) {
      // The toast call reports success whatever happens, so this line is the only sign.
      log("a toast was not scheduled: no service manager took it and " +
          (o.helper.empty() ? "there is no helper (" + o.helperMissing + ")" : "the helper " + o.helper + " failed"));
      throw Error(ErrorKind::Failure, "no service manager or helper takes the toast");
    }

    std::lock_guard lock(state_->mutex);
    auto toasts = load();
    toasts.push_back(stored);
    save(toasts);
    return idOf(stored.key);
  }

  std::vector<ScheduledToast> scheduledToasts() override {
    std::lock_guard lock(state_->mutex);
    std::vector<ScheduledToast> list;
    for (const auto& t : load())
      list.push_back({idOf(t.key), {t.title, t.message, WallClock::time_point(std::chrono::milliseconds(t.at))}});
    return list;
  }

  void removeFromSchedule(uint64_t id) override {
    std::lock_guard lock(state_->mutex);
    auto toasts = load();
    const auto it = std::find_if(toasts.begin(), toasts.end(), [&](const StoredToast& t) { return idOf(t.key) == id; });
    if (it == toasts.end()) return;
    if (it->via == "service") {
      if (!ran({state_->options.serviceControl, "--user", "stop", kUnitPrefix + it->key + ".timer"}))
        log("toast " + it->key + ": its timer could not be stopped");
    } else {
      endHelpers(it->key);
    }
    toasts.erase(it);
    save(toasts);
  }

  bool setPreferredLaunchWindowingMode(WindowingMode mode) override {
    updateWindowSettings([mode](nlohmann::json& settings) {
      settings["PreferredLaunchWindowingMode"] = static_cast<int32_t>(mode);
    });
    return true;
  }

  bool setPreferredMinSize(WindowSize size) override {
    updateWindowSettings([size](nlohmann::json& settings) {
      settings["PreferredMinSize"] = {{"Width", size.width}, {"Height", size.height}};
    });
    return true;
  }

  bool launchUri(const std::string& uri) override {
    if (!isLaunchableUri(uri)) throw Error(ErrorKind::InvalidArgument, "not a launchable URI");
    try {
      const auto status = runProgram({state_->options.launcher, uri}, kLaunchWait, state_->options.log);
      return !status || *status == 0;
    } catch (const Error& e) {
      if (state_->options.log) state_->options.log->write(std::string("launching a URI: ") + e.what());
      return false;  // no launcher installed
    }
  }

 private:
  struct State {
    explicit State(LinuxUiOptions o) : options(std::move(o)) {}
    const LinuxUiOptions options;
    std::mutex mutex;  // the kept toasts and their ids
    uint64_t nextId = 1;
    std::map<std::string, uint64_t> ids;  // by key
    std::mutex windowMutex;
    std::once_flag managerAsked;
    bool managerKeepsDollars = false;  // the service manager takes --expand-environment=no
  };

  // Whether the service manager has --expand-environment (systemd 254 and later); asked once.
  bool managerCanKeepDollars() {
    std::call_once(state_->managerAsked, [this] {
      const auto& o = state_->options;
      state_->managerKeepsDollars = systemdVersion(outputOf({o.serviceManager, "--version"}, kLaunchWait, o.log)) >= 254;
    });
    return state_->managerKeepsDollars;
  }

  // Whether `argv` ran and exited with 0; one that cannot be started is logged.
  bool ran(const std::vector<std::string>& argv) {
    try {
      const auto status = runProgram(argv, kLaunchWait, state_->options.log);
      return status && *status == 0;
    } catch (const Error& e) {
      log(e.what());
      return false;
    }
  }

  void log(const std::string& line) {
    if (state_->options.log) state_->options.log->write("toasts: " + line);
  }

  // The kept toasts whose time has not passed, in scheduling order; those whose time has passed
  // are dropped from the settings. Unreadable entries are dropped too. Under state_->mutex.
  std::vector<StoredToast> load() {
    std::vector<StoredToast> toasts;
    auto& settings = *state_->options.settings;
    const auto value = settings.get(kScheduledToastsKey);
    if (!value || !std::holds_alternative<std::string>(*value)) return toasts;
    const auto json = nlohmann::json::parse(std::get<std::string>(*value), nullptr, /*allow_exceptions=*/false);
    const int64_t now = epochMs(WallClock::now());
    size_t kept = 0;
    if (json.is_array()) {
      for (const auto& item : json) {
        ++kept;
        if (!item.is_object() || !item.value("key", nlohmann::json()).is_string() ||
            !item.value("at", nlohmann::json()).is_number_integer())
          continue;
        StoredToast t{item["key"], item.value("title", ""), item.value("message", ""), item["at"], item.value("via", "")};
        if (t.at > now) toasts.push_back(std::move(t));
      }
    }
    if (toasts.size() != kept || !json.is_array()) save(toasts);
    return toasts;
  }

  void save(const std::vector<StoredToast>& toasts) {
    nlohmann::json json = nlohmann::json::array();
    for (const auto& t : toasts)
      json.push_back({{"key", t.key}, {"title", t.title}, {"message", t.message}, {"at", t.at}, {"via", t.via}});
    if (toasts.empty()) {
      state_->options.settings->remove(kScheduledToastsKey);
    } else {
      state_->options.settings->set(kScheduledToastsKey, json.dump());
    }
  }

  // The id of toast `key` within this Ui, given on first sight. Under state_->mutex.
  uint64_t idOf(const std::string& key) {
    auto [it, added] = state_->ids.try_emplace(key, state_->nextId);
    if (added) ++state_->nextId;
    return it->second;
  }

  // Reads the settings file (a missing or unreadable one counts as empty), applies `change` and
  // writes it back whole under a temporary name, so a reader never sees half a file.
  template <class Change>
  void updateWindowSettings(Change change) {
    std::lock_guard lock(state_->windowMutex);
    const std::filesystem::path folder = state_->options.localFolder;
    const std::filesystem::path file = folder / kWindowSettingsFile;
    nlohmann::json settings = nlohmann::json::object();
    if (std::ifstream in(file); in) {
      std::stringstream text;
      text << in.rdbuf();
      auto parsed = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
      if (parsed.is_object()) settings = std::move(parsed);
    }
    change(settings);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::filesystem::path temporary = folder / (std::string(kWindowSettingsFile) + ".tmp");
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << settings.dump(2) << '\n';
      if (!out.flush())
        throw Error(ErrorKind::Failure, "cannot write " + temporary.string());
    }
    std::filesystem::rename(temporary, file, ec);
    if (ec) throw Error(ErrorKind::Failure, "cannot write " + file.string() + ": " + ec.message());
  }

  std::shared_ptr<State> state_;
};

}  // namespace

std::shared_ptr<Ui> makeLinuxUi(LinuxUiOptions options) {
  if (!options.settings) throw Error(ErrorKind::NullPointer, "makeLinuxUi: no settings for the toasts");
  return std::make_shared<LinuxUi>(std::move(options));
}

FoundHelper toastHelper(const std::string& setting) { return resolveHelper("toast_helper", setting, kHelperName); }

}  // namespace platform
