// The tessera-devserver executable, run as a developer runs it.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_fetch.h"

// POSIX leaves this declaration to the program; it hands the test's own environment on to the
// child.
extern char** environ;

namespace devserver {
namespace {

using test::fetch;
using test::sha1Hex;

// A child process with its stdout on a pipe; killed at the end if still running.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    // pid_ stays -1 here, so started() reports the failure.
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // Error messages share the pipe with normal output, so the tests find usage errors in the same
    // text.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    args.insert(args.begin(), TESSERA_DEVSERVER_BIN);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // The parent's write end is closed right after this. While it stayed open, reads would not see
    // the end of the output when the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    // Once wait() has collected the child, its process id may belong to another process, so it
    // must not be signalled again.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Output up to the first line end (or everything until the output closes), waiting at most 10 s.
  std::string readLine() {
    std::string text;
    char c;
    while (text.find('\n') == std::string::npos) {
      pollfd pfd{out_, POLLIN, 0};
      // Reading one byte at a time leaves what follows the line end in the pipe for the next call.
      // A timeout, an error or the end of the output returns the text read so far.
      if (::poll(&pfd, 1, 10'000) <= 0 || ::read(out_, &c, 1) != 1) break;
      text += c;
    }
    return text;
  }

  // Everything the child writes until it closes its output, waiting at most 10 s in all.
  std::string readAll() {
    std::string text = readLine();
    // An empty result means that nothing more came; a last line without a line end is still added
    // before that.
    for (std::string more; !(more = readLine()).empty();) text += more;
    return text;
  }

  // Tests check started() first, because kill with -1 addresses every process the user may signal.
  void signal(int sig) { ::kill(pid_, sig); }

  // The exit code, or -1 when it did not exit normally within 10 s.
  int wait() {
    // 1000 rounds of 10 ms make the 10 s. WNOHANG keeps each check from blocking, so a child that
    // hangs fails the test instead of stopping it.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
};

TEST(ExecutableTest, ServesTheScriptAndStopsOnSigterm) {
  // Port 0 lets the system choose a free port, so the real one is read from the first output line.
  Child child({"--port", "0", "--secret", "dev-key", "--script", TESSERA_DEVSERVER_EXAMPLE});
  ASSERT_TRUE(child.started());
  std::string line = child.readLine();
  const std::string prefix = "tessera-devserver listening on 127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  int port = std::stoi(line.substr(prefix.size()));

  const std::string body = R"({"cm":"ss"})";
  auto reply = fetch({"POST", "http://127.0.0.1:" + std::to_string(port) + "/UDS/update_hd.php",
                      {"Content-Hash: " + sha1Hex("dev-key" + body)}, body});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Hash"), sha1Hex("dev-key" + reply.body));
  auto answer = nlohmann::json::parse(reply.body);
  EXPECT_TRUE(answer.contains("TestMode"));  // the script's first "ss" answer
  EXPECT_GT(answer["Stamp"].get<std::int64_t>(), 0);
  // The startup line must not show the secret.
  EXPECT_EQ(line.find("dev-key"), std::string::npos);

  child.signal(SIGTERM);
  // A child killed by the signal itself would give -1, so 0 shows that it handled the signal and
  // ended normally.
  EXPECT_EQ(child.wait(), 0);
}

TEST(ExecutableTest, StopsOnSigint) {
  Child child({});
  ASSERT_TRUE(child.started());
  // Waiting for this line ensures that the server is up before the signal is sent.
  ASSERT_NE(child.readLine().find("listening on 127.0.0.1:"), std::string::npos);
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(), 0);
}

TEST(ExecutableTest, HelpAndMistakes) {
  // Mistakes on the command line exit with 2, a script file that cannot be opened with 1. Port
  // 70000 is above the highest port, 65535, and "12x" must not pass as 12.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"--help"}, 0, "usage: tessera-devserver"},
      {{"--bogus"}, 2, "unknown option --bogus"},
      {{"--port"}, 2, "--port needs a value"},
      {{"--port", "70000"}, 2, "--port needs a number"},
      {{"--port", "12x"}, 2, "--port needs a number"},
      {{"--script", "/nonexistent/script.json"}, 1, "cannot open script file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Child child(c.args);
    ASSERT_TRUE(child.started());
    // Reading to the end before wait() also empties the pipe, so the child cannot block on a full
    // one.
    std::string output = child.readAll();
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    EXPECT_EQ(child.wait(), c.code);
  }
}

}  // namespace
}  // namespace devserver
