/*
 * Checks that current() hands one shared bundle to threads racing for it until install() replaces
 * it, and that the test bundle's scheduler, clock, settings and log are connected to each other.
 */
#include "platform/services.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"
#include "support/test_services.h"

namespace platform {
namespace {

TEST(Services, CurrentIsCreatedOnceForAllThreadsAndInstallReplacesIt) {
  test::TempDir dir;
  unsetenv("TESSERA_DEPLOYMENT");
  // The environment belongs to the whole process, so it is set before the threads start. The
  // folder leads into the temporary directory, where settings.sqlite is looked for below.
  setenv("TESSERA_LOCAL_FOLDER", dir.file("local").c_str(), 1);
  std::vector<std::shared_ptr<Services>> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own slot and is joined before the slots are read, so no lock is needed.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = current(); });
  for (auto& thread : threads) thread.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  const auto& real = *seen[0];
  ASSERT_TRUE(real.deployment && real.settings && real.clock && real.scheduler && real.log);
  real.settings->set("k", int32_t{1});
  EXPECT_TRUE(std::filesystem::exists(dir.file("local/settings.sqlite")));

  auto doubles = test::makeTestServices();
  install(doubles.services);
  EXPECT_EQ(current(), doubles.services);
  install(nullptr);  // the next current() builds a fresh bundle
  seen.clear();
  unsetenv("TESSERA_LOCAL_FOLDER");
}

TEST(TestServices, WireTheDoublesTogether) {
  auto t = test::makeTestServices({{"package_name", "test.game"}});
  EXPECT_EQ(t.services->deployment->packageName(), "test.game");
  EXPECT_EQ(t.services->settings, t.settings);
  EXPECT_EQ(t.services->log, t.log);
  EXPECT_EQ(t.services->clock->tickCount(), 0);
  bool ran = false;
  t.services->scheduler->postAfter(std::chrono::seconds(60), [&] { ran = true; });
  t.scheduler->advance(std::chrono::seconds(60));
  ASSERT_TRUE(t.scheduler->waitIdle());
  EXPECT_TRUE(ran);
  // Advancing the scheduler by 60 s moves the bundle's clock by 60,000 ticks, so the two share one
  // time.
  EXPECT_EQ(t.clock->tickCount(), 60000);
}

}  // namespace
}  // namespace platform
