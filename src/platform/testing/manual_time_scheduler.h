// A thread pool whose delays run on manual time.
// Test-only: built into tessera_platform_testing, never into libtessera.so.
#pragma once

#include <chrono>
#include <memory>
#include <vector>
#include "platform/log.h"
#include "platform/scheduler.h"
#include "platform/testing/manual_clock.h"

namespace platform {

// A real pool whose delays run on manual time: postAfter with a positive delay waits until a test
// calls advance() past its due time. Lets tests of 60-second retries run in milliseconds. When
// given a ManualClock, advance() moves it by the same amount, so tick counts follow manual time.
class ManualTimeScheduler : public Scheduler {
 public:
  explicit ManualTimeScheduler(std::shared_ptr<Log> log, std::shared_ptr<ManualClock> clock = nullptr,
                               unsigned threads = 4);
  ~ManualTimeScheduler() override;

  void post(Work work) override;
  void postAfter(std::chrono::milliseconds delay, Work work) override;

  // Moves manual time (and the clock) forward by `by` (negative counts as zero) and posts every
  // delayed item now due, in due order; items due at the same time keep the order they came in.
  void advance(std::chrono::milliseconds by);
  // The delays still waiting, relative to now, shortest first.
  std::vector<std::chrono::milliseconds> pendingDelays() const;
  // Counts as running work for waitIdle until the returned ticket goes: lets a test count an
  // exchange in flight on the network engine as work.
  std::shared_ptr<void> hold();
  // Waits until no posted work is queued or running (blocked items count as running), or until
  // `timeout` passes; returns whether the pool went idle.
  bool waitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
