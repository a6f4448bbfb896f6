#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

#include "platform/errors.h"

extern char** environ;

#if !defined(__GLIBC__) || __GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 34)
#error "starting programs needs posix_spawn_file_actions_addclosefrom_np (glibc 2.34 or later)"
#endif

namespace platform {

namespace {

// A line longer than this is logged in pieces, so a program that never ends a line cannot grow
// our memory.
constexpr size_t kMaxLine = 4096;

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Reads the pipes that hold started programs' standard output and error, and logs each line. One
// thread for every program, so no program's output can hold up the library, however long the
// program lives or however little it writes.
class OutputReader {
 public:
  ~OutputReader() { stop(); }

  // Whether output handed over now will be read. Not in a forked copy of a process whose reading
  // thread runs: that thread stayed behind in the parent, and the copy starts no thread of its own
  // (a fork of a process with threads is no place to start one).
  bool accepting() {
    std::lock_guard lock(mutex_);
    return !stopped_ && (owner_ == 0 || owner_ == ::getpid());
  }

  // Takes the read end `fd` of a started program's output; closes it when nothing reads any more.
  void add(int fd, std::string program, std::shared_ptr<Log> log) {
    std::lock_guard lock(mutex_);
    if (stopped_ || (owner_ != 0 && owner_ != ::getpid())) {
      ::close(fd);
      return;
    }
    if (owner_ == 0) {  // the first program
      if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(fd);
        return;  // no log of this program's output, but it runs
      }
      owner_ = ::getpid();
      thread_ = new std::thread([this] { run(); });
    }
    added_.push_back({fd, std::move(program), std::move(log), {}});
    wake();
  }

  void stop() {
    std::thread* thread = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      if (owner_ == ::getpid()) {
        thread = thread_;
        wake();
      }
      thread_ = nullptr;
    }
    if (thread) {
      thread->join();
      delete thread;
      closeQuietly(wake_[0]);
      closeQuietly(wake_[1]);
    }
    std::lock_guard lock(mutex_);
    for (auto& source : added_) ::close(source.fd);
    added_.clear();
  }

 private:
  struct Source {
    int fd;
    std::string program;
    std::shared_ptr<Log> log;
    std::string pending;  // the start of a line not ended yet
  };

  void wake() {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);  // a full pipe is awake already
  }

  static void logLine(Source& source, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (source.log) source.log->write(source.program + ": " + std::string(line));
  }

  // Logs every whole line in `source.pending`, and the rest too when `ended`.
  static void flush(Source& source, bool ended) {
    size_t start = 0;
    for (size_t end; (end = source.pending.find('\n', start)) != std::string::npos; start = end + 1)
      logLine(source, std::string_view(source.pending).substr(start, end - start));
    source.pending.erase(0, start);
    while (source.pending.size() >= kMaxLine) {
      logLine(source, std::string_view(source.pending).substr(0, kMaxLine));
      source.pending.erase(0, kMaxLine);
    }
    if (ended && !source.pending.empty()) logLine(source, source.pending);
  }

  void run() {
    std::list<Source> sources;
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, {wake_[0], POLLIN, 0});
      for (const auto& s : sources) fds.push_back({s.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      if (fds[0].revents) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
        std::lock_guard lock(mutex_);
        if (stopped_) break;
        sources.splice(sources.end(), std::list<Source>(std::make_move_iterator(added_.begin()),
                                                        std::make_move_iterator(added_.end())));
        added_.clear();
      }
      size_t i = 1;
      for (auto s = sources.begin(); s != sources.end(); ++i) {
        if (i >= fds.size() || !fds[i].revents) {
          ++s;
          continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(s->fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
          ++s;
          continue;
        }
        if (n > 0) {
          s->pending.append(buffer, static_cast<size_t>(n));
          flush(*s, false);
          ++s;
        } else {
          flush(*s, true);
          ::close(s->fd);
          s = sources.erase(s);
        }
      }
    }
    for (auto& s : sources) ::close(s.fd);
  }

  std::mutex mutex_;
  pid_t owner_ = 0;  // the process the thread runs in
  std::thread* thread_ = nullptr;  // never joined nor freed in a forked copy, where it does not run
  int wake_[2] = {-1, -1};
  bool stopped_ = false;
  std::vector<Source> added_;  // handed over, not yet taken by the thread
};

OutputReader& outputReader() {
  static OutputReader reader;
  return reader;
}

// `fd`, or a copy of it above the standard three, so that putting one descriptor in place in the
// child never overwrites another still to be placed. Sets `copy` when it made one.
int aboveStandard(int fd, int& copy) {
  if (fd > STDERR_FILENO) return fd;
  copy = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (copy < 0) throw Error(ErrorKind::Failure, std::string("cannot start a program: ") + std::strerror(errno));
  return copy;
}

}  // namespace

bool isPassedToPrograms(std::string_view name) {
  for (std::string_view exact : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                                 "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "LANG", "LANGUAGE",
                                 "PATH", "HOME", "USER", "LOGNAME"})
    if (name == exact) return true;
  if (name.starts_with("LC_") && name.size() > 3) return true;
  if (name.starts_with("XDG_SESSION_") && name.size() > 12) return true;
  // XDG_DATA_HOME, XDG_CONFIG_DIRS and the like: the folders a desktop program reads and writes.
  if (name.starts_with("XDG_") && name.size() > 9 && (name.ends_with("_HOME") || name.ends_with("_DIRS"))) return true;
  return false;
}

std::vector<std::string> programEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const size_t equals = entry.find('=');
    if (equals != std::string_view::npos && isPassedToPrograms(entry.substr(0, equals))) entries.emplace_back(entry);
  }
  return entries;
}

pid_t startProgram(const ProgramStart& program) {
  if (program.argv.empty() || program.argv[0].empty())
    throw Error(ErrorKind::InvalidArgument, "startProgram: no program");
  const std::string& path = program.argv[0];
  const std::string name = std::filesystem::path(path).filename().string();

  std::vector<std::string> environment = programEnvironment();
  for (const auto& extra : program.environment) {
    const size_t equals = extra.find('=');
    if (equals == std::string::npos || equals == 0)
      throw Error(ErrorKind::InvalidArgument, "startProgram: an environment entry is not NAME=value");
    const std::string prefix = extra.substr(0, equals + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.starts_with(prefix); });
    environment.push_back(extra);
  }
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = program.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Standard output and error: a pipe the reader logs, or /dev/null when nothing would read it.
  int output[2] = {-1, -1};
  int sink = -1, sinkCopy = -1, outCopy = -1;
  if (program.log && outputReader().accepting()) {
    if (::pipe2(output, O_CLOEXEC) != 0)
      throw Error(ErrorKind::Failure, "cannot start " + name + ": " + std::strerror(errno));
    sink = output[1];
  } else {
    sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0) throw Error(ErrorKind::Failure, "cannot start " + name + ": " + std::strerror(errno));
  }
  pid_t pid = 0;
  int rc = 0;
  try {
    const int errorFd = aboveStandard(sink, sinkCopy);
    const int outFd = program.standardOutput >= 0 ? aboveStandard(program.standardOutput, outCopy) : errorFd;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errorFd, STDERR_FILENO);
    // Whatever else is open here (the host's files, our sockets and pipes) stays here.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    rc = path.find('/') == std::string::npos
             ? ::posix_spawnp(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data())
             : ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  } catch (...) {
    closeQuietly(output[0]);
    closeQuietly(sink);
    closeQuietly(sinkCopy);
    closeQuietly(outCopy);
    throw;
  }
  closeQuietly(sink);
  closeQuietly(sinkCopy);
  closeQuietly(outCopy);
  if (rc != 0) {
    closeQuietly(output[0]);
    throw Error(ErrorKind::Failure, "cannot start " + name + ": " + std::strerror(rc));
  }
  if (output[0] >= 0) outputReader().add(output[0], name, program.log);
  return pid;
}

void stopProgramOutput() { outputReader().stop(); }

}  // namespace platform
