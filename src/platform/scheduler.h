// The thread pool and delayed work items. Work runs on pool threads; a delayed item holds no thread
// while it waits. A work item may block (for example at a gate) without stopping other items.
//
// The library runs two pools (see services.h): the elastic callback pool, where host delegates and
// the components' own steps run, and a small pool for blocking file work (an fsync, a rename), so
// a disk wait never takes a thread that delivers host callbacks, and a host delegate that blocks
// never keeps a file from being made durable. Neither runs on the network engine's I/O threads.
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

// How an elastic pool grows and shrinks. It keeps `minThreads` workers; when work has waited
// `growAfter` with every worker busy (a host delegate that blocks, a disk wait), it adds one worker,
// and one more each further `growAfter` while that lasts, up to `maxThreads`. A worker beyond
// `minThreads` that finds no work for `retireAfter` ends. Delayed items wait on one timer thread
// of the pool's own, which never runs work. Work goes to the worker idle for the shortest time.
// With `awakeFor` set, one worker at a time that runs out of work stays awake that long for the
// next item before it sleeps: waking a sleeping thread costs the one who posts a system call and,
// on a virtual machine, an interrupt to a halted processor, so a chain of short items posted
// every few tens of microseconds (a download's progress) takes them without either.
struct PoolOptions {
  unsigned minThreads = 4;
  unsigned maxThreads = 64;  // at least minThreads (and at least one); more is clamped down
  std::chrono::milliseconds growAfter{20};  // 0: a worker is added as soon as work finds none free
  std::chrono::milliseconds retireAfter{10000};
  std::chrono::microseconds awakeFor{0};  // 0: an idle worker sleeps at once
};

// An elastic pool as `options` says; escaping exceptions go to `log`. Stopping is as for the fixed
// pool below: the destructor (and shutdown()) drops queued work and pending timers and waits for
// the items already running, and may run on one of the pool's own threads.
std::shared_ptr<Scheduler> makeThreadPoolScheduler(const PoolOptions& options, std::shared_ptr<Log> log);

// A fixed pool of `threads` workers (at least one) that never grows, with steady-clock timers on
// Asio; escaping exceptions go to `log`. The destructor (and shutdown()) drops queued work and pending timers and
// waits for the items already running (an item blocked for good would hold it). It may run on one
// of the pool's own threads, for instance when a work item drops the last reference.
std::shared_ptr<Scheduler> makeThreadPoolScheduler(unsigned threads, std::shared_ptr<Log> log);

// Tells the CPU the thread is spinning (it yields the core's shared resources for a moment).
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins on the calling thread until `done()` holds or `limit` has passed; returns done(). For a
// wait of microseconds, which a sleep and a wake-up would cost more than.
template <class Done>
bool stayAwakeUntil(std::chrono::microseconds limit, Done done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    spinPause();
  }
  return true;
}

// What a pool is doing now, for tests of its growth.
struct PoolCounts {
  unsigned threads = 0;  // workers alive
  unsigned idle = 0;     // workers waiting for work
  size_t queued = 0;     // items posted and not yet taken
};
// The counts of a pool made by makeThreadPoolScheduler; zeros for any other scheduler.
PoolCounts poolCounts(const Scheduler& scheduler);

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
