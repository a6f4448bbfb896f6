#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/errors.h"
#include "platform/ui.h"

extern char** environ;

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

// Runs `argv` without a shell, stdin and stdout on /dev/null, and waits up to `wait` for it. The
// exit status, or nullopt when it is still running (it is then reaped by a thread of its own) or
// could not be waited for. Raises Error(Failure) when it cannot be started.
std::optional<int> runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds wait) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw Error(ErrorKind::Failure, "cannot start " + argv[0] + ": " + std::strerror(rc));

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

bool desktopSessionPresent() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

class LinuxUi final : public Ui {
 public:
  explicit LinuxUi(LinuxUiOptions options) : state_(std::make_shared<State>(std::move(options))) {}

  uint64_t addToSchedule(const Toast& toast) override {
    if (toast.deliveryTime <= WallClock::now())
      throw Error(ErrorKind::InvalidArgument, "a toast's delivery time must be in the future");
    uint64_t id;
    {
      std::lock_guard lock(state_->mutex);
      id = state_->nextId++;
      state_->scheduled.emplace(id, toast);
    }
    waitFor(state_, id, toast.deliveryTime);
    return id;
  }

  std::vector<ScheduledToast> scheduledToasts() override {
    std::lock_guard lock(state_->mutex);
    std::vector<ScheduledToast> list;
    for (const auto& [id, toast] : state_->scheduled) list.push_back({id, toast});
    return list;
  }

  void removeFromSchedule(uint64_t id) override {
    std::lock_guard lock(state_->mutex);
    state_->scheduled.erase(id);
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
      const auto status = runProgram({state_->options.launcher, uri}, kLaunchWait);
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
    std::mutex mutex;
    uint64_t nextId = 1;
    std::map<uint64_t, Toast> scheduled;  // by id, so in scheduling order
    std::mutex windowMutex;
  };

  // Waits on the scheduler until `due`, in steps no longer than it honours; the item holds the
  // state weakly, so toasts of a Ui that is gone are dropped.
  static void waitFor(const std::shared_ptr<State>& state, uint64_t id, WallClock::time_point due) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - WallClock::now());
    std::weak_ptr<State> weak = state;
    state->options.scheduler->postAfter(std::min(left, Scheduler::maxDelay()), [weak, id, due] {
      auto state = weak.lock();
      if (!state) return;
      if (WallClock::now() < due) return waitFor(state, id, due);
      Toast toast;
      {
        std::lock_guard lock(state->mutex);
        auto it = state->scheduled.find(id);
        if (it == state->scheduled.end()) return;  // removed meanwhile
        toast = std::move(it->second);
        state->scheduled.erase(it);
      }
      deliver(*state, toast);
    });
  }

  static void deliver(const State& state, const Toast& toast) {
    if (desktopSessionPresent()) {
      try {
        const auto status = runProgram({state.options.notifier, "--app-name=" + state.options.applicationName, "--",
                                        toast.title, toast.message},
                                       kLaunchWait);
        if (!status || *status == 0) return;
      } catch (const Error&) {
        // No notifier installed: the log keeps the toast.
      }
    }
    if (state.options.log) state.options.log->write("toast: " + toast.title + ": " + toast.message);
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

std::shared_ptr<Ui> makeLinuxUi(LinuxUiOptions options) { return std::make_shared<LinuxUi>(std::move(options)); }

}  // namespace platform
