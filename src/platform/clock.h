// The platform's millisecond tick count since boot: a signed 32-bit value that wraps. Code that
// stores or subtracts it widens it to 64 bits with its sign first (widenTick).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int32_t tickCount() = 0;
};

inline int64_t widenTick(int32_t tick) { return static_cast<int64_t>(tick); }

// Milliseconds from the stored tick `earlier` to the tick `now`, counted across a wrap of the
// 32-bit count (a plain 64-bit subtraction of the widened values is off by 2^32 once the count has
// wrapped in between). Exact for intervals below about 49.7 days.
inline int64_t ticksSince(int64_t earlier, int32_t now) {
  return static_cast<int64_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(earlier));
}

// CLOCK_BOOTTIME in milliseconds, truncated to 32 bits.
std::shared_ptr<Clock> makeSystemClock();

// A clock that tests set by hand.
class ManualClock : public Clock {
 public:
  int32_t tickCount() override { return tick_.load(); }
  void set(int32_t tick) { tick_.store(tick); }
  // Advances with wrap-around, as the real tick count does.
  void advance(int64_t ms) {
    tick_.store(static_cast<int32_t>(static_cast<uint32_t>(tick_.load()) + static_cast<uint32_t>(ms)));
  }

 private:
  std::atomic<int32_t> tick_{0};
};

}  // namespace platform
