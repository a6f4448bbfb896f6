#include "platform/text.h"
#include "platform/ui.h"

#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/errors.h"
#include "platform/testing/memory_log.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

using test::readFile;

TEST(UiLaunchableUri, NeedsASchemeAndNoBlanks) {
  struct Case {
    const char* uri;
    bool launchable;
  };
  const Case cases[] = {
      {"mailto:a@b.c?subject=x%20y", true}, {"https://example.com/", true}, {"x-y.z+1:rest", true},
      {"", false},                          {"mailto", false},              {":nothing", false},
      {"-o:evil", false},                   {"1a:b", false},                {"mailto:a b", false},
      {"mailto:a\nb", false},               {"mailto:caf\xC3\xA9", false},  {"mai lto:x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(isLaunchableUri(c.uri), c.launchable);
  }
}

// The live helpers that hold toast `key`.
std::vector<pid_t> helperPids(const std::string& key) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    try {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;  // the process ended while it was read
    }
    if (cmdline.find(std::string("--id=") + key + '\0') != std::string::npos &&
        cmdline.find("tessera-toast") != std::string::npos)
      pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}
int helpersOf(const std::string& key) { return static_cast<int>(helperPids(key).size()); }

// A Linux Ui whose programs are scripts that write the arguments of their one run, one per line,
// to a file. The toasts' programs are found on PATH, where the test's folder comes first; the
// helper is the real one.
class LinuxUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<MemoryLog>();
    path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir_.path().string() + ":" + path_).c_str(), 1);
  }
  // A helper a failed test left behind must not sleep on for hours.
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    for (const auto& toast : kept()) {
      if (!toast.is_object() || !toast.contains("key") || !toast["key"].is_string()) continue;
      for (pid_t pid : helperPids(toast["key"])) ::kill(pid, SIGTERM);
    }
  }

  std::string program(const std::string& name, int exitCode) {
    const auto path = dir_.path() / name;
    // Written aside and moved in whole, so a reader never sees half the arguments.
    const std::string args = (dir_.path() / (name + ".args")).string();
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args << ".tmp'\n"
                        << "mv '" << args << ".tmp' '" << args << "'\nexit " << exitCode << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  std::string argsOf(const std::string& name) { return readFile(dir_.path() / (name + ".args")); }
  void forget(const std::string& name) { std::filesystem::remove(dir_.path() / (name + ".args")); }

  // A Ui of one run of the game: its settings are the same file in every run.
  std::shared_ptr<Ui> make(std::string launcher = "xdg-open", std::string helper = TESSERA_TOAST_HELPER,
                           std::string helperMissing = "") {
    return makeLinuxUi({.applicationName = "my.game",
                        .localFolder = (dir_.path() / "local").string(),
                        .settings = openSqliteSettings((dir_.path() / "settings.sqlite").string(), log_),
                        .log = log_,
                        .launcher = std::move(launcher),
                        .helper = std::move(helper),
                        .helperMissing = std::move(helperMissing)});
  }
  // The kept toasts, as the settings hold them.
  nlohmann::json kept() {
    auto value = openSqliteSettings((dir_.path() / "settings.sqlite").string(), log_)->get(kScheduledToastsKey);
    if (!value) return nlohmann::json::array();
    return nlohmann::json::parse(std::get<std::string>(*value));
  }

  // Waits (bounded) until `done` holds.
  template <class Done>
  bool eventually(Done done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
  }

  platform::test::TempDir dir_;
  std::shared_ptr<MemoryLog> log_;
  std::string path_;
};

// One run of the game that then quits, in a child process; its exit code.
template <class Body>
int inGameRun(Body body) {
  return testhost::inChild(std::move(body));
}


TEST_F(LinuxUiTest, LaunchesTheUriAsOneArgumentWithoutAShell) {
  const std::string uri = "mailto:a@b.c?subject=$(touch${IFS}pwned);rm&body='\"`x`\"";
  auto ui = make(program("open", 0));
  EXPECT_TRUE(ui->launchUri(uri));
  EXPECT_EQ(argsOf("open"), uri + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(LinuxUiTest, LaunchFailuresGiveFalseAndRefusedUrisRaise) {
  EXPECT_FALSE(make(program("failing", 3))->launchUri("mailto:x@y.z"));
  EXPECT_FALSE(make((dir_.path() / "missing").string())->launchUri("mailto:x@y.z"));
  EXPECT_EQ(log_->lines().size(), 1u) << "the missing launcher is logged";
  auto ui = make(program("open", 0));
  EXPECT_THROW(ui->launchUri("--help"), Error);
  EXPECT_THROW(ui->launchUri("mailto:a b"), Error);
  EXPECT_EQ(argsOf("open"), "");
}

TEST_F(LinuxUiTest, ToastsGoToATransientTimerOfTheUsersServiceManager) {
  program("systemd-run", 0);
  program("systemctl", 0);
  program("notify-send", 0);
  auto ui = make();
  EXPECT_THROW(ui->addToSchedule({"past", "m", WallClock::now() - 1s}), Error);
  EXPECT_EQ(argsOf("systemd-run"), "") << "a refused toast goes nowhere";
  const uint64_t id = ui->addToSchedule({"-t 0 $(x)", "two\nlines", WallClock::now() + 1500ms});

  const auto toasts = kept();
  ASSERT_EQ(toasts.size(), 1u);
  const std::string key = toasts[0]["key"];
  EXPECT_EQ(toasts[0]["via"], "service");
  std::istringstream args(argsOf("systemd-run"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(args, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 13u) << argsOf("systemd-run");
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{"--user", "--quiet", "--collect", "--unit=tessera-toast-" + key}));
  ASSERT_EQ(lines[4].rfind("--on-active=", 0), 0u);
  const int64_t inMs = std::stoll(lines[4].substr(12));
  EXPECT_GT(inMs, 0);
  EXPECT_LE(inMs, 1500);
  EXPECT_EQ(lines[4].substr(lines[4].size() - 2), "ms");
  // A manager that names no version of its own is taken for one that expands "$" in the command
  // line: each "$" comes out of it as one.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()),
            (std::vector<std::string>{"--timer-property=AccuracySec=100ms", "--", "notify-send",
                                      "--app-name=my.game", "--", "-t 0 $$(x)", "two", "lines"}))
      << "each text one argument";
  EXPECT_EQ(helpersOf(key), 0) << "the service manager took it";

  ASSERT_EQ(ui->scheduledToasts().size(), 1u);
  EXPECT_EQ(ui->scheduledToasts()[0].id, id);
  ui->removeFromSchedule(id);
  EXPECT_EQ(argsOf("systemctl"), "--user\nstop\ntessera-toast-" + key + ".timer\n");
  EXPECT_TRUE(ui->scheduledToasts().empty());
  EXPECT_EQ(kept(), nlohmann::json::array());
}

// A text the host gave with an unpaired surrogate is scheduled all the same: the notifier gets it
// as UTF-8, with U+FFFD in the surrogate's place, and the kept toast is the one shown.
TEST_F(LinuxUiTest, AnUnpairedSurrogateInAToastReachesTheNotifierAsUtf8) {
  program("systemd-run", 0);
  program("systemctl", 0);
  auto ui = make();
  const std::string loneHigh = platform::toUtf8(std::u16string{u'x', char16_t(0xD83D), u'y'});
  const uint64_t id = ui->addToSchedule({loneHigh, "caf\xC3\xA9", WallClock::now() + 60s});
  const std::string args = argsOf("systemd-run");
  EXPECT_NE(args.find("\nx\xEF\xBF\xBDy\ncaf\xC3\xA9\n"), std::string::npos) << args;
  const auto toasts = kept();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["title"], "x\xEF\xBF\xBDy");
  ui->removeFromSchedule(id);
}

// No user service manager answers: the helper takes the toast, and delivers it at its time after
// the game's process has ended. A later run finds nothing left to remove.
TEST_F(LinuxUiTest, WithoutAServiceManagerTheHelperDeliversAfterTheGameHasQuit) {
  program("systemd-run", 1);
  program("notify-send", 0);
  ASSERT_EQ(inGameRun([&] {
              make()->addToSchedule({"Energy", "is full", WallClock::now() + 300ms});
              return 0;
            }),
            0);
  ASSERT_TRUE(eventually([&] { return !argsOf("notify-send").empty(); })) << "delivered after the game quit";
  EXPECT_EQ(argsOf("notify-send"), "--app-name=my.game\n--\nEnergy\nis full\n");
  EXPECT_TRUE(make()->scheduledToasts().empty()) << "its time has passed";
  EXPECT_EQ(kept(), nlohmann::json::array());
}

// RemoveAllNotifications of a later run reaches the toasts of an earlier one, whichever way they
// went.
TEST_F(LinuxUiTest, ALaterRunRemovesTheToastsOfAnEarlierOne) {
  program("notify-send", 0);
  program("systemctl", 0);
  for (int serviceExit : {0, 1}) {
    SCOPED_TRACE(serviceExit == 0 ? "via the service manager" : "via the helper");
    program("systemd-run", serviceExit);
    ASSERT_EQ(inGameRun([&] {
                make()->addToSchedule({"Come back", "in 4 hours", WallClock::now() + 4h});
                return 0;
              }),
              0);
    const auto toasts = kept();
    ASSERT_EQ(toasts.size(), 1u);
    const std::string key = toasts[0]["key"];
    if (serviceExit != 0) {
      ASSERT_TRUE(eventually([&] { return helpersOf(key) == 1; }));
    }

    auto ui = make();
    const auto scheduled = ui->scheduledToasts();
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].toast.title, "Come back");
    EXPECT_EQ(scheduled[0].toast.message, "in 4 hours");
    ui->removeFromSchedule(scheduled[0].id);
    if (serviceExit == 0) {
      EXPECT_EQ(argsOf("systemctl"), "--user\nstop\ntessera-toast-" + key + ".timer\n");
    } else {
      EXPECT_TRUE(eventually([&] { return helpersOf(key) == 0; })) << "its helper has ended";
    }
    EXPECT_TRUE(ui->scheduledToasts().empty());
    EXPECT_EQ(kept(), nlohmann::json::array());
    forget("systemctl");
  }
  EXPECT_EQ(argsOf("notify-send"), "") << "nothing was delivered";
}

TEST_F(LinuxUiTest, AToastNeitherWayTakesIsRefusedNotKeptAndLogged) {
  program("systemd-run", 1);
  const std::string failing = program("failing-helper", 1);
  struct Case {
    std::string helper, helperMissing, logged;
  };
  const Case cases[] = {
      {"", "tessera-toast is in none of: /a/libexec/tessera/tessera-toast, /a/lib/tessera-toast",
       "there is no helper (tessera-toast is in none of: /a/libexec/tessera/tessera-toast, /a/lib/tessera-toast)"},
      {failing, "", "the helper " + failing + " failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    auto ui = make("xdg-open", c.helper, c.helperMissing);
    EXPECT_THROW(ui->addToSchedule({"t", "m", WallClock::now() + 1min}), Error);
    EXPECT_TRUE(ui->scheduledToasts().empty());
    EXPECT_EQ(kept(), nlohmann::json::array());
    // The toast call succeeds whatever happens here, so the log must say it.
    const auto lines = log_->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "toasts: a toast was not scheduled: no service manager took it and " + c.logged);
  }
}

TEST_F(LinuxUiTest, UnreadableKeptToastsAreDropped) {
  openSqliteSettings((dir_.path() / "settings.sqlite").string(), log_)
      ->set(kScheduledToastsKey, std::string(R"([{"key":1},"x",{"key":"k","at":"soon"}])"));
  EXPECT_TRUE(make()->scheduledToasts().empty());
  EXPECT_EQ(kept(), nlohmann::json::array());
}

TEST_F(LinuxUiTest, WindowSettingsAreWrittenForTheHost) {
  std::filesystem::create_directories(dir_.path() / "local");
  std::ofstream(dir_.path() / "local" / "window_settings.json") << "not json";
  auto ui = make();
  EXPECT_TRUE(ui->setPreferredMinSize({640, 480}));
  EXPECT_TRUE(ui->setPreferredLaunchWindowingMode(WindowingMode::FullScreen));
  EXPECT_TRUE(ui->setPreferredMinSize({800, 600}));
  const auto json = nlohmann::json::parse(readFile(dir_.path() / "local" / "window_settings.json"));
  EXPECT_EQ(json, nlohmann::json({{"PreferredLaunchWindowingMode", 2},
                                  {"PreferredMinSize", {{"Width", 800.0}, {"Height", 600.0}}}}));
}

}  // namespace
}  // namespace platform
