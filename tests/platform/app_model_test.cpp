/*
 * Checks the dispatcher that runs queued handlers on one thread, the Linux application model built
 * around such a dispatcher, and the run-once deferral. The ordering tests first block the
 * dispatcher thread inside a handler, queue items behind it and then open the gate, so the order
 * depends on priority and not on timing. Results written on the dispatcher thread are read only
 * after waitIdle, a future or the dispatcher's destruction has synchronised the threads. Waits on
 * futures in the later tests have a time limit, so a lost handler becomes a failure instead of a
 * hang.
 */
#include "platform/app_model.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/testing/memory_log.h"

namespace platform {
namespace {

using P = DispatcherPriority;

class DispatcherThreadTest : public ::testing::Test {
 protected:
  // Holds the UI thread inside a handler until release() so that the items queued meanwhile
  // show their order.
  // Returns once the UI thread is inside the holding handler: an item posted before that, of a
  // higher priority, would otherwise run first.
  void holdUiThread() {
    // The promise is shared with the handler because this function may return and drop its copy
    // while set_value is still finishing on the other thread.
    auto entered = std::make_shared<std::promise<void>>();
    auto inside = entered->get_future();
    // A future can be taken from gate_ only once, so a test may call holdUiThread a single time; a
    // second call would throw.
    ui_->runAsync(P::Normal, [gate = gate_.get_future().share(), entered] {
      entered->set_value();
      gate.wait();
    });
    inside.wait();
  }
  void release() { gate_.set_value(); }

  std::shared_ptr<MemoryLog> log_ = std::make_shared<MemoryLog>();
  std::unique_ptr<DispatcherThread> ui_ = std::make_unique<DispatcherThread>(log_);
  // Declared last and so destroyed first: if a test ends early with the thread still held, the
  // broken promise ends the wait before ui_ is torn down. It can be set only once.
  std::promise<void> gate_;
};

TEST_F(DispatcherThreadTest, HighRunsBeforeNormalAndEachPriorityInPostingOrder) {
  holdUiThread();
  std::vector<std::string> order;  // written on the UI thread only
  const std::pair<P, const char*> posts[] = {
      {P::Normal, "n1"}, {P::Low, "l1"}, {P::High, "h1"}, {P::Normal, "n2"}, {P::High, "h2"}, {P::Idle, "i1"}};
  // The init-capture copies the pointer under its own name, since a structured binding cannot be
  // captured directly before C++20.
  for (const auto& [priority, name] : posts) ui_->runAsync(priority, [&order, name = name] { order.push_back(name); });
  release();
  // Reading order before the thread is idle would race with the handlers that append to it.
  ASSERT_TRUE(ui_->waitIdle());
  EXPECT_EQ(order, (std::vector<std::string>{"h1", "h2", "n1", "n2", "l1", "i1"}));
}

TEST_F(DispatcherThreadTest, HandlersAndTheirCompletionRunOnTheOneUiThread) {
  std::thread::id handlerThread, doneThread;
  bool accessInside = false;
  // Starts as a non-null error, so the null checked at the end proves that the completion ran and
  // was told of success.
  std::exception_ptr outcome = std::make_exception_ptr(std::runtime_error("not reported"));
  ui_->runAsync(
      P::High, [&] { handlerThread = std::this_thread::get_id(); accessInside = ui_->hasThreadAccess(); },
      [&](std::exception_ptr failure) { doneThread = std::this_thread::get_id(); outcome = failure; });
  ASSERT_TRUE(ui_->waitIdle());
  EXPECT_EQ(handlerThread, ui_->threadId());
  EXPECT_EQ(doneThread, ui_->threadId());
  EXPECT_NE(ui_->threadId(), std::this_thread::get_id());
  EXPECT_TRUE(accessInside);
  EXPECT_FALSE(ui_->hasThreadAccess());
  EXPECT_EQ(outcome, nullptr);
}

TEST_F(DispatcherThreadTest, AFailingHandlerReachesItsCompletionAndAFailingCompletionIsLogged) {
  std::string reported;
  ui_->runAsync(
      P::Normal, [] { throw Error(ErrorKind::InvalidOperation, "handler broke"); },
      [&](std::exception_ptr failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          reported = e.what();
        }
        // Thrown after the message has been stored, so one item shows both failures: the handler's
        // goes to the completion and the completion's goes to the log.
        throw std::runtime_error("completion broke");
      });
  bool ranAfter = false;
  ui_->runAsync(P::Normal, [&] { ranAfter = true; });
  ASSERT_TRUE(ui_->waitIdle());
  EXPECT_EQ(reported, "handler broke");
  EXPECT_TRUE(ranAfter) << "the UI thread goes on";
  // The whole log is compared, so a handler failure that was passed to its completion must not be
  // logged as well.
  EXPECT_EQ(log_->lines(), std::vector<std::string>{"dispatcher: a completion failed: completion broke"});
}

TEST_F(DispatcherThreadTest, GoingAwayDropsWhatIsQueued) {
  // The thread must be held first, or the high-priority item below could run before the dispatcher
  // goes away.
  holdUiThread();
  // Dropping the queued item opens the gate, so the held handler ends only after the drop.
  struct OpensGate {
    explicit OpensGate(std::promise<void>& g) : gate(g) {}
    ~OpensGate() { gate.set_value(); }
    std::promise<void>& gate;
  };
  auto opens = std::make_shared<OpensGate>(gate_);
  bool ran = false;
  // Handler and completion both set the flag, because a dropped item must run neither.
  ui_->runAsync(P::High, [&ran, opens] { ran = true; }, [&ran](std::exception_ptr) { ran = true; });
  std::weak_ptr<OpensGate> watch = opens;
  // From here the queued handler is the sole owner, so dropping it runs the destructor that opens
  // the gate. The test must not call release() too, as a promise can be set only once.
  opens.reset();
  // If the destructor waited for the held handler before it emptied the queue, this line would
  // never return.
  ui_.reset();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired()) << "the dropped handler's captures are gone";
}

TEST_F(DispatcherThreadTest, ReleasedFromItsOwnHandler) {
  std::promise<void> done;
  // Ownership leaves the unique_ptr because the handler itself deletes the dispatcher. That
  // destructor then runs on the dispatcher's own thread, which cannot join itself.
  auto* raw = ui_.release();
  raw->runAsync(P::Normal, [raw, &done] {
    delete raw;
    // Uses a capture after the dispatcher is gone, so the running handler must not be stored in
    // memory that the destructor frees.
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The UI thread is the host's thread that the activation entry noted; handlers run on the
// library's one dispatcher thread, which has no thread access, as no other thread does.
TEST(LinuxAppModel, AllowsEveryExtensionAndTheHostsThreadIsTheUiThread) {
  auto model = makeLinuxAppModel(std::make_shared<MemoryLog>());
  auto session = model->createExtendedExecutionSession();
  session->setReason(ExtendedExecutionReason::SavingData);
  EXPECT_EQ(session->reason(), ExtendedExecutionReason::SavingData);
  EXPECT_EQ(session->requestExtension(), ExtendedExecutionResult::Allowed);
  session->close();
  // Closing a second time must do no harm.
  session->close();

  auto dispatcher = model->mainViewDispatcher();
  ASSERT_NE(dispatcher, nullptr);
  EXPECT_EQ(model->mainViewDispatcher(), dispatcher);
  noteHostUiThread();
  EXPECT_TRUE(dispatcher->hasThreadAccess());
  std::thread([&] { noteHostUiThread(); }).join();
  EXPECT_TRUE(dispatcher->hasThreadAccess()) << "only the first note counts";
  // Starts as true so that the expected false has to come from the other thread.
  bool otherThread = true;
  std::thread([&] { otherThread = dispatcher->hasThreadAccess(); }).join();
  EXPECT_FALSE(otherThread);

  std::promise<std::pair<bool, std::thread::id>> ran;
  dispatcher->runAsync(P::High, [&] { ran.set_value({dispatcher->hasThreadAccess(), std::this_thread::get_id()}); });
  auto result = ran.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [access, thread] = result.get();
  EXPECT_FALSE(access) << "the library's dispatcher thread is not the host's";
  std::promise<std::thread::id> again;
  // Posted at another priority than the first handler, to show that priorities share the one
  // thread and do not get one each.
  dispatcher->runAsync(P::Normal, [&] { again.set_value(std::this_thread::get_id()); });
  auto second = again.get_future();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get(), thread) << "one dispatcher thread";
}

TEST(DeferralTest, CompleteRunsTheHandlerOnce) {
  int runs = 0;
  Deferral deferral([&] { ++runs; });
  EXPECT_EQ(runs, 0) << "not on construction";
  deferral.complete();
  deferral.complete();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace platform
