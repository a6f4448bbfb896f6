// The web authentication broker on Linux: our sign-in window helper (tools/webauth), one process per
// sign-in, read and timed by a thread of the broker's own so that no pool thread waits on a player.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <thread>
#include <utility>

#include "platform/errors.h"
#include "platform/helper_path.h"
#include "platform/process.h"
#include "platform/social.h"

namespace platform {

std::string findWebAuthHelper() { return findHelperBesideLibrary("tessera-webauth").path; }

namespace {

// An answer line is a URL at most; anything longer is no answer of our helper.
constexpr size_t kMaxAnswer = 1 << 20;
// How long a helper that has answered, or was told to stop, gets to exit before it is killed.
constexpr auto kExitGrace = std::chrono::seconds(2);

bool displayPresent() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

bool isWebUrl(const std::string& url) {
  auto lower = url.substr(0, 8);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.starts_with("https://") || lower.starts_with("http://");
}

// Waits for `pid` to exit, ending it when it outstays `grace`.
void reap(pid_t pid, bool terminate) {
  if (terminate) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

WebAuthenticationResult parseAnswer(const std::string& line) {
  if (line.starts_with("success ")) return {WebAuthenticationStatus::Success, line.substr(8), 0};
  if (line == "cancel") return {WebAuthenticationStatus::UserCancel, "", 0};
  if (line.starts_with("error-http ")) {
    char* end = nullptr;
    const unsigned long status = std::strtoul(line.c_str() + 11, &end, 10);
    if (end && *end == '\0' && status >= 100 && status <= 999)
      return {WebAuthenticationStatus::ErrorHttp, "", static_cast<uint32_t>(status)};
  }
  if (line.starts_with("error ")) throw Error(ErrorKind::Failure, "sign-in window: " + line.substr(6));
  // Not echoed: it is no answer of ours and might hold anything.
  throw Error(ErrorKind::Failure, "sign-in window: the helper's answer is not understood");
}

class HelperBroker final : public WebAuthenticationBroker, public std::enable_shared_from_this<HelperBroker> {
 public:
  explicit HelperBroker(HelperBrokerOptions options) : options_(std::move(options)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw Error(ErrorKind::Failure, "sign-in broker: no pipe");
  }

  ~HelperBroker() override {
    shutdown();
    if (wake_[0] >= 0) ::close(wake_[0]);
  }

  void shutdown() override {
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      threads.swap(threads_);
    }
    // Every running window sees the wake pipe close, ends its helper and completes with an error.
    ::close(wake_[1]);
    bool detached = false;
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // the last owner let go from a completion
        detached = true;
      } else if (t.joinable()) {
        t.join();
      }
    }
    // A broker a host's objects still hold after the library unloads keeps no descriptor; a
    // window thread that is still leaving reads the pipe until the destructor closes it.
    std::lock_guard lock(mutex_);
    if (!detached && threads_.empty()) ::close(std::exchange(wake_[0], -1));
  }

  std::string currentApplicationCallbackUri() override { return options_.callbackUri; }

  std::optional<std::string> whyUnavailable() override {
    if (helper().empty()) return "the sign-in window helper (tessera-webauth) is not installed";
    if (!displayPresent()) return "no display";
    return std::nullopt;
  }

  void authenticateAsync(std::string requestUri, std::string callbackUri, Completion done) override {
    try {
      if (!isWebUrl(requestUri)) throw Error(ErrorKind::InvalidArgument, "sign-in window: the page is not http or https");
      if (callbackUri.empty()) throw Error(ErrorKind::InvalidArgument, "sign-in window: no callback address");
      if (auto why = whyUnavailable()) throw Error(ErrorKind::Failure, "sign-in window: " + *why);
      int out = -1;
      const pid_t pid = spawn(requestUri, callbackUri, out);
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(out);
        reap(pid, true);
        throw Error(ErrorKind::Failure, "sign-in window: the broker is stopping");
      }
      const auto deadline = std::chrono::steady_clock::now() + options_.timeLimit;
      threads_.emplace_back([this, pid, out, deadline, done = std::move(done)]() mutable {
        watch(pid, out, deadline, done);
        done = nullptr;
        // An ended window's thread lets itself go, so none is left unjoined however long the
        // process lives; shutdown() joins those still watching (it took them out of threads_).
        std::lock_guard lock(mutex_);
        for (auto t = threads_.begin(); t != threads_.end(); ++t) {
          if (t->get_id() == std::this_thread::get_id()) {
            t->detach();
            threads_.erase(t);
            break;
          }
        }
      });
    } catch (...) {
      done(std::current_exception(), {});
    }
  }

 private:
  std::string helper() {
    std::lock_guard lock(mutex_);
    if (!helperFound_) {
      const auto found = resolveHelper("web_auth_helper", options_.helperPath, "tessera-webauth");
      helperPath_ = found.path;
      helperFound_ = true;
      // Once per broker, so a packager can see which helper a sign-in uses or where it was missed.
      if (options_.log)
        options_.log->write("sign-in window: " + (found.path.empty() ? "no helper: " + found.whyMissing
                                                                     : "helper " + found.path));
    }
    return helperPath_;
  }

  pid_t spawn(const std::string& requestUri, const std::string& callbackUri, int& readEnd) {
    const std::string path = helper();
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw Error(ErrorKind::Failure, "sign-in window: no pipe");
    pid_t pid = -1;
    try {
      // The answer comes on standard output; what the web engine says goes to the log.
      pid = startProgram({.argv = {path, "--start", requestUri, "--callback", callbackUri},
                          .standardOutput = pipeFds[1],
                          .log = options_.log});
    } catch (const Error& e) {
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
      throw Error(ErrorKind::Failure, std::string("sign-in window: cannot start the helper: ") + e.what());
    }
    ::close(pipeFds[1]);
    readEnd = pipeFds[0];
    return pid;
  }

  // Runs on the window's own thread: reads the one answer line until the deadline, then reaps.
  void watch(pid_t pid, int out, std::chrono::steady_clock::time_point deadline, const Completion& done) {
    std::string answer;
    std::exception_ptr error;
    bool ended = false, complete = false;
    while (!complete) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        error = std::make_exception_ptr(Error(ErrorKind::Failure, "sign-in window: no answer within the time limit"));
        break;
      }
      pollfd fds[2] = {{out, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (ready < 0 && errno != EINTR) break;
      if (fds[1].revents) {
        error = std::make_exception_ptr(Error(ErrorKind::Failure, "sign-in window: the broker is stopping"));
        break;
      }
      if (ready <= 0 || !fds[0].revents) continue;
      char buffer[4096];
      const ssize_t n = ::read(out, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended = true;
        break;
      }
      answer.append(buffer, static_cast<size_t>(n));
      if (answer.find('\n') != std::string::npos) complete = true;
      else if (answer.size() > kMaxAnswer) break;
    }
    ::close(out);
    reap(pid, !complete && !ended);

    WebAuthenticationResult result;
    if (!error) {
      try {
        if (!complete) throw Error(ErrorKind::Failure, "sign-in window: the helper ended without an answer");
        result = parseAnswer(answer.substr(0, answer.find('\n')));
      } catch (...) {
        error = std::current_exception();
      }
    }
    // The answer may hold a token: it goes to the caller only, and is wiped here.
    std::fill(answer.begin(), answer.end(), '\0');
    try {
      done(error, std::move(result));
    } catch (...) {
      if (options_.log) options_.log->write("sign-in window: a completion raised");
    }
  }

  const HelperBrokerOptions options_;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  bool stopping_ = false;
  bool helperFound_ = false;
  std::string helperPath_;
  std::list<std::thread> threads_;
};

}  // namespace

std::shared_ptr<WebAuthenticationBroker> makeHelperWebAuthenticationBroker(HelperBrokerOptions options) {
  return std::make_shared<HelperBroker>(std::move(options));
}

}  // namespace platform
