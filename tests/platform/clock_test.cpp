#include "platform/clock.h"
#include "platform/testing/manual_clock.h"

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

TEST(Clock, UpTimeIsTheTickCountInFull) {
  auto clock = makeSystemClock();
  // Read in a fixed order: the tick taken between two up-times lies between them.
  const uint64_t up = clock->upTime();
  const uint32_t tick = static_cast<uint32_t>(clock->tickCount());
  const uint64_t after = clock->upTime();
  EXPECT_GE(after, up);
  EXPECT_LE(tick - static_cast<uint32_t>(up), static_cast<uint32_t>(after - up));

  ManualClock manual;
  manual.setUpTime(30ull * 24 * 3600 * 1000);  // past the sign of the 32-bit count
  EXPECT_LT(manual.tickCount(), 0);
  EXPECT_EQ(manual.upTime(), 2592000000u);
  manual.advance(20ull * 24 * 3600 * 1000);  // past its wrap
  EXPECT_EQ(manual.upTime(), 4320000000u);
  EXPECT_EQ(static_cast<uint32_t>(manual.tickCount()), static_cast<uint32_t>(4320000000u));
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
