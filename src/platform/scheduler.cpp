#include "platform/scheduler.h"

#include <asio.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/errors.h"

namespace platform {

namespace {

using std::chrono::milliseconds;

// Background work never ends the process: whatever escapes an item is logged and dropped.
void runGuarded(const Scheduler::Work& work, Log& log) {
  try {
    work();
  } catch (...) {
    log.write("scheduler: a work item failed: " + currentExceptionText());
  }
}

milliseconds clampDelay(milliseconds delay) { return std::min(delay, Scheduler::maxDelay()); }

// What the pool's threads share with its owner. Each thread holds a reference, so a pool released
// by one of its own work items lives until that thread has left the loop.
struct PoolCore {
  struct Pending {
    explicit Pending(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    Scheduler::Work work;
  };

  explicit PoolCore(std::shared_ptr<Log> l) : log(std::move(l)) {}

  // Declared first: timers must go before it. Destroyed once the pool has stopped and its threads
  // are joined (the pool then holds no descriptor), so it is used only under `mutex` while
  // `stopping` is false.
  std::optional<asio::io_context> ioHolder{std::in_place};
  asio::io_context& io = *ioHolder;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning{asio::make_work_guard(io)};
  std::shared_ptr<Log> log;
  std::mutex mutex;
  bool stopping = false;
  uint64_t nextTimer = 0;
  // The work waits here, not in the timer's handler, so stopping can drop it before `io` goes.
  std::map<uint64_t, std::unique_ptr<Pending>> timers;
};

class ThreadPoolScheduler : public Scheduler {
 public:
  ThreadPoolScheduler(unsigned threads, std::shared_ptr<Log> log) : core_(std::make_shared<PoolCore>(std::move(log))) {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([core = core_] { core->io.run(); });
  }

  ~ThreadPoolScheduler() override { shutdown(); }

  void shutdown() override {
    const std::shared_ptr<PoolCore> core = core_;
    std::map<uint64_t, std::unique_ptr<PoolCore::Pending>> dropped;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->stopping) return;
      core_->stopping = true;
      dropped.swap(core_->timers);
      threads.swap(threads_);
    }
    dropped.clear();  // Destroying a timer cancels it; its handler finds no entry and does nothing.
    core_->keepRunning.reset();
    core_->io.stop();
    bool allJoined = true;
    for (auto& thread : threads) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // Released from our own work item: this thread leaves the loop on return.
        allJoined = false;
      } else {
        thread.join();
      }
    }
    // A pool that objects a host never released keep past the library's unload holds no
    // descriptor of the reactor. Work still queued is dropped with it, unrun.
    // `core` stays: a dropped item may hold the last reference to this scheduler.
    if (allJoined) core->ioHolder.reset();
  }

  void post(Work work) override {
    std::unique_lock lock(core_->mutex);
    if (core_->stopping) return;
    asio::post(core_->io, [core = core_.get(), work = std::move(work)] { runGuarded(work, *core->log); });
  }

  void postAfter(milliseconds delay, Work work) override {
    if (delay <= milliseconds::zero()) return post(std::move(work));
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) return;
    const uint64_t id = core_->nextTimer++;
    auto pending = std::make_unique<PoolCore::Pending>(core_->io);
    pending->work = std::move(work);
    pending->timer.expires_after(clampDelay(delay));
    pending->timer.async_wait([core = core_.get(), id](const std::error_code& ec) {
      std::unique_ptr<PoolCore::Pending> due;
      {
        std::lock_guard lock(core->mutex);
        auto it = core->timers.find(id);
        if (it == core->timers.end()) return;
        due = std::move(it->second);
        core->timers.erase(it);
      }
      if (!ec) runGuarded(due->work, *core->log);
    });
    core_->timers.emplace(id, std::move(pending));
  }

 private:
  std::shared_ptr<PoolCore> core_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::shared_ptr<Scheduler> makeThreadPoolScheduler(unsigned threads, std::shared_ptr<Log> log) {
  if (!log) throw Error(ErrorKind::NullPointer, "makeThreadPoolScheduler: no log");
  return std::make_shared<ThreadPoolScheduler>(threads, std::move(log));
}

struct SerialQueue::State {
  std::shared_ptr<Scheduler> pool;
  std::shared_ptr<Log> log;
  std::mutex mutex;
  std::deque<Scheduler::Work> waiting;  // guarded by mutex
  bool draining = false;                // a drain is posted or running; guarded by mutex

  static void drain(const std::shared_ptr<State>& state) {
    for (;;) {
      std::deque<Scheduler::Work> batch;
      {
        std::lock_guard lock(state->mutex);
        if (state->waiting.empty()) {
          state->draining = false;
          return;
        }
        batch.swap(state->waiting);
      }
      for (auto& work : batch) runGuarded(work, *state->log);
    }
  }
};

SerialQueue::SerialQueue(std::shared_ptr<Scheduler> pool, std::shared_ptr<Log> log)
    : state_(std::make_shared<State>()) {
  if (!pool || !log) throw Error(ErrorKind::NullPointer, "SerialQueue: no pool or log");
  state_->pool = std::move(pool);
  state_->log = std::move(log);
}

void SerialQueue::post(Scheduler::Work work) {
  {
    std::lock_guard lock(state_->mutex);
    state_->waiting.push_back(std::move(work));
    if (state_->draining) return;
    state_->draining = true;
  }
  state_->pool->post([state = state_] { State::drain(state); });
}

}  // namespace platform
