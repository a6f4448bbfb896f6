// The thread pool and delayed work items. Work runs on pool threads; a delayed item holds no thread
// while it waits. A work item may block (for example at a gate) without stopping other items.
//
// Thread rules: post and postAfter may be called from any thread, including from work items.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>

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

// Runs work items on `pool` one at a time, in the order posted, whichever threads post them: a
// sequence of host callbacks posted from the network engine and from the pool arrives in order and
// never overlaps. Only one pool thread is taken while items wait. An exception that escapes an item
// goes to `log` and the next item still runs. Items still waiting when the pool stops are dropped.
class SerialQueue {
 public:
  SerialQueue(std::shared_ptr<Scheduler> pool, std::shared_ptr<Log> log);
  void post(Scheduler::Work work);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
