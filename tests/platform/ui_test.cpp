#include "platform/ui.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/errors.h"
#include "platform/testing/memory_log.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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

// A Linux Ui whose programs are scripts that write the arguments of their one run, one per line,
// to a file.
class LinuxUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) unsetenv(name);
    log_ = std::make_shared<MemoryLog>();
    scheduler_ = makeThreadPoolScheduler(2, log_);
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

  std::shared_ptr<Ui> make(std::string launcher = "xdg-open", std::string notifier = "notify-send") {
    return makeLinuxUi({.applicationName = "my.game",
                        .localFolder = (dir_.path() / "local").string(),
                        .scheduler = scheduler_,
                        .log = log_,
                        .launcher = std::move(launcher),
                        .notifier = std::move(notifier)});
  }

  // Waits (bounded) until `done` holds.
  template <class Done>
  bool eventually(Done done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
  }

  platform::test::TempDir dir_;
  std::shared_ptr<MemoryLog> log_;
  std::shared_ptr<Scheduler> scheduler_;
};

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

TEST_F(LinuxUiTest, ToastsAreLoggedAtTheirTimeWithoutADesktopSession) {
  for (const char* session : {"WAYLAND_DISPLAY", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) unsetenv(session);
  auto ui = make(program("open", 0), program("notify", 0));
  EXPECT_THROW(ui->addToSchedule({"past", "m", WallClock::now() - 1s}), Error);
  const uint64_t removed = ui->addToSchedule({"removed", "m", WallClock::now() + 50ms});
  ui->addToSchedule({"Energy", "is full", WallClock::now() + 100ms});
  ASSERT_EQ(ui->scheduledToasts().size(), 2u);
  ui->removeFromSchedule(removed);
  ASSERT_TRUE(eventually([&] { return !log_->lines().empty(); }));
  EXPECT_EQ(log_->lines(), std::vector<std::string>{"toast: Energy: is full"});
  EXPECT_TRUE(ui->scheduledToasts().empty());
  EXPECT_EQ(argsOf("notify"), "") << "no desktop session";
}

TEST_F(LinuxUiTest, ToastsGoToTheNotifierInADesktopSession) {
  setenv("DISPLAY", ":99", 1);
  auto ui = make(program("open", 0), program("notify", 0));
  ui->addToSchedule({"-t 0 $(x)", "two\nlines", WallClock::now() + 10ms});
  ASSERT_TRUE(eventually([&] { return ui->scheduledToasts().empty() && !argsOf("notify").empty(); }));
  EXPECT_EQ(argsOf("notify"), "--app-name=my.game\n--\n-t 0 $(x)\ntwo\nlines\n");
  EXPECT_TRUE(log_->lines().empty());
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
