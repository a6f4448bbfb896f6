/*
 * Runs work on a real thread pool but keeps delayed work in a map keyed by due time, measured on a
 * counter that moves when advance() is called. Due items leave the map through post(), the same
 * path immediate work takes. Each posted item carries a ticket that keeps the idle count above
 * zero, and waitIdle() sleeps until that count drops to zero. Items still in the map hold no
 * ticket, so waitIdle() does not wait for them.
 */
#include "platform/testing/manual_time_scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/errors.h"

namespace platform {

namespace {

using std::chrono::milliseconds;

// Counts the items posted and not yet finished, for waitIdle.
struct IdleCounter {
  std::mutex mutex;
  std::condition_variable changed;
  size_t busy = 0;

  // Held by a work item from post until the pool has run or dropped it.
  struct Ticket {
    explicit Ticket(std::shared_ptr<IdleCounter> c) : counter(std::move(c)) {
      std::lock_guard lock(counter->mutex);
      ++counter->busy;
    }
    // The lock ends with this body, before the `counter` member is released, so the mutex outlives
    // its own unlocking even when this ticket is the last owner.
    ~Ticket() {
      std::lock_guard lock(counter->mutex);
      if (--counter->busy == 0) counter->changed.notify_all();
    }
    std::shared_ptr<IdleCounter> counter;
  };
};

}  // namespace

struct ManualTimeScheduler::State {
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<IdleCounter> idle = std::make_shared<IdleCounter>();
  mutable std::mutex mutex;
  int64_t now = 0;
  std::multimap<int64_t, Work> pending;  // by due time; equal times keep their order
  std::shared_ptr<Scheduler> pool;  // Declared last: stops before the rest goes.
};

ManualTimeScheduler::ManualTimeScheduler(std::shared_ptr<Log> log, std::shared_ptr<ManualClock> clock,
                                         unsigned threads)
    : state_(std::make_unique<State>()) {
  if (!log) throw Error(ErrorKind::NullPointer, "ManualTimeScheduler: no log");
  state_->clock = std::move(clock);
  state_->pool = makeThreadPoolScheduler(threads, std::move(log));
}

ManualTimeScheduler::~ManualTimeScheduler() = default;

void ManualTimeScheduler::post(Work work) {
  // Taken before the pool sees the work, so a waitIdle() that follows post() cannot miss it.
  // Copies of the closure share one ticket and count once.
  auto ticket = std::make_shared<IdleCounter::Ticket>(state_->idle);
  state_->pool->post([ticket = std::move(ticket), work = std::move(work)] { work(); });
}

void ManualTimeScheduler::postAfter(milliseconds delay, Work work) {
  if (delay <= milliseconds::zero()) return post(std::move(work));
  std::lock_guard lock(state_->mutex);
  state_->pending.emplace(state_->now + std::min(delay, maxDelay()).count(), std::move(work));
}

void ManualTimeScheduler::advance(milliseconds by) {
  by = std::max(by, milliseconds::zero());
  // Posting under the lock keeps due order across concurrent advance() calls.
  std::lock_guard lock(state_->mutex);
  state_->now += by.count();
  // The clock moves before anything is posted, so released work already sees the new time.
  if (state_->clock) state_->clock->advance(by.count());
  // With now at 0 and items due at 200, 500 and 700, advance(500) posts the first two and
  // pendingDelays() then gives 200.
  while (!state_->pending.empty() && state_->pending.begin()->first <= state_->now) {
    auto node = state_->pending.extract(state_->pending.begin());
    post(std::move(node.mapped()));
  }
}

std::vector<milliseconds> ManualTimeScheduler::pendingDelays() const {
  std::lock_guard lock(state_->mutex);
  std::vector<milliseconds> delays;
  for (const auto& [due, work] : state_->pending) delays.emplace_back(due - state_->now);
  return delays;
}

std::shared_ptr<void> ManualTimeScheduler::hold() { return std::make_shared<IdleCounter::Ticket>(state_->idle); }

bool ManualTimeScheduler::waitIdle(milliseconds timeout) {
  auto& idle = *state_->idle;
  std::unique_lock lock(idle.mutex);
  return idle.changed.wait_for(lock, timeout, [&] { return idle.busy == 0; });
}

}  // namespace platform
