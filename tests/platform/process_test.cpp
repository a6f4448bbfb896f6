// Every program the library starts, through the calls that start it, as a stub that records what
// it got: its descriptors, its environment, where its output goes.
#include "platform/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "platform/errors.h"
#include "platform/http.h"
#include "platform/social.h"
#include "platform/testing/memory_log.h"
#include "platform/ui.h"
#include "support/child_process.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "TESSERA_TWITTER_CONSUMER_SECRET";

TEST(ProgramEnvironment, OnlyTheSessionLocaleAndFoldersPass) {
  struct Case {
    const char* name;
    bool passed;
  };
  const Case cases[] = {
      {"DISPLAY", true},          {"WAYLAND_DISPLAY", true},       {"XAUTHORITY", true},
      {"DBUS_SESSION_BUS_ADDRESS", true}, {"XDG_RUNTIME_DIR", true}, {"XDG_SESSION_TYPE", true},
      {"XDG_CURRENT_DESKTOP", true}, {"DESKTOP_SESSION", true},   {"LANG", true},
      {"LC_ALL", true},           {"LANGUAGE", true},              {"PATH", true},
      {"HOME", true},             {"USER", true},                  {"LOGNAME", true},
      {"XDG_DATA_HOME", true},    {"XDG_CONFIG_DIRS", true},       {"XDG_STATE_HOME", true},
      {kSecret, false},           {"TESSERA_DEPLOYMENT", false},   {"AWS_SECRET_ACCESS_KEY", false},
      {"LD_PRELOAD", false},      {"LC_", false},                  {"XDG_SESSION_", false},
      {"XDG__HOME", false},       {"XDG_HOME", false},             {"HOMEDIR", false},
      {"PATHEXT", false},         {"display", false},              {"GITHUB_TOKEN", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isPassedToPrograms(c.name), c.passed);
  }
}

int exitOf(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

bool hasLine(const MemoryLog& log, const std::string& line) {
  const auto lines = log.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(StartProgram, OutputIsLoggedByLineAndExtraVariablesReachTheProgram) {
  auto log = std::make_shared<MemoryLog>();
  const pid_t pid = startProgram({.argv = {"/bin/sh", "-c", "printf 'one\\r\\n%s\\n' \"$STUB_MODE\"; printf 'no end' >&2"},
                                  .environment = {"STUB_MODE=quiet", "PATH=/bin"},
                                  .standardOutput = -1,
                                  .log = log});
  EXPECT_EQ(exitOf(pid), 0);
  ASSERT_TRUE(eventually([&] { return log->lines().size() == 3; })) << log->lines().size();
  EXPECT_EQ(log->lines()[0], "sh: one");
  EXPECT_EQ(log->lines()[1], "sh: quiet");
  EXPECT_EQ(log->lines()[2], "sh: no end") << "the last piece, unended, when the program ends";

  EXPECT_THROW(startProgram({.argv = {"/nonexistent/program"}, .log = log}),
               Error);
  EXPECT_THROW(startProgram({.argv = {}, .log = log}), Error);
  EXPECT_THROW(startProgram({.argv = {"/bin/true"}, .environment = {"NO_VALUE"}, .log = log}), Error)
      << "taken for a name, it would have cleared the environment";
}

// The game leaves while a program it started lives on: stopping the output reader waits for no
// program, and the program is not ended by it.
TEST(StartProgram, StoppingTheOutputWaitsForNoProgram) {
  EXPECT_EQ(testhost::inChild([] {
              auto log = std::make_shared<MemoryLog>();
              const pid_t pid = startProgram(
                  {.argv = {"/bin/sleep", "60"}, .log = log});
              stopProgramOutput();
              int status = 0;
              const bool running = ::waitpid(pid, &status, WNOHANG) == 0;
              ::kill(pid, SIGKILL);
              exitOf(pid);
              return running ? 0 : 1;
            }),
            0);
}

// What a started program got, read from its record or from /proc while it runs.
struct Seen {
  std::vector<std::string> argv;
  std::map<std::string, std::string> fds;  // descriptor -> its target
  std::vector<std::string> environ;
};

class ProgramsTest : public ::testing::Test {
 public:
  void SetUp() override {
    for (const char* name : {kSecret, "DISPLAY", "XDG_SESSION_TYPE"}) {
      const char* value = getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv(kSecret, "game-secret-123", 1);
    setenv("XDG_SESSION_TYPE", "x11", 1);
    if (!getenv("DISPLAY")) setenv("DISPLAY", ":0", 1);  // only the broker's own check sees it
    log_ = std::make_shared<MemoryLog>();

    // The host's own descriptors, open for children: a file and a connection to a server.
    hostFile_ = ::open(dir_.file("host-file").c_str(), O_CREAT | O_RDWR, 0600);
    hostSocket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server_.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(hostSocket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // And one of the library's downloads, held by the server until the test ends.
    http_->sendAsync({HttpMethod::Get, server_.url("/slow"), {}, ""},
                     [this](std::exception_ptr, HttpResponse) { downloaded_.set_value(); });
    ASSERT_TRUE(eventually([&] { return slowStarted_.load(); }));
  }
  void TearDown() override {
    release_.set_value();
    EXPECT_EQ(downloaded_.get_future().wait_for(60s), std::future_status::ready);
    ::close(hostFile_);
    ::close(hostSocket_);
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

  std::string stub(const std::string& name) {
    const auto path = dir_.path() / name;
    std::filesystem::copy_file(TESSERA_PROGRAM_STUB, path, std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  std::optional<nlohmann::json> record(const std::string& name) {
    const std::string text = test::readFile(dir_.path() / (name + ".record"));
    if (text.empty()) return std::nullopt;
    return nlohmann::json::parse(text);
  }
  Seen seenBy(const std::string& name) {
    Seen seen;
    const auto r = record(name);
    if (!r) return seen;
    seen.argv = (*r)["argv"].get<std::vector<std::string>>();
    seen.fds = (*r)["fds"].get<std::map<std::string, std::string>>();
    seen.environ = (*r)["environ"].get<std::vector<std::string>>();
    return seen;
  }
  static Seen seenInProc(pid_t pid) {
    Seen seen;
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    for (const auto& entry : std::filesystem::directory_iterator(proc / "fd"))
      seen.fds[entry.path().filename().string()] = std::filesystem::read_symlink(entry.path()).string();
    const std::string environ = test::readFile(proc / "environ");
    for (size_t at = 0; at < environ.size();) {
      const size_t end = std::min(environ.find('\0', at), environ.size());
      seen.environ.push_back(environ.substr(at, end - at));
      at = end + 1;
    }
    return seen;
  }

  // A Ui whose programs `adjust` sets.
  std::shared_ptr<Ui> ui(const std::function<void(LinuxUiOptions&)>& adjust) {
    LinuxUiOptions options;
    options.applicationName = "my.game";
    options.localFolder = dir_.file("local");
    options.settings = openSqliteSettings(dir_.file("settings.sqlite"), log_);
    options.log = log_;
    adjust(options);
    return makeLinuxUi(std::move(options));
  }

  test::TempDir dir_;
  std::shared_ptr<MemoryLog> log_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  int hostFile_ = -1;
  int hostSocket_ = -1;
  std::atomic<bool> slowStarted_{false};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::promise<void> downloaded_;
  tessera_test::LoopbackServer server_{[this](httplib::Server& s) {
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& a) {
      slowStarted_ = true;
      released_.wait_for(60s);
      a.set_content("late", "text/plain");
    });
  }};
  std::shared_ptr<HttpClient> http_ = makeCurlHttpClient(10s);
};

std::string valueIn(const std::vector<std::string>& environ, const std::string& name) {
  for (const auto& e : environ)
    if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
  return "<unset>";
}

TEST_F(ProgramsTest, EachGetsTheStandardThreeTheSessionAndNoSecretAndLogsItsOutput) {
  struct Case {
    std::string program;  // what it prints names it
    std::function<Seen(ProgramsTest&)> run;  // starts it and gives what it saw
    bool printsToStdout;  // its standard output is the log too
    std::string startedBy = "";  // the program the library started, when another one: the log names that one
  };
  const auto never = WallClock::now() + 4h;
  const std::vector<Case> cases = {
      {"xdg-open",
       [](ProgramsTest& t) {
         EXPECT_TRUE(t.ui([&](auto& o) { o.launcher = t.stub("xdg-open"); })->launchUri("mailto:a@b.c"));
         return t.seenBy("xdg-open");
       },
       true},
      {"systemd-run-255",
       [never](ProgramsTest& t) {
         t.ui([&](auto& o) { o.serviceManager = t.stub("systemd-run-255"); })->addToSchedule({"t", "m", never});
         return t.seenBy("systemd-run-255");
       },
       true},
      {"systemctl",
       [never](ProgramsTest& t) {
         auto u = t.ui([&](auto& o) {
           o.serviceManager = t.stub("systemd-run-255");
           o.serviceControl = t.stub("systemctl");
         });
         u->removeFromSchedule(u->addToSchedule({"t", "m", never}));
         return t.seenBy("systemctl");
       },
       true},
      {"tessera-toast",  // the real helper, seen while it waits for the toast's time
       [never](ProgramsTest& t) {
         t.ui([](auto& o) {
            o.serviceManager = "/nonexistent/systemd-run";
            o.helper = TESSERA_TOAST_HELPER;
          })
             ->addToSchedule({"t", "m", never});
         const auto toasts = nlohmann::json::parse(
             std::get<std::string>(*openSqliteSettings(t.dir_.file("settings.sqlite"), t.log_)->get(kScheduledToastsKey)));
         const std::string id = "--id=" + toasts.back()["key"].get<std::string>();
         pid_t pid = 0;
         EXPECT_TRUE(eventually([&] {
           for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
             const std::string cmdline = test::readFile(entry.path() / "cmdline");
             if (cmdline.find(id + '\0') != std::string::npos) pid = std::stoi(entry.path().filename().string());
           }
           return pid != 0;
         }));
         Seen seen = pid ? seenInProc(pid) : Seen{};
         if (pid) ::kill(pid, SIGTERM);
         return seen;
       },
       false},
      {"notify-send",  // started by the helper at the toast's time
       [](ProgramsTest& t) {
         t.ui([&](auto& o) {
            o.notifier = t.stub("notify-send");
            o.serviceManager = "/nonexistent/systemd-run";
            o.helper = TESSERA_TOAST_HELPER;
          })
             ->addToSchedule({"t", "m", WallClock::now() + 200ms});
         EXPECT_TRUE(eventually([&] { return t.record("notify-send").has_value(); }));
         return t.seenBy("notify-send");
       },
       true, "tessera-toast"},
      {"tessera-webauth",
       [](ProgramsTest& t) {
         auto broker = makeHelperWebAuthenticationBroker(
             {.helperPath = t.stub("tessera-webauth"), .timeLimit = 60s, .callbackUri = "cb", .log = t.log_});
         std::promise<WebAuthenticationResult> done;
         broker->authenticateAsync(t.server_.url("/start"), t.server_.url("/cb"),
                                   [&](std::exception_ptr, WebAuthenticationResult r) { done.set_value(r); });
         auto future = done.get_future();
         EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
         EXPECT_EQ(future.get().status, WebAuthenticationStatus::UserCancel) << "its answer still comes";
         return t.seenBy("tessera-webauth");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const Seen seen = c.run(*this);
    ASSERT_FALSE(seen.fds.empty()) << "it never ran";
    EXPECT_EQ(seen.fds.size(), 3u) << "descriptors 0, 1 and 2 only";
    EXPECT_EQ(seen.fds.count("0") ? seen.fds.at("0") : "", "/dev/null");
    for (const char* fd : {"1", "2"}) {
      ASSERT_TRUE(seen.fds.count(fd)) << fd;
      EXPECT_TRUE(seen.fds.at(fd).starts_with("pipe:")) << fd << " is " << seen.fds.at(fd) << ", not the game's own";
    }
    EXPECT_EQ(valueIn(seen.environ, kSecret), "<unset>");
    EXPECT_EQ(valueIn(seen.environ, "DISPLAY"), getenv("DISPLAY"));
    EXPECT_EQ(valueIn(seen.environ, "XDG_SESSION_TYPE"), "x11");
    EXPECT_EQ(valueIn(seen.environ, "PATH"), getenv("PATH"));
    for (const auto& e : seen.environ) EXPECT_TRUE(isPassedToPrograms(e.substr(0, e.find('=')))) << e;
    if (c.program != "tessera-toast") {
      const std::string prefix = (c.startedBy.empty() ? c.program : c.startedBy) + ": ";
      EXPECT_TRUE(eventually([&] { return hasLine(*log_, prefix + c.program + " to stderr"); }));
      if (c.printsToStdout) {
        EXPECT_TRUE(eventually([&] { return hasLine(*log_, prefix + c.program + " to stdout"); }));
      }
    }
  }
}

// Toast texts through a service manager that expands "$" in command lines, old and new.
TEST_F(ProgramsTest, ToastTextsReachTheNotifierByteForByte) {
  const std::vector<std::string> texts = {
      "Save ${HOME}", "$USER", "$$", "$", "a$b$", "${", "${}", "$1 $@ $*", "100% %h %n %%",
      "\"quoted\" 'single' `tick`", "back\\slash \\$HOME \\", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAE",
      "-- --help", "",
  };
  for (const char* manager : {"systemd-run-252", "systemd-run-255"}) {
    SCOPED_TRACE(manager);
    auto u = ui([&](auto& o) {
      o.serviceManager = stub(manager);
      o.helper = "";
    });
    for (const auto& text : texts) {
      SCOPED_TRACE(text);
      u->addToSchedule({text, text + " $HOME", WallClock::now() + 4h});
      const auto r = record(manager);
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)["command"].get<std::vector<std::string>>(),
                (std::vector<std::string>{"notify-send", "--app-name=my.game", "--", text, text + " $HOME"}));
    }
    const auto argv = (*record(manager))["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "--expand-environment=no"), std::string(manager) == "systemd-run-255")
        << "asked where the manager has it";
  }
}

}  // namespace
}  // namespace platform
