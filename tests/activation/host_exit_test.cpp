// A game may leave at any moment: return from main, exit(), right after ApplicationClosing or
// Start, or dlclose, with exchanges in flight. The library stops its own threads before the
// process tears down what they use, so none of these ends in a crash. Children run the exits
// (tests/activation/exit_host.cpp) in parallel batches.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dev_server.h"
#include "silent_server.h"

extern char** environ;

namespace {

constexpr int kExits = 200;
constexpr int kBatch = 16;

// Runs `count` children of `mode`, `kBatch` at a time; returns how each ended, "exit N" or
// "signal N" (or "hung" when one did not end within a minute).
std::map<std::string, int> runChildren(const std::string& mode, const std::string& silentUrl, int count) {
  std::map<std::string, int> outcomes;
  for (int started = 0; started < count;) {
    std::vector<pid_t> batch;
    for (; started < count && static_cast<int>(batch.size()) < kBatch; ++started) {
      const char* argv[] = {TESSERA_EXIT_HOST, mode.c_str(), silentUrl.c_str(), nullptr};
      pid_t pid = 0;
      if (posix_spawn(&pid, TESSERA_EXIT_HOST, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        ++outcomes["not started"];
        continue;
      }
      batch.push_back(pid);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (pid_t pid : batch) {
      int status = 0;
      pid_t done = 0;
      while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (done != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ++outcomes["hung"];
      } else if (WIFSIGNALED(status)) {
        ++outcomes["signal " + std::to_string(WTERMSIG(status))];
      } else {
        ++outcomes["exit " + std::to_string(WEXITSTATUS(status))];
      }
    }
  }
  return outcomes;
}

TEST(HostExitTest, EveryWayOfLeavingEndsCleanlyWithWorkOut) {
  char pattern[] = "/tmp/tessera-host-exit-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path folder = pattern;
  devserver::DevServer server({.secret = "exit-key"});
  server.start();
  testhost::SilentServer silent;
  setenv("TESSERA_AD_SERVER_HOST", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
  setenv("TESSERA_LOCAL_FOLDER", (folder / "local").c_str(), 1);
  // A host that leaves without releasing its objects leaks them by its own choice; a crash is what
  // counts here.
  const char* asan = getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);

  for (const char* mode : {"return", "exit", "closing", "start", "dlclose"}) {
    SCOPED_TRACE(mode);
    const auto outcomes = runChildren(mode, silent.url("/never"), kExits);
    EXPECT_EQ(outcomes, (std::map<std::string, int>{{"exit 0", kExits}}));
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
