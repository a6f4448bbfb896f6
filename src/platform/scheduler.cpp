#include "platform/scheduler.h"

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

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
// by one of its own work items lives until that thread has left its loop.
struct PoolCore {
  struct Pending {
    explicit Pending(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    Scheduler::Work work;
  };

  PoolCore(const PoolOptions& o, std::shared_ptr<Log> l) : options(o), log(std::move(l)) {}

  const PoolOptions options;
  // Declared before the timers: they must go before it. Runs on timerThread. Destroyed, with the
  // growth timer, once the pool has stopped and the timer thread is joined, so that a pool which
  // objects a host never released keep past the library's unload holds no descriptor of the
  // reactor; it is used only under `mutex` while `stopping` is false, and by the timer thread.
  std::optional<asio::io_context> ioHolder{std::in_place};
  asio::io_context& io = *ioHolder;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning{asio::make_work_guard(io)};
  std::optional<asio::steady_timer> growth{std::in_place, io};  // armed while work waits with every worker busy
  std::shared_ptr<Log> log;

  // An idle worker, waiting on its own condition for work or for stopping. Shared, so a post
  // can wake it after letting go of the lock (the woken worker then does not wait for it).
  struct Idle {
    std::condition_variable wake;
    bool called = false;  // taken off `idle` by the post that wants it; guarded by `mutex`
  };

  // Set by a post that gives its item to the worker staying awake (see PoolOptions::awakeFor);
  // written under `mutex`, read by that worker without it.
  std::atomic<bool> awakeCalled{false};

  std::mutex mutex;  // guards everything below
  bool stopping = false;
  bool awake = false;  // a worker stays awake for the next item
  std::deque<Scheduler::Work> queue;
  unsigned threads = 0;  // workers alive (in `workers`)
  // The idle workers, the one idle for the shortest time last: work goes to it, whose CPU and
  // caches are still warm (a CPU idle longer is slower to wake, on a virtual machine by far), and
  // the ones idle longest are those that retire.
  std::vector<std::shared_ptr<Idle>> idle;
  bool growthArmed = false;
  std::map<std::thread::id, std::thread> workers;
  std::vector<std::thread> retired;  // workers that left their loop, joined on the timer thread
  std::thread timerThread;
  uint64_t nextTimer = 0;
  // The work waits here, not in the timer's handler, so stopping can drop it before `io` goes.
  std::map<uint64_t, std::unique_ptr<Pending>> timers;

  // Caller holds `mutex`. Raises std::system_error when the system has no thread to give.
  void spawnWorker(const std::shared_ptr<PoolCore>& self) {
    std::thread thread([self] { self->workLoop(); });
    ++threads;
    const auto id = thread.get_id();
    workers.emplace(id, std::move(thread));  // before the new worker can take the lock
  }

  // Caller holds `mutex`. A pool that cannot grow goes on with the workers it has.
  void tryToGrow(const std::shared_ptr<PoolCore>& self) {
    try {
      spawnWorker(self);
    } catch (const std::system_error& e) {
      log->write(std::string("scheduler: no thread could be added: ") + e.what());
    }
  }

  void workLoop() {
    const auto self = std::make_shared<Idle>();
    bool mayStayAwake = true;  // once after each item it ran
    std::unique_lock lock(mutex);
    for (;;) {
      if (stopping) return;
      if (queue.empty() && mayStayAwake && !awake && options.awakeFor > std::chrono::microseconds::zero()) {
        mayStayAwake = false;
        awake = true;
        lock.unlock();
        stayAwakeUntil(options.awakeFor, [&] { return awakeCalled.load(std::memory_order_acquire); });
        // The post that called holds the lock for a moment more: waiting for it asleep would make
        // it wake this thread after all.
        while (!lock.try_lock()) spinPause();
        awake = false;
        awakeCalled.store(false, std::memory_order_relaxed);
        continue;
      }
      if (queue.empty()) {
        self->called = false;
        idle.push_back(self);
        const auto wanted = [&] { return self->called || stopping; };
        const bool woken = options.maxThreads > options.minThreads
                               ? self->wake.wait_for(lock, options.retireAfter, wanted)
                               : (self->wake.wait(lock, wanted), true);
        if (!self->called) idle.erase(std::find(idle.begin(), idle.end(), self));
        if (stopping) return;
        if (!woken) {
          if (threads > options.minThreads) return retire();
          continue;
        }
        if (queue.empty()) continue;  // a worker that was running took it first
      }
      Scheduler::Work work = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      runGuarded(work, *log);
      work = nullptr;  // what the item holds goes before the lock is taken again
      mayStayAwake = true;
      lock.lock();
    }
  }

  // Caller holds `mutex`. The thread cannot join itself: the timer thread joins it.
  void retire() {
    --threads;
    auto it = workers.find(std::this_thread::get_id());
    retired.push_back(std::move(it->second));
    workers.erase(it);
    asio::post(io, [this] { joinRetired(); });
  }

  void joinRetired() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mutex);
      done.swap(retired);
    }
    for (auto& thread : done) thread.join();
  }

  // Caller holds `mutex`, and wakes the worker returned (if any) once it has let go of it.
  [[nodiscard]] std::shared_ptr<Idle> enqueue(const std::shared_ptr<PoolCore>& self, Scheduler::Work work) {
    queue.push_back(std::move(work));
    // The worker staying awake takes it without being woken, as long as nothing else was given to it.
    if (awake && !awakeCalled.load(std::memory_order_relaxed)) {
      awakeCalled.store(true, std::memory_order_release);
      return nullptr;
    }
    if (!idle.empty()) {
      std::shared_ptr<Idle> worker = std::move(idle.back());
      idle.pop_back();
      worker->called = true;
      return worker;
    }
    if (threads >= options.maxThreads) return nullptr;
    if (options.growAfter <= std::chrono::milliseconds::zero()) {
      tryToGrow(self);
    } else {
      armGrowth();
    }
    return nullptr;
  }

  static void wake(const std::shared_ptr<Idle>& worker) {
    if (worker) worker->wake.notify_one();
  }

  // Caller holds `mutex`.
  void armGrowth() {
    if (growthArmed) return;
    growthArmed = true;
    growth->expires_after(options.growAfter);
    growth->async_wait([this](const std::error_code& ec) {
      if (!ec) grow();
    });
  }

  // On the timer thread, a growAfter after work found every worker busy.
  void grow() {
    joinRetired();
    std::lock_guard lock(mutex);
    growthArmed = false;
    if (stopping || queue.empty() || !idle.empty() || threads >= options.maxThreads) return;
    tryToGrow(selfRef.lock());
    armGrowth();  // the next check: one worker per wait while work keeps waiting
  }

  std::weak_ptr<PoolCore> selfRef;  // for workers added from the timer thread
};

class ThreadPoolScheduler : public Scheduler {
 public:
  ThreadPoolScheduler(PoolOptions options, std::shared_ptr<Log> log) {
    options.maxThreads = std::max({options.maxThreads, options.minThreads, 1u});
    core_ = std::make_shared<PoolCore>(options, std::move(log));
    core_->selfRef = core_;
    try {
      std::lock_guard lock(core_->mutex);
      core_->timerThread = std::thread([core = core_] { core->io.run(); });
      for (unsigned i = 0; i < options.minThreads; ++i) core_->spawnWorker(core_);
    } catch (...) {
      shutdown();  // the threads already started end before the failure goes up
      throw;
    }
  }

  ~ThreadPoolScheduler() override { shutdown(); }

  void shutdown() override {
    std::map<uint64_t, std::unique_ptr<PoolCore::Pending>> dropped;
    std::deque<Work> queued;
    std::map<std::thread::id, std::thread> workers;
    std::thread timerThread;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->stopping) return;
      core_->stopping = true;
      core_->awakeCalled.store(true, std::memory_order_release);
      for (const auto& worker : core_->idle) worker->wake.notify_one();
      dropped.swap(core_->timers);
      queued.swap(core_->queue);
      workers.swap(core_->workers);
      timerThread = std::move(core_->timerThread);
    }
    dropped.clear();  // Destroying a timer cancels it; its handler finds no entry and does nothing.
    queued.clear();
    core_->keepRunning.reset();
    core_->io.stop();
    const auto self = std::this_thread::get_id();
    if (timerThread.joinable()) timerThread.join();  // never this thread: no work runs there
    for (auto& [id, thread] : workers) {
      if (id == self) {
        thread.detach();  // Released from our own work item: this thread leaves its loop on return.
      } else {
        thread.join();
      }
    }
    core_->joinRetired();  // after the timer thread: nothing retires once stopping is set
    // No thread runs the reactor now, and workers touch it only while the pool runs.
    core_->growth.reset();
    core_->ioHolder.reset();
  }

  void post(Work work) override {
    std::shared_ptr<PoolCore::Idle> worker;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->stopping) return;
      worker = core_->enqueue(core_, std::move(work));
    }
    PoolCore::wake(worker);
  }

  void postAfter(milliseconds delay, Work work) override {
    if (delay <= milliseconds::zero()) return post(std::move(work));
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) return;
    const uint64_t id = core_->nextTimer++;
    auto pending = std::make_unique<PoolCore::Pending>(core_->io);
    pending->work = std::move(work);
    pending->timer.expires_after(clampDelay(delay));
    // The timer thread only moves the due item into the queue; a worker runs it.
    pending->timer.async_wait([core = core_.get(), id](const std::error_code& ec) {
      std::shared_ptr<PoolCore::Idle> worker;
      {
        std::unique_ptr<PoolCore::Pending> due;
        std::lock_guard lock(core->mutex);
        auto it = core->timers.find(id);
        if (it == core->timers.end()) return;
        due = std::move(it->second);
        core->timers.erase(it);
        if (!ec && !core->stopping) worker = core->enqueue(core->selfRef.lock(), std::move(due->work));
        // `due` (its timer, an emptied work) goes here, under the lock: it holds nothing of the item's.
      }
      PoolCore::wake(worker);
    });
    core_->timers.emplace(id, std::move(pending));
  }

  PoolCounts counts() const {
    std::lock_guard lock(core_->mutex);
    return {.threads = core_->threads, .idle = static_cast<unsigned>(core_->idle.size()), .queued = core_->queue.size()};
  }

 private:
  std::shared_ptr<PoolCore> core_;
};

}  // namespace

std::shared_ptr<Scheduler> makeThreadPoolScheduler(const PoolOptions& options, std::shared_ptr<Log> log) {
  if (!log) throw Error(ErrorKind::NullPointer, "makeThreadPoolScheduler: no log");
  return std::make_shared<ThreadPoolScheduler>(options, std::move(log));
}

std::shared_ptr<Scheduler> makeThreadPoolScheduler(unsigned threads, std::shared_ptr<Log> log) {
  const unsigned fixed = std::max(threads, 1u);
  return makeThreadPoolScheduler(PoolOptions{.minThreads = fixed, .maxThreads = fixed}, std::move(log));
}

PoolCounts poolCounts(const Scheduler& scheduler) {
  const auto* pool = dynamic_cast<const ThreadPoolScheduler*>(&scheduler);
  return pool ? pool->counts() : PoolCounts{};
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
