/*
 * Reads the Linux boot clock, which also counts suspended time, and serves it in whole
 * milliseconds at both widths.
 */
#include "platform/clock.h"

#include <time.h>

namespace platform {

namespace {

class SystemClock : public Clock {
 public:
  // Past 2147483647 ms, about 24.8 days, the result turns negative.
  int32_t tickCount() override { return static_cast<int32_t>(static_cast<uint32_t>(upTime())); }
  uint64_t upTime() override {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  }
};

}  // namespace

std::shared_ptr<Clock> makeSystemClock() { return std::make_shared<SystemClock>(); }

}  // namespace platform
