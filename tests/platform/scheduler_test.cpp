#include "platform/scheduler.h"
#include "platform/errors.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/manual_time_scheduler.h"
#include "platform/testing/memory_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <numeric>
#include <atomic>
#include <thread>

#include "support/type_names.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr auto kPatience = 10s;  // bounds every wait; never reached when things work

// Collects what work items report, for the test thread to wait on.
class Recorder {
 public:
  // Stores and notifies under the mutex that the waiter's predicate is checked under, so a waiter
  // cannot miss a value between its check and its sleep.
  void add(int value) {
    std::lock_guard lock(mutex_);
    values_.push_back(value);
    changed_.notify_all();
  }
  // Waits until `count` values came in (bounded), then returns them all.
  std::vector<int> waitFor(size_t count) {
    std::unique_lock lock(mutex_);
    // EXPECT rather than ASSERT, because a failing ASSERT returns no value and this function must
    // return a vector. After a timeout the caller gets whatever had arrived.
    EXPECT_TRUE(changed_.wait_for(lock, kPatience, [&] { return values_.size() >= count; }))
        << "only " << values_.size() << " of " << count;
    return values_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> values_;
};

// A kind supplies a name and a factory of the same shape, which lets the typed fixture build
// either scheduler without knowing which one it has.
struct ThreadPool {
  static constexpr const char* kName = "ThreadPool";
  static std::shared_ptr<Scheduler> make(unsigned threads, std::shared_ptr<Log> log) {
    return makeThreadPoolScheduler(threads, std::move(log));
  }
};
struct ManualTime {
  static constexpr const char* kName = "ManualTime";
  // No clock is passed and the shared tests never call advance(), so they may rely only on work
  // that is due at once or that never comes due.
  static std::shared_ptr<Scheduler> make(unsigned threads, std::shared_ptr<Log> log) {
    return std::make_shared<ManualTimeScheduler>(std::move(log), nullptr, threads);
  }
};

template <class Kind>
class SchedulerContract : public ::testing::Test {
 protected:
  std::shared_ptr<Scheduler> make(unsigned threads) { return Kind::make(threads, log_); }
  std::shared_ptr<MemoryLog> log_ = std::make_shared<MemoryLog>();
  // Work items reach this through `this`. The scheduler is a local of the test body, so that
  // reference goes before the fixture's members do.
  Recorder done_;
};

using Kinds = ::testing::Types<ThreadPool, ManualTime>;
TYPED_TEST_SUITE(SchedulerContract, Kinds, test::NamedByKName);

TYPED_TEST(SchedulerContract, OneThreadRunsItemsInPostOrder) {
  auto scheduler = this->make(1);
  // A single worker makes the recorded order the order in which items ran; with two, neighbours
  // could swap between starting and recording.
  for (int i = 0; i < 100; ++i) scheduler->post([this, i] { this->done_.add(i); });
  std::vector<int> expected(100);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(this->done_.waitFor(100), expected);
}

TYPED_TEST(SchedulerContract, ZeroAndNegativeDelaysRunAtOnce) {
  auto scheduler = this->make(2);
  scheduler->postAfter(0ms, [this] { this->done_.add(1); });
  scheduler->postAfter(-5s, [this] { this->done_.add(2); });
  // Two workers may record in either order, so just the number of values is compared.
  EXPECT_EQ(this->done_.waitFor(2).size(), 2u);
}

TYPED_TEST(SchedulerContract, AnEscapingExceptionIsLoggedAndWorkGoesOn) {
  auto scheduler = this->make(1);
  scheduler->post([] { throw std::runtime_error("boom"); });
  scheduler->post([] { throw 42; });
  // The negative delay has to queue like a plain post. If it ran after the last item, the log
  // could still hold two lines when it is read.
  scheduler->postAfter(-1ms, [] { throw std::logic_error("late boom"); });
  scheduler->post([this] { this->done_.add(1); });
  // With one worker, the value from the last item means the three throwing items are already over
  // and logged.
  this->done_.waitFor(1);
  const auto lines = this->log_->lines();
  ASSERT_EQ(lines.size(), 3u);
  // The second line comes from `throw 42`, which carries no message, so its text is not checked.
  EXPECT_NE(lines[0].find("boom"), std::string::npos);
  EXPECT_NE(lines[2].find("late boom"), std::string::npos);
}

TYPED_TEST(SchedulerContract, ABlockedItemDoesNotStopOthers) {
  auto scheduler = this->make(2);
  std::promise<void> gate;
  // share() gives a copyable future, so a lambda that captures it by value stays copyable.
  auto opened = gate.get_future().share();
  scheduler->post([this, opened] {
    this->done_.add(opened.wait_for(kPatience) == std::future_status::ready ? 1 : -1);
  });
  scheduler->post([this, &gate] {
    // Recorded before the gate opens, which fixes the order as 2, then 1. If the first item held
    // up this one, its wait would time out and it would record -1.
    this->done_.add(2);
    gate.set_value();
  });
  EXPECT_EQ(this->done_.waitFor(2), std::vector<int>({2, 1}));
}

TYPED_TEST(SchedulerContract, DestructionDropsPendingDelayedWork) {
  auto scheduler = this->make(2);
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  scheduler->postAfter(1h, [sentinel] { ++*sentinel; });
  scheduler->postAfter(Scheduler::maxDelay(), [sentinel] { ++*sentinel; });
  // From here the two queued lambdas hold the remaining references to the int, so the weak pointer
  // expires exactly when the scheduler has destroyed both.
  sentinel.reset();
  scheduler.reset();
  EXPECT_TRUE(watch.expired());
}

TYPED_TEST(SchedulerContract, AWorkItemMayDropTheLastReference) {
  auto scheduler = this->make(2);
  std::promise<void> gate, finished;
  auto opened = gate.get_future();
  // `mutable` is needed because reset() changes the captured copy.
  scheduler->post([&, self = scheduler]() mutable {
    opened.wait_for(kPatience);
    self.reset();  // the scheduler stops on its own thread
    finished.set_value();
  });
  // Dropped before the gate opens, so the item's copy is certain to be the last one. In the other
  // order the destructor could run on the test thread and the case would not be exercised.
  scheduler.reset();
  gate.set_value();
  EXPECT_EQ(finished.get_future().wait_for(kPatience), std::future_status::ready);
}

// --- Thread pool --------------------------------------------------------------------------------

TEST(ThreadPoolScheduler, DelayedItemsRunInDueOrder) {
  auto scheduler = makeThreadPoolScheduler(1, std::make_shared<MemoryLog>());
  Recorder done;
  // Posted in the reverse of due order, so running them in post order would give 3, 2, 1.
  scheduler->postAfter(60ms, [&] { done.add(3); });
  scheduler->postAfter(30ms, [&] { done.add(2); });
  scheduler->postAfter(1ms, [&] { done.add(1); });
  EXPECT_EQ(done.waitFor(3), std::vector<int>({1, 2, 3}));
}

TEST(ThreadPoolScheduler, ShutdownWaitsForTheRunningItemAndRunsNothingAfter) {
  auto scheduler = makeThreadPoolScheduler(2, std::make_shared<MemoryLog>());
  std::promise<void> entered, gate;
  auto opened = gate.get_future().share();
  std::atomic<bool> finished{false}, ranLate{false};
  scheduler->post([&, opened] {
    entered.set_value();
    opened.wait_for(kPatience);
    finished = true;
  });
  // Makes sure the item is running before shutdown() is called; an item still queued would not
  // show that shutdown waits for running work.
  entered.get_future().wait();
  scheduler->postAfter(1h, [&] { ranLate = true; });
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);  // lets shutdown() start waiting; its result does not depend on it
    gate.set_value();
  });
  scheduler->shutdown();
  EXPECT_TRUE(finished) << "the running item ended before shutdown returned";
  scheduler->post([&] { ranLate = true; });
  scheduler->shutdown();  // idempotent
  scheduler.reset();
  opener.join();
  // Covers both the item delayed by an hour, pending at shutdown, and the one posted afterwards.
  // It is read after the scheduler is gone, so neither can still run.
  EXPECT_FALSE(ranLate);
}

TEST(ThreadPoolScheduler, HugeDelaysAreClampedNotOverflowed) {
  auto scheduler = makeThreadPoolScheduler(1, std::make_shared<MemoryLog>());
  Recorder done;
  // Converting milliseconds::max() to a finer unit, or adding it to the current time, would
  // overflow. The item could then seem long overdue and record -1 ahead of the 20 ms item.
  scheduler->postAfter(milliseconds::max(), [&] { done.add(-1); });
  scheduler->postAfter(std::chrono::hours(24 * 365 * 100), [&] { done.add(-2); });
  scheduler->postAfter(20ms, [&] { done.add(1); });
  EXPECT_EQ(done.waitFor(1), std::vector<int>({1}));
}

// --- Elastic pool -------------------------------------------------------------------------------

// A gate that blocked work items wait at, bounded by kPatience.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Polls the pool's counts until `done` holds for them (bounded); returns the last counts seen.
PoolCounts waitForCounts(const Scheduler& pool, const std::function<bool(const PoolCounts&)>& done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  PoolCounts counts = poolCounts(pool);
  while (!done(counts) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
    counts = poolCounts(pool);
  }
  return counts;
}

// Blocked items make the pool grow one worker at a time up to its cap, never past it; once they
// end, the workers beyond the minimum retire.
TEST(ElasticPool, GrowsWhileAllAreBusyStopsAtTheCapAndRetiresIdleThreads) {
  auto pool = makeThreadPoolScheduler(PoolOptions{.minThreads = 1, .maxThreads = 3, .growAfter = 2ms,
                                                  .retireAfter = 30ms},
                                      std::make_shared<MemoryLog>());
  EXPECT_EQ(poolCounts(*pool).threads, 1u);
  Gate gate;
  Recorder entered, done;
  for (int i = 0; i < 4; ++i)
    pool->post([&, i] {
      entered.add(i);
      gate.pass();
      done.add(i);
    });
  EXPECT_EQ(entered.waitFor(3).size(), 3u) << "three blocked items run at once on a pool that keeps one thread";
  std::this_thread::sleep_for(30ms);  // many growth periods: a pool past its cap would have grown
  auto counts = poolCounts(*pool);
  EXPECT_EQ(counts.threads, 3u);
  EXPECT_EQ(counts.queued, 1u) << "the fourth item waits for a worker: the cap holds";
  EXPECT_EQ(entered.waitFor(0).size(), 3u);
  gate.open();
  EXPECT_EQ(done.waitFor(4).size(), 4u);
  counts = waitForCounts(*pool, [](const PoolCounts& c) { return c.threads == 1; });
  EXPECT_EQ(counts.threads, 1u) << "idle workers beyond the minimum end";
  EXPECT_EQ(counts.queued, 0u);
  // A retired pool grows again when work blocks again.
  Gate second;
  Recorder again, left;
  for (int i = 0; i < 2; ++i)
    pool->post([&, i] {
      again.add(i);
      second.pass();
      left.add(i);
    });
  EXPECT_EQ(again.waitFor(2).size(), 2u);
  second.open();
  // The gate lives on this stack: both items are past it before it goes.
  EXPECT_EQ(left.waitFor(2).size(), 2u);
}

// A pool without a growth wait and without a minimum starts a thread for work that finds none
// free, as the blocking-work pool does, and keeps no thread while there is no work.
TEST(ElasticPool, WithoutAGrowthWaitEachBlockedItemGetsAThreadAtOnce) {
  auto pool = makeThreadPoolScheduler(PoolOptions{.minThreads = 0, .maxThreads = 4, .growAfter = {},
                                                  .retireAfter = 20ms},
                                      std::make_shared<MemoryLog>());
  EXPECT_EQ(poolCounts(*pool).threads, 0u);
  Gate gate;
  Recorder entered;
  for (int i = 0; i < 4; ++i)
    pool->post([&, i] {
      entered.add(i);
      gate.pass();
    });
  EXPECT_EQ(entered.waitFor(4).size(), 4u);
  gate.open();
  EXPECT_EQ(waitForCounts(*pool, [](const PoolCounts& c) { return c.threads == 0; }).threads, 0u);
}

// Serial queues on an elastic pool: an item that blocks holds up only the items behind it in its
// own queue; another queue's items all run meanwhile, in their order, and the blocked queue goes on
// in its order once the item returns.
TEST(ElasticPool, ABlockedItemHoldsUpOnlyItsOwnSerialQueue) {
  auto log = std::make_shared<MemoryLog>();
  auto pool = makeThreadPoolScheduler(PoolOptions{.minThreads = 1, .maxThreads = 8, .growAfter = 2ms}, log);
  std::vector<SerialQueue> queues;
  for (int q = 0; q < 4; ++q) queues.emplace_back(pool, log);
  Gate gate;
  Recorder blocked, free;
  // Queues 0 to 2 each start with an item that blocks, with more behind it.
  for (int q = 0; q < 3; ++q)
    for (int i = 0; i < 5; ++i)
      queues[q].post([&, q, i] {
        if (i == 0) gate.pass();
        blocked.add(q * 100 + i);
      });
  for (int i = 0; i < 50; ++i) queues[3].post([&, i] { free.add(i); });
  std::vector<int> expected(50);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(free.waitFor(50), expected) << "the free queue ran while three others were blocked";
  EXPECT_TRUE(blocked.waitFor(0).empty());
  gate.open();
  auto seen = blocked.waitFor(15);
  for (int q = 0; q < 3; ++q) {
    std::vector<int> mine;
    for (int v : seen)
      if (v / 100 == q) mine.push_back(v % 100);
    EXPECT_EQ(mine, std::vector<int>({0, 1, 2, 3, 4})) << "queue " << q;
  }
}

// Work goes to the worker that went idle last, so a pool posted to now and then keeps using one
// warm thread instead of going round all of them.
TEST(ThreadPoolScheduler, WorkGoesToTheWorkerIdleForTheShortestTime) {
  auto pool = makeThreadPoolScheduler(3, std::make_shared<MemoryLog>());
  std::vector<std::thread::id> ran;
  for (int round = 0; round < 6; ++round) {
    waitForCounts(*pool, [](const PoolCounts& c) { return c.idle == 3; });
    std::promise<std::thread::id> where;
    pool->post([&] { where.set_value(std::this_thread::get_id()); });
    auto future = where.get_future();
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
    ran.push_back(future.get());
  }
  for (size_t i = 1; i < ran.size(); ++i) EXPECT_EQ(ran[i], ran[0]) << "round " << i;
}

// A worker that stays awake takes the next item without being woken, but only one: an item posted
// while it runs that one goes to another worker, and stopping the pool ends the stay at once.
TEST(ThreadPoolScheduler, AWorkerStayingAwakeTakesOneItemAndTheNextGoesToAnother) {
  auto pool = makeThreadPoolScheduler(
      PoolOptions{.minThreads = 2, .maxThreads = 2, .awakeFor = std::chrono::hours(1)}, std::make_shared<MemoryLog>());
  Recorder order;
  for (int i = 0; i < 20; ++i) pool->post([&, i] { order.add(i); });  // each after the last, awake or not
  std::vector<int> expected(20);
  std::iota(expected.begin(), expected.end(), 0);
  auto ran = order.waitFor(20);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, expected);
  Gate gate;
  Recorder steps;
  pool->post([&] {
    steps.add(1);
    gate.pass();
    steps.add(3);
  });
  EXPECT_EQ(steps.waitFor(1).size(), 1u);
  pool->post([&] { steps.add(2); });
  EXPECT_EQ(steps.waitFor(2), std::vector<int>({1, 2}))
      << "the second item ran on the other worker while the first was held";
  gate.open();
  EXPECT_EQ(steps.waitFor(3), std::vector<int>({1, 2, 3}));
  pool.reset();  // a worker is awake for the next hour: stopping must not wait for it
}

// --- Manual time --------------------------------------------------------------------------------

TEST(ManualTimeScheduler, AdvanceRunsDueItemsInDueOrderAndMovesTheClock) {
  auto clock = std::make_shared<ManualClock>();
  ManualTimeScheduler scheduler(std::make_shared<MemoryLog>(), clock, 1);
  Recorder done;
  scheduler.postAfter(30ms, [&] { done.add(4); });
  scheduler.postAfter(10ms, [&] { done.add(1); });
  scheduler.postAfter(20ms, [&] { done.add(3); });
  scheduler.postAfter(10ms, [&] { done.add(2); });
  // Delays come back sorted by due time, not in post order, and equal ones are kept as separate
  // entries.
  EXPECT_EQ(scheduler.pendingDelays(), std::vector<milliseconds>({10ms, 10ms, 20ms, 30ms}));

  scheduler.advance(9ms);
  // Without this wait, an empty record could just mean that a due item had not run yet.
  ASSERT_TRUE(scheduler.waitIdle());
  EXPECT_TRUE(done.waitFor(0).empty());
  scheduler.advance(6ms);
  ASSERT_TRUE(scheduler.waitIdle());
  // The two 10 ms items share a due time, so post order decides: 1 before 2.
  EXPECT_EQ(done.waitFor(2), std::vector<int>({1, 2}));
  // Pending delays are counted from the current time: at 15 ms, the items due at 20 and 30 ms have
  // 5 and 15 ms left.
  EXPECT_EQ(scheduler.pendingDelays(), std::vector<milliseconds>({5ms, 15ms}));
  EXPECT_EQ(clock->tickCount(), 15);

  scheduler.advance(1h);
  ASSERT_TRUE(scheduler.waitIdle());
  EXPECT_EQ(done.waitFor(4), std::vector<int>({1, 2, 3, 4}));
  EXPECT_TRUE(scheduler.pendingDelays().empty());
  EXPECT_EQ(clock->tickCount(), 15 + 3600 * 1000);
}

TEST(ManualTimeScheduler, ItemsPostedWhileRunningWaitForLaterTime) {
  ManualTimeScheduler scheduler(std::make_shared<MemoryLog>());
  Recorder done;
  scheduler.postAfter(60s, [&] {
    done.add(1);
    scheduler.postAfter(60s, [&] { done.add(2); });  // a retry 60 s after the first try
  });
  scheduler.advance(60s);
  ASSERT_TRUE(scheduler.waitIdle());
  // The inner delay counts from the advanced time, so the retry is due at 120 s and is still
  // pending. This also shows that waitIdle() does not wait for delayed items that are not yet due.
  EXPECT_EQ(scheduler.pendingDelays(), std::vector<milliseconds>({60s}));
  scheduler.advance(60s);
  ASSERT_TRUE(scheduler.waitIdle());
  EXPECT_EQ(done.waitFor(2), std::vector<int>({1, 2}));
}

TEST(ManualTimeScheduler, DelaysAreClampedToMaxDelay) {
  ManualTimeScheduler scheduler(std::make_shared<MemoryLog>());
  scheduler.postAfter(milliseconds::max(), [] {});
  scheduler.postAfter(std::chrono::hours(24 * 365), [] {});
  EXPECT_EQ(scheduler.pendingDelays(), std::vector<milliseconds>(2, Scheduler::maxDelay()));
}

TEST(ManualTimeScheduler, WaitIdleCountsBlockedAndQueuedItems) {
  // One worker, so the blocked item holds it and the second item has to stay queued.
  ManualTimeScheduler scheduler(std::make_shared<MemoryLog>(), nullptr, 1);
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  Recorder done;
  scheduler.post([opened] { opened.wait_for(kPatience); });
  scheduler.post([&] { done.add(1); });
  EXPECT_FALSE(scheduler.waitIdle(20ms));
  gate.set_value();
  EXPECT_TRUE(scheduler.waitIdle());
  EXPECT_EQ(done.waitFor(1), std::vector<int>({1}));

  // Work that posts more work is idle only once the last one ran.
  std::function<void(int)> chain = [&](int left) {
    // chain(3) records 3, 2, 1, 0, each step posting the next before it ends, so the count of
    // unfinished items never touches zero in between. The lambdas refer to `chain` itself, which
    // must outlive them.
    done.add(left);
    if (left > 0) scheduler.post([&, left] { chain(left - 1); });
  };
  scheduler.post([&] { chain(3); });
  EXPECT_TRUE(scheduler.waitIdle());
  EXPECT_EQ(done.waitFor(5), std::vector<int>({1, 3, 2, 1, 0}));
}

// Items posted from several threads at once run one at a time, each poster's in its order; a
// failing item is logged and the next one still runs.
TEST(SerialQueue, ItemsFromManyThreadsRunOneAtATimeInEachPostersOrder) {
  auto log = std::make_shared<MemoryLog>();
  // Four workers could run items side by side, so it is the queue that has to keep them apart.
  auto pool = makeThreadPoolScheduler(4, log);
  SerialQueue queue(pool, log);
  constexpr int kPosters = 4;
  constexpr int kEach = 500;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::vector<int>> seen(kPosters);  // touched only by queue items, one at a time
  Recorder done;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        queue.post([&, p, i] {
          // A non-zero previous count means another item is between its add and its subtract.
          if (inside.fetch_add(1) != 0) overlapped = true;
          seen[p].push_back(i);
          inside.fetch_sub(1);
          // Thrown after the counter is back down, so the failure is not taken for an overlap.
          // Item 250 of each poster fails, which makes four log lines in total.
          if (i == kEach / 2) throw Error(ErrorKind::Failure, "item failed");
          if (i == kEach - 1) done.add(p);
        });
    });
  for (auto& t : posters) t.join();
  // Each poster reports from its item 499. As its items keep their order, four reports mean that
  // `seen` is complete and can be read here without a lock.
  EXPECT_EQ(done.waitFor(kPosters).size(), size_t(kPosters));
  EXPECT_FALSE(overlapped) << "two items ran at once";
  std::vector<int> expected(kEach);
  std::iota(expected.begin(), expected.end(), 0);
  for (int p = 0; p < kPosters; ++p) EXPECT_EQ(seen[p], expected) << "poster " << p;
  const auto lines = log->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("item failed") != std::string::npos; }),
            kPosters);
}

}  // namespace
}  // namespace platform
