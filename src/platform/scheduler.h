// The thread pool and delayed work items. Work runs on pool threads; a delayed item holds no thread
// while it waits. A work item may block (for example at a gate) without stopping other items.
//
// Thread rules: post and postAfter may be called from any thread, including from work items.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"

namespace platform {

class Scheduler {
 public:
  using Work = std::function<void()>;
  virtual ~Scheduler() = default;

  // Runs `work` on a pool thread as soon as one is free. An exception that escapes `work` is
  // logged and dropped: background work never ends the process.
  virtual void post(Work work) = 0;

  // Runs `work` on a pool thread once `delay` has passed (at once when delay <= 0). Delays longer
  // than maxDelay() are clamped to it.
  virtual void postAfter(std::chrono::milliseconds delay, Work work) = 0;

  // Stops for good: drops queued work and pending timers, waits for the items already running, and
  // drops whatever is posted later. Idempotent; a no-op for pools that have nothing to stop.
  virtual void shutdown() {}

  // The longest delay postAfter honours.
  static constexpr std::chrono::milliseconds maxDelay() {
    return std::chrono::milliseconds(INT32_MAX);  // about 24.8 days
  }
};

// A real pool of `threads` workers (at least one) on Asio with steady-clock timers; escaping
// exceptions go to `log`. The destructor (and shutdown()) drops queued work and pending timers and
// waits for the items already running (an item blocked for good would hold it). It may run on one
// of the pool's own threads, for instance when a work item drops the last reference.
std::shared_ptr<Scheduler> makeThreadPoolScheduler(unsigned threads, std::shared_ptr<Log> log);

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
