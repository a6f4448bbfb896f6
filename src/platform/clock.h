// The platform's millisecond tick count since boot: a signed 32-bit value that wraps. Code that
// stores or subtracts it widens it to 64 bits with its sign first (widenTick). The up-time is the
// same count in 64 bits, which does not wrap.
#pragma once

#include <cstdint>
#include <memory>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int32_t tickCount() = 0;
  // Milliseconds since boot, in full; tickCount() is its low 32 bits.
  virtual uint64_t upTime() = 0;
};

inline int64_t widenTick(int32_t tick) { return static_cast<int64_t>(tick); }

// Milliseconds from the stored tick `earlier` to the tick `now`, counted across a wrap of the
// 32-bit count (a plain 64-bit subtraction of the widened values is off by 2^32 once the count has
// wrapped in between). Exact for intervals below about 49.7 days.
inline int64_t ticksSince(int64_t earlier, int32_t now) {
  return static_cast<int64_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(earlier));
}

// CLOCK_BOOTTIME in milliseconds (truncated to 32 bits for the tick count).
std::shared_ptr<Clock> makeSystemClock();

}  // namespace platform
