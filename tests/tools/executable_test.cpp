// The tessera-devserver and tessera-demo executables, run as a developer runs them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dev_server.h"
#include "http_fetch.h"

// POSIX leaves this declaration to the program; it hands the test's own environment on to the
// child.
extern char** environ;

namespace devserver {
namespace {

using test::fetch;
using test::sha1Hex;

// How a child is started besides its arguments.
struct Spawn {
  std::string program = TESSERA_DEVSERVER_BIN;
  std::vector<std::string> environment{};  // "NAME=value" added to (or replacing in) ours
  std::string folder{};                    // working folder; empty: ours
};

// A child process with its stdout and stderr on a pipe; killed at the end if still running.
class Child {
 public:
  explicit Child(std::vector<std::string> args, Spawn how = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (!how.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, how.folder.c_str());
    args.insert(args.begin(), how.program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> variables;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      variables[v.substr(0, v.find('='))] = v;
    }
    for (const auto& v : how.environment) variables[v.substr(0, v.find('='))] = v;
    std::vector<std::string> entries;
    for (const auto& [name, entry] : variables) entries.push_back(entry);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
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

  // Everything the child writes until it closes its output, waiting at most 10 s for each line.
  std::string readAll() {
    std::string text = readLine();
    // An empty result means that nothing more came; a last line without a line end is still added
    // before that.
    for (std::string more; !(more = readLine()).empty();) text += more;
    return text;
  }

  // Tests check started() first, because kill with -1 addresses every process the user may signal.
  void signal(int sig) { ::kill(pid_, sig); }

  // The exit code, or -1 when it did not exit normally within `limit`.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (auto i = limit / std::chrono::milliseconds(10); i > 0; --i) {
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
  pid_t pid() const { return pid_; }

  // The port of a tessera-devserver child from its first line; 0 when it printed none.
  int listeningPort() {
    const std::string prefix = "tessera-devserver listening on 127.0.0.1:";
    std::string line = readLine();
    return line.rfind(prefix, 0) == 0 ? std::stoi(line.substr(prefix.size())) : 0;
  }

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
      {{"--script", "/nonexistent/script.json"}, 1, "cannot open script file /nonexistent/script.json"},
      {{"--script", TESSERA_SOURCE_DIR}, 1, "script file " TESSERA_SOURCE_DIR " is a folder"},
      {{"--files", "/nonexistent/files"}, 2, "--files /nonexistent/files is not a folder"},
      {{"--secret", "key\xff"}, 2, "--secret is not UTF-8"},
      {{"--request-time-limit", "0"}, 2, "--request-time-limit needs a number"},
      {{"--max-body-bytes", "-1"}, 2, "--max-body-bytes needs a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Child child(c.args);
    ASSERT_TRUE(child.started());
    std::string output = child.readAll();
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    EXPECT_EQ(child.wait(), c.code);
  }
}

// A client that sends a request head a byte at a time and never finishes it.
class Dripper {
 public:
  explicit Dripper(int port) {
    sock_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(sock_);
      sock_ = -1;
    }
  }
  ~Dripper() {
    if (sock_ >= 0) ::close(sock_);
  }
  Dripper(const Dripper&) = delete;
  Dripper& operator=(const Dripper&) = delete;

  // Sends the next byte; false once the server has closed the connection.
  bool drip() {
    if (sock_ < 0 || sent_ >= kHead.size()) return false;
    if (::send(sock_, kHead.data() + sent_, 1, MSG_NOSIGNAL) != 1) return false;
    ++sent_;
    return true;
  }
  // Whether the server has closed the connection: it never answers an unfinished head, so
  // anything readable is the end of the stream.
  bool closedByServer(int waitMs = 0) const {
    pollfd pfd{sock_, POLLIN, 0};
    return sock_ < 0 || ::poll(&pfd, 1, waitMs) != 0;
  }
  bool connected() const { return sock_ >= 0; }
  size_t sent() const { return sent_; }
  static size_t headSize() { return kHead.size(); }

 private:
  static inline const std::string kHead = "GET /files/x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(4000, 'a');
  int sock_ = -1;
  size_t sent_ = 0;
};

// Drips a byte to each of its clients every `every` on a thread of its own.
class DripperGroup {
 public:
  DripperGroup(int port, int count, std::chrono::milliseconds every) {
    for (int i = 0; i < count; ++i) clients_.push_back(std::make_unique<Dripper>(port));
    thread_ = std::thread([this, every] {
      while (!stop_) {
        {
          std::lock_guard lock(mutex_);
          for (auto& c : clients_) c->drip();
          ++rounds_;
        }
        std::this_thread::sleep_for(every);
      }
    });
  }
  ~DripperGroup() {
    stop_ = true;
    thread_.join();
  }
  // Waits until every client has sent `rounds` bytes (or tried to); false after 30 s.
  bool waitForRounds(int rounds) {
    for (int i = 0; i < 3000 && rounds_ < rounds; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return rounds_ >= rounds;
  }
  template <class F>
  void each(F f) {
    std::lock_guard lock(mutex_);
    for (auto& c : clients_) f(*c);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Dripper>> clients_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

TEST(ExecutableSlowClientTest, DrippingClientsDoNotHoldUpOthers) {
  // A long deadline, so that the dripping clients stay connected for the whole test.
  Child child({"--request-time-limit", "600"});
  ASSERT_TRUE(child.started());
  const int port = child.listeningPort();
  ASSERT_GT(port, 0);
  DripperGroup drippers(port, 40, std::chrono::milliseconds(500));
  ASSERT_TRUE(drippers.waitForRounds(3));

  auto reply = fetch({"GET", "http://127.0.0.1:" + std::to_string(port) + "/elsewhere", {}, {},
                      std::chrono::seconds(30)});
  EXPECT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 404);
  drippers.each([](const Dripper& d) {
    EXPECT_TRUE(d.connected());
    EXPECT_FALSE(d.closedByServer());
  });
}

TEST(ExecutableSlowClientTest, ClientSlowerThanTheDeadlineIsDropped) {
  Child child({"--request-time-limit", "1"});
  ASSERT_TRUE(child.started());
  const int port = child.listeningPort();
  ASSERT_GT(port, 0);
  Dripper slow(port);
  ASSERT_TRUE(slow.connected());
  // Every byte comes well within the read time-out; only the whole-request deadline ends it.
  bool closed = false;
  for (int i = 0; i < 300 && !closed; ++i) {
    closed = !slow.drip() || slow.closedByServer(100);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(slow.sent(), Dripper::headSize());
  auto reply = fetch({"GET", "http://127.0.0.1:" + std::to_string(port) + "/elsewhere", {}, {}});
  EXPECT_EQ(reply.status, 404);
}

TEST(ExecutableSlowClientTest, SigtermEndsItWithADrippingClientConnected) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Child child({});
    ASSERT_TRUE(child.started());
    const int port = child.listeningPort();
    ASSERT_GT(port, 0);
    DripperGroup drippers(port, 2, std::chrono::milliseconds(200));
    ASSERT_TRUE(drippers.waitForRounds(2));
    child.signal(sig);
    EXPECT_EQ(child.wait(std::chrono::seconds(5)), 0);
  }
}

// kB of a /proc/PID/status line such as "VmHWM"; -1 when there is none.
long procStatusKb(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

TEST(ExecutableLimitTest, LargeBodiesAreRefusedAndNotHeld) {
  Child child({});
  ASSERT_TRUE(child.started());
  const int port = child.listeningPort();
  ASSERT_GT(port, 0);
  const std::string big(8 << 20, 'x');
  for (int i = 0; i < 16; ++i) {
    auto reply = fetch({"POST", "http://127.0.0.1:" + std::to_string(port) + "/UDS/update_hd.php",
                        {"Content-Hash: 00"}, big, std::chrono::seconds(60)});
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 413);
  }
  // 16 bodies of 8 MiB would be 128 MiB; the server itself needs a few.
  const long peak = procStatusKb(child.pid(), "VmHWM");
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 96 * 1024) << "peak resident memory " << peak << " kB";

  const std::string body = R"({"cm":"ss"})";
  Child small({"--max-body-bytes", std::to_string(body.size() - 1)});
  const int smallPort = small.listeningPort();
  ASSERT_GT(smallPort, 0);
  auto refused = fetch({"POST", "http://127.0.0.1:" + std::to_string(smallPort) + "/UDS/update_hd.php",
                        {"Content-Hash: " + sha1Hex(body)}, body});
  EXPECT_EQ(refused.status, 413);
}

// The commands of tools/devserver/README.md, as a developer pastes them: each starts the server,
// which then answers its script signed with its key and serves its files.
TEST(ExecutableReadmeTest, CommandsWorkAsPasted) {
  std::ifstream readme(std::string(TESSERA_SOURCE_DIR) + "/tools/devserver/README.md");
  ASSERT_TRUE(readme);
  std::vector<std::vector<std::string>> commands;
  bool fenced = false;
  std::string pending;
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
      continue;
    }
    if (!fenced) continue;
    if (!line.empty() && line.back() == '\\') {
      pending += line.substr(0, line.size() - 1) + " ";
      continue;
    }
    std::istringstream words(pending + line);
    pending.clear();
    std::vector<std::string> command;
    for (std::string w; words >> w;) command.push_back(w);
    if (!command.empty() && command[0] == "build/bin/tessera-devserver") commands.push_back(command);
  }
  ASSERT_FALSE(commands.empty());

  const auto record = std::filesystem::temp_directory_path() / ("readme-record-" + std::to_string(::getpid()));
  for (auto command : commands) {
    std::string shown;
    for (const auto& w : command) shown += w + " ";
    SCOPED_TRACE(shown);
    std::map<std::string, std::string> given;
    for (size_t i = 1; i + 1 < command.size(); i += 2) {
      // Another program may hold the README's port on a shared machine, and the record file
      // is this test's own.
      if (command[i] == "--port") command[i + 1] = "0";
      if (command[i] == "--record") command[i + 1] = record.string();
      given[command[i]] = command[i + 1];
    }
    command.erase(command.begin());
    std::filesystem::remove(record);
    Child child(command, {.folder = TESSERA_SOURCE_DIR});
    ASSERT_TRUE(child.started());
    const int port = child.listeningPort();
    ASSERT_GT(port, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string key = given["--secret"];

    const std::string body = R"({"cm":"appsWall"})";
    auto wall = fetch({"POST", base + "/UDS/update_hd.php", {"Content-Hash: " + sha1Hex(key + body)}, body});
    ASSERT_EQ(wall.status, 200);
    EXPECT_EQ(wall.header("Content-Hash"), sha1Hex(key + wall.body));
    auto entries = nlohmann::json::parse(wall.body);
    ASSERT_TRUE(entries.is_array());
    for (const auto& entry : entries) {
      const std::string icon = entry["Icon"];
      EXPECT_EQ(icon.rfind(base + "/files/", 0), 0u) << icon;
      if (given.count("--files")) {
        EXPECT_EQ(fetch({"GET", icon, {}, {}}).status, 200) << icon;
      }
    }
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
    if (given.count("--record")) {
      EXPECT_GT(std::filesystem::file_size(record), 0u);
    }
  }
  std::filesystem::remove(record);
}

#ifdef TESSERA_DEMO_BIN
// The demo pointed at a server of the caller's: it uses that one and starts no ad server.
TEST(DemoTest, UsesTheAdServerItIsGiven) {
  DevServer server(Options{.secret = "demo-secret"});
  server.enqueue("ss", {.body = Json{{"TestMode", true}, {"Refresh", 1}}});
  server.start();
  const auto folder = std::filesystem::temp_directory_path() / ("demo-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);

  Child demo({}, {.program = TESSERA_DEMO_BIN,
                  .environment = {"TESSERA_AD_SERVER_HOST=127.0.0.1:" + std::to_string(server.port()),
                                  "TESSERA_LOCAL_FOLDER=" + folder.string()}});
  ASSERT_TRUE(demo.started());
  const std::string output = demo.readAll();
  EXPECT_EQ(demo.wait(std::chrono::seconds(60)), 0) << output;
  EXPECT_EQ(output.find("loopback ad server on"), std::string::npos) << output;

  size_t refreshes = 0;
  for (const auto& r : server.requests()) {
    if (r.command == "ss") {
      ++refreshes;
      EXPECT_TRUE(r.signatureValid);
    }
  }
  EXPECT_GE(refreshes, 1u);
  // A kept local folder keeps the download too.
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "DLC" / "demo-pack.bin"));
  std::filesystem::remove_all(folder);
}
#endif

}  // namespace
}  // namespace devserver
