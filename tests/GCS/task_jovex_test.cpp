/*
 * Checks how a background task asks for extended execution, keeps the session it is granted and
 * ends on the UI thread, once its time-out passes or at once when refused. Start hands work to the
 * pool, the pool requests a session from the fake app model, and the end callback is dispatched to
 * the UI thread. The tests move a simulated clock, then let first the pool and then the UI thread
 * drain before they look at sessions, ends and the log file. The log channel has to be initialised
 * before a task runs, since failures are read back from it.
 */
#include "GCS/task_jovex.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GCS/logging_channel.h"
#include "GCS/utils_jovex.h"
#include "platform/errors.h"
#include "support/test_services.h"

namespace GCS {
namespace {

using platform::DispatcherPriority;
using platform::ExtendedExecutionResult;
using std::chrono::milliseconds;

// A pool that holds what is posted until the test runs it, or refuses it.
class HeldScheduler : public platform::Scheduler {
 public:
  void post(Work work) override {
    // Thrown before anything is stored, so refused work leaves no trace in the queue.
    if (refuse) throw platform::Error(platform::ErrorKind::OutOfMemory, "the pool is full");
    held_.push_back(std::move(work));
  }
  // The delay is dropped, so timed work waits in the same queue and runs in the order of posting.
  void postAfter(milliseconds, Work work) override { post(std::move(work)); }
  void runHeld() {
    // The list is moved out first, because a work item may post again while it runs. Such an item
    // lands in the emptied list and waits for the next call, and the loop's iterators stay valid.
    auto held = std::move(held_);
    for (auto& work : held) work();
  }
  bool refuse = false;

 private:
  std::vector<Work> held_;
};

class TaskJovexTest : public ::testing::Test {
 protected:
  // Opens the log channel that logged() reads.
  void SetUp() override { UtilsJovex(t_.services).Init(); }

  // A fresh start for one case of a table: new doubles, the log channel in their folder, no ends.
  void freshServices() {
    // The doubles are replaced as a whole, so simulated time, sessions, priorities and log lines
    // all start from nothing. Tasks made before this still hold the old services.
    t_ = platform::test::makeTestServices();
    UtilsJovex(t_.services).Init();
    std::lock_guard lock(mutex_);
    endThreads_.clear();
    failEnd_ = false;
  }

  std::unique_ptr<TaskJovex> makeTask() {
    auto task = std::make_unique<TaskJovex>(t_.services);
    task->setOnEnd([this] {
      std::lock_guard lock(mutex_);
      // Recorded before the possible throw, so an end that fails still counts in ends().
      endThreads_.push_back(std::this_thread::get_id());
      if (failEnd_) throw platform::Error(platform::ErrorKind::Failure, "host end failed");
    });
    return task;
  }

  // Lets the pool, then the UI thread, run what is due.
  void settle() {
    // The order matters: pool work is what posts to the UI thread, so waiting for the UI first
    // could miss an end. A failed ASSERT here leaves only this helper, not the calling test.
    ASSERT_TRUE(t_.scheduler->waitIdle());
    ASSERT_TRUE(t_.appModel->waitUiIdle());
  }
  void advance(int64_t ms) {
    t_.scheduler->advance(milliseconds(ms));
    settle();
  }

  size_t ends() {
    // The end callback writes on another thread, so every access to endThreads_ and failEnd_ takes
    // the mutex.
    std::lock_guard lock(mutex_);
    return endThreads_.size();
  }
  bool allEndsOnTheUiThread() {
    std::lock_guard lock(mutex_);
    for (auto id : endThreads_)
      if (id != t_.appModel->uiThreadId()) return false;
    // Also true when nothing has ended, so tests pair it with a check of ends().
    return true;
  }
  void failEnd() {
    std::lock_guard lock(mutex_);
    failEnd_ = true;
  }

  // Sessions are numbered in the order they were requested, refused ones included. A missing index
  // gives null.
  std::shared_ptr<platform::FakeAppModel::Session> session(size_t i) {
    const auto all = t_.appModel->sessions();
    return i < all.size() ? all[i] : nullptr;
  }
  std::vector<std::string> logged() {
    std::vector<std::string> messages;
    // The prefix "message " is eight characters long, so substr(8) leaves the text alone; lines of
    // other kinds are skipped.
    for (const auto& line : t_.storage->logLines(LoggingChannel::logFileOf(UtilsJovex::kChannelName)))
      if (line.rfind("message ", 0) == 0) messages.push_back(line.substr(8));
    return messages;
  }

  platform::test::TestServices t_ = platform::test::makeTestServices();
  std::mutex mutex_;
  std::vector<std::thread::id> endThreads_;
  bool failEnd_ = false;
};

TEST_F(TaskJovexTest, AllowedTaskEndsOnTheUiThreadAtHighPriorityAfterItsTimeOutAndClosesItsSession) {
  auto task = makeTask();
  task->Start(5000);
  settle();
  ASSERT_NE(session(0), nullptr);
  EXPECT_EQ(session(0)->reason(), platform::ExtendedExecutionReason::SavingData);
  EXPECT_TRUE(session(0)->requested());
  EXPECT_TRUE(task->hasSession());
  EXPECT_EQ(t_.scheduler->pendingDelays(), std::vector<milliseconds>{milliseconds(5000)});

  // 4999 ms is one short of the time-out, so the single millisecond that follows pins the end to
  // exactly 5000.
  advance(4999);
  EXPECT_EQ(ends(), 0u);
  EXPECT_FALSE(session(0)->closed());
  advance(1);
  EXPECT_EQ(ends(), 1u);
  EXPECT_TRUE(allEndsOnTheUiThread());
  EXPECT_EQ(t_.appModel->priorities(), std::vector<DispatcherPriority>{DispatcherPriority::High});
  EXPECT_TRUE(session(0)->closed());
  EXPECT_FALSE(task->hasSession());
  EXPECT_TRUE(logged().empty());
}

TEST_F(TaskJovexTest, RefusedTaskEndsAtOnceAndKeepsNoSession) {
  t_.appModel->setExtensionResult(ExtendedExecutionResult::Denied);
  auto task = makeTask();
  task->Start(60000);
  settle();
  EXPECT_EQ(ends(), 1u) << "without waiting for the time-out";
  EXPECT_TRUE(allEndsOnTheUiThread());
  EXPECT_EQ(t_.appModel->priorities(), std::vector<DispatcherPriority>{DispatcherPriority::High});
  EXPECT_TRUE(t_.scheduler->pendingDelays().empty());
  EXPECT_FALSE(task->hasSession());
  EXPECT_FALSE(session(0)->closed()) << "the refused session is neither kept nor closed";
}

TEST_F(TaskJovexTest, ARefusedSecondTaskClosesTheSessionTheFirstKept) {
  auto task = makeTask();
  task->Start(5000);
  settle();
  t_.appModel->setExtensionResult(ExtendedExecutionResult::Denied);
  // The refused task's end closes whatever session the instance keeps, here the one from the first
  // task, which still has 5000 ms to go.
  task->Start(5000);
  settle();
  EXPECT_EQ(ends(), 1u);
  EXPECT_TRUE(session(0)->closed());
  EXPECT_FALSE(task->hasSession());

  // The first task's timed end now finds no kept session, yet still calls onEnd, which brings the
  // count to two.
  advance(5000);
  EXPECT_EQ(ends(), 2u) << "the first task's timed end still comes";
  EXPECT_FALSE(session(1)->closed());
}

TEST_F(TaskJovexTest, CancelledBeforeTheWorkItemRunsTheTaskNeverRuns) {
  struct Case {
    const char* what;
    bool cancelFirst;
  };
  for (const Case c : {Case{"cancel, then start twice", true}, Case{"cancel while the item waits for a thread", false}}) {
    SCOPED_TRACE(c.what);
    auto pool = std::make_shared<HeldScheduler>();
    // A copy of the services with only the pool swapped, so sessions and log lines still show up
    // in t_.
    auto services = std::make_shared<platform::Services>(*t_.services);
    services->scheduler = pool;
    TaskJovex task(services);
    task.setOnEnd([this] {
      std::lock_guard lock(mutex_);
      endThreads_.push_back(std::this_thread::get_id());
    });
    if (c.cancelFirst) task.Cancel();
    task.Start(0);
    // Two starts leave two held items, so the cancellation must stop both and not just the first
    // one to run.
    task.Start(0);
    if (!c.cancelFirst) task.Cancel();
    // The items run after Cancel in both cases; they have to look at the cancelled state when they
    // run, not when they were posted.
    pool->runHeld();
    ASSERT_TRUE(t_.appModel->waitUiIdle());
    EXPECT_TRUE(t_.appModel->sessions().empty());
    EXPECT_EQ(ends(), 0u);
    EXPECT_TRUE(logged().empty());
  }
}

TEST_F(TaskJovexTest, CancelAfterTheExtensionWasAllowedLeavesThatTaskAloneAndStopsLaterOnes) {
  auto task = makeTask();
  task->Start(100);
  settle();
  task->Cancel();
  EXPECT_TRUE(task->hasSession());
  advance(100);
  EXPECT_EQ(ends(), 1u);
  EXPECT_TRUE(session(0)->closed());

  task->Start(0);
  settle();
  EXPECT_EQ(t_.appModel->sessions().size(), 1u) << "cancellation is never reset";
  EXPECT_EQ(ends(), 1u);
}

TEST_F(TaskJovexTest, RevocationClosesTheKeptSessionWithoutAnEnd) {
  auto task = makeTask();
  task->Start(100);
  settle();
  // The session is closed before revoke() returns, so no settle is needed before the checks.
  session(0)->revoke();
  EXPECT_TRUE(session(0)->closed());
  EXPECT_FALSE(task->hasSession());
  EXPECT_EQ(ends(), 0u);
  advance(100);
  EXPECT_EQ(ends(), 1u) << "the timed end is not cancelled";
}

TEST_F(TaskJovexTest, RevokingAReplacedSessionLeavesTheNewerOneKept) {
  auto task = makeTask();
  task->Start(100);
  settle();
  // The newer session takes the kept place, so revoking session 0 must compare the session before
  // clearing anything.
  task->Start(100);
  settle();
  session(0)->revoke();
  EXPECT_FALSE(session(1)->closed());
  EXPECT_TRUE(task->hasSession());
  session(1)->revoke();
  EXPECT_TRUE(session(1)->closed());
  EXPECT_FALSE(task->hasSession());
  advance(100);  // the timed ends, which hold the task's state
  EXPECT_EQ(ends(), 2u);
}

TEST_F(TaskJovexTest, WithoutOnEndTheEndsStillCloseSessions) {
  TaskJovex task(t_.services);
  task.Start(-1);  // kept until something else ends it
  settle();
  t_.appModel->setExtensionResult(ExtendedExecutionResult::Denied);
  task.Start(0);
  settle();
  EXPECT_TRUE(session(0)->closed()) << "by the refused task";
  t_.appModel->setExtensionResult(ExtendedExecutionResult::Allowed);
  // This is the third request, so its session has index 2; index 1 belongs to the refused one.
  task.Start(0);
  settle();
  EXPECT_TRUE(session(2)->closed()) << "by its timed end";
  // The task started with -1 adds no end, so the refused and the last task account for both.
  EXPECT_EQ(t_.appModel->priorities().size(), 2u) << "both ends ran";
  EXPECT_TRUE(logged().empty());
}

TEST_F(TaskJovexTest, TimeOutsZeroMinusOneAndOtherNegatives) {
  struct Case {
    int32_t timeout;
    size_t ends;
    bool closed;
    std::vector<std::string> logged;
  };
  // 0 ends at once without a timer, and -1 leaves the session open with no end. Any other negative
  // value is refused after the session was granted: it is logged and the session closed, but onEnd
  // is not called.
  const Case cases[] = {
      {0, 1, true, {}},
      {-1, 0, false, {}},
      {-5, 0, true, {"Unable to execute background task: the time-out -5 is neither -1 nor at least 0 milliseconds"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    freshServices();
    auto task = makeTask();
    task->Start(c.timeout);
    settle();
    EXPECT_TRUE(t_.scheduler->pendingDelays().empty()) << "no time to advance";
    EXPECT_EQ(ends(), c.ends);
    EXPECT_EQ(session(0)->closed(), c.closed);
    EXPECT_EQ(task->hasSession(), !c.closed);
    EXPECT_EQ(logged(), c.logged);
  }
}

// Each case keeps a session with an endless first task, then runs a second task that fails.
TEST_F(TaskJovexTest, FailuresOfATaskAreLoggedEndItWithoutOnEndAndKeepTheSession) {
  // arrange runs after the first task has its session, so the fault meets only the second. The
  // lambdas reach t_ through the fixture and thus act on the doubles that freshServices has just
  // put in place.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string logged;
    size_t ends;  // onEnd calls (one that failed counts)
  };
  const Case cases[] = {
      {"the request fails", [this] { t_.appModel->setRequestFailure("extension service unavailable"); },
       "Unable to execute background task: extension service unavailable", 0},
      {"refused without a main view",
       [this] {
         t_.appModel->setExtensionResult(ExtendedExecutionResult::Denied);
         t_.appModel->setMainView(false);
       },
       "Unable to execute background task: there is no main view dispatcher", 0},
      {"refused and onEnd fails",
       [this] {
         t_.appModel->setExtensionResult(ExtendedExecutionResult::Denied);
         failEnd();
       },
       "Unable to execute background task: host end failed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshServices();
    auto task = makeTask();
    // With -1 there is no timed end that could close the session or add a log line of its own.
    task->Start(-1);
    settle();
    c.arrange();
    task->Start(0);
    settle();
    EXPECT_EQ(logged(), std::vector<std::string>{c.logged});
    EXPECT_EQ(ends(), c.ends);
    // An ordinary refusal closes the kept session; when the refused task's end fails, that closing
    // does not take place.
    EXPECT_TRUE(task->hasSession());
    EXPECT_FALSE(session(0)->closed());
  }
}

TEST_F(TaskJovexTest, FailuresOfTheTimedEndAreLoggedAndStillCloseTheSession) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string logged;
  };
  const Case cases[] = {
      {"onEnd fails", [this] { failEnd(); }, "Unable to execute background task: host end failed"},
      {"the main view is gone", [this] { t_.appModel->setMainView(false); },
       "Unable to execute background task: there is no main view dispatcher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshServices();
    auto task = makeTask();
    task->Start(10);
    settle();
    // The extension is already granted and the end is waiting for its 10 ms, so the fault can only
    // hit the timed end.
    c.arrange();
    advance(10);
    EXPECT_EQ(logged(), std::vector<std::string>{c.logged});
    // Unlike a refused task whose end fails, a timed end gives up the session even when onEnd
    // throws or no dispatcher exists.
    EXPECT_TRUE(session(0)->closed());
    EXPECT_FALSE(task->hasSession());
  }
}

TEST_F(TaskJovexTest, AStartThatCannotBeScheduledIsLogged) {
  auto pool = std::make_shared<HeldScheduler>();
  pool->refuse = true;
  auto services = std::make_shared<platform::Services>(*t_.services);
  services->scheduler = pool;
  TaskJovex task(services);
  // The pool's exception stays inside Start, and the log text says "start" where failures of a
  // running task say "execute".
  EXPECT_NO_THROW(task.Start(0));
  EXPECT_EQ(logged(), std::vector<std::string>{"Unable to start background task: the pool is full"});
}

TEST_F(TaskJovexTest, ATaskEndsAfterTheInstanceIsGone) {
  auto task = makeTask();
  task->Start(50);
  settle();
  // The instance goes while 50 ms are still due. The pending end must therefore hold the session
  // and the callback itself and not reach back into the instance.
  task.reset();
  advance(50);
  EXPECT_EQ(ends(), 1u);
  EXPECT_TRUE(session(0)->closed());
}

}  // namespace
}  // namespace GCS
