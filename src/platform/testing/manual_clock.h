// A clock that tests move by hand.
// Test-only: built into tessera_platform_testing, never into libtessera.so.
#pragma once

#include <atomic>
#include <cstdint>
#include "platform/clock.h"

namespace platform {

// A clock that tests set by hand. It keeps the 64-bit up-time; the tick count is its low 32 bits,
// so it wraps as the real one does.
class ManualClock : public Clock {
 public:
  int32_t tickCount() override { return static_cast<int32_t>(static_cast<uint32_t>(ms_.load())); }
  uint64_t upTime() override { return ms_.load(); }
  // The up-time whose tick count is `tick` (below 2^32 ms).
  void set(int32_t tick) { ms_.store(static_cast<uint32_t>(tick)); }
  void setUpTime(uint64_t ms) { ms_.store(ms); }
  void advance(int64_t ms) { ms_.fetch_add(static_cast<uint64_t>(ms)); }

 private:
  std::atomic<uint64_t> ms_{0};
};

}  // namespace platform
