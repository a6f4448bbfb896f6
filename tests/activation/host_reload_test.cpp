// A game that loads and unloads the library many times, with a session and a download each time:
// each dlclose closes every descriptor and
// ends every thread the library opened, whether the host released its objects or not, and the next
// dlopen starts afresh. The cycles run in a child (tests/activation/reload_host.cpp) so that its
// descriptor and thread counts are its own.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "dev_server.h"
#include "host_fixture.h"

namespace {

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome runReloadHost(const std::string& mode, int cycles, const std::string& downloadUrl) {
  Outcome outcome;
  const std::string command =
      std::string(TESSERA_RELOAD_HOST) + " " + mode + " " + std::to_string(cycles) + " " + downloadUrl + " 2>&1";
  FILE* child = popen(command.c_str(), "r");
  if (!child) return outcome;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, child)) outcome.output += buffer;
  const int status = pclose(child);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

class HostReloadTest : public testhost::HostFolderTest {
 protected:
  HostReloadTest() : HostFolderTest("local") {}

  void SetUp() override {
    HostFolderTest::SetUp();
    std::filesystem::create_directories(folder_ / "files");
    std::ofstream(folder_ / "files" / "pack.bin", std::ios::binary) << std::string(200'000, 'x');
    server_ = std::make_unique<devserver::DevServer>(
        devserver::Options{.secret = "reload-key", .filesRoot = folder_ / "files"});
    server_->start();
    setenv("TESSERA_AD_SERVER_HOST", ("127.0.0.1:" + std::to_string(server_->port())).c_str(), 1);
    // Objects a host never released stay allocated by its own choice; descriptors and threads count.
    const char* asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
  }

  std::unique_ptr<devserver::DevServer> server_;
};

TEST_F(HostReloadTest, ThirtyLoadsLeaveDescriptorsAndThreadsAsTheyWere) {
  for (const char* mode : {"release", "drop", "keep"}) {
    SCOPED_TRACE(mode);
    const Outcome outcome = runReloadHost(mode, 30, server_->url("/files/pack.bin"));
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    // The settings store was closed each time: no marker of an open store is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(folder_ / "local"))
      EXPECT_EQ(entry.path().filename().string().find(".open-"), std::string::npos) << entry.path();
  }
}

}  // namespace
