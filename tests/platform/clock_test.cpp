#include "platform/clock.h"

#include <time.h>

#include <gtest/gtest.h>

namespace platform {
namespace {

uint32_t bootMs() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

TEST(Clock, SystemTickIsBootTimeInMillisecondsTruncated) {
  auto clock = makeSystemClock();
  const uint32_t before = bootMs();
  const auto tick = static_cast<uint32_t>(clock->tickCount());
  const uint32_t after = bootMs();
  // Compared modulo 2^32, as the tick wraps.
  EXPECT_LE(tick - before, after - before);
}

TEST(Clock, ManualClockWrapsLikeTheRealOne) {
  ManualClock clock;
  clock.set(INT32_MAX);
  clock.advance(1);
  EXPECT_EQ(clock.tickCount(), INT32_MIN);
  EXPECT_EQ(widenTick(clock.tickCount()) - widenTick(INT32_MAX), -(int64_t{1} << 32) + 1);
}

}  // namespace
}  // namespace platform
