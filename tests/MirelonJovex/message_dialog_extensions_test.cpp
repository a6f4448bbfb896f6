// The dialog queue on the fake app model's UI thread, with dialogs the test closes by hand.
#include "MirelonJovex/message_dialog_extensions.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <optional>

#include "platform/errors.h"
#include "support/test_services.h"

namespace MirelonJovex {
namespace {

using platform::FakeMessageDialog;

// What one request ended with.
struct Outcome {
  // Guards the fields below: the callback may run on the UI thread while the test's thread asks
  // endCount(). The tests read label, failure and kind without it, which works because they do so
  // after settle() or after a call that has already ended.
  std::mutex mutex;
  // A count and not a flag, so that a request ended twice is noticed.
  int ends = 0;
  std::optional<std::string> label;  // the command's, when it ended with one
  std::string failure;
  platform::ErrorKind kind = platform::ErrorKind::Failure;

  // The callback keeps a bare pointer to this Outcome, so the Outcome has to outlive the request,
  // including the time its dialog waits in the queue. Declaring it in the test body and closing
  // each dialog before the body ends keeps to that.
  MessageDialogExtensions::Done done() {
    return [this](std::shared_ptr<platform::UiCommand> command, std::exception_ptr failed) {
      std::lock_guard lock(mutex);
      ++ends;
      // A null command makes the cast give null, so label stays unset when a request ends without
      // a choice.
      if (auto* c = dynamic_cast<FakeMessageDialog::Command*>(command.get())) label = c->label;
      if (!failed) return;
      try {
        // Rethrowing is the way to look inside an exception_ptr. Anything but a platform::Error
        // passes out of the callback, after the lock is released.
        std::rethrow_exception(failed);
      } catch (const platform::Error& e) {
        failure = e.what();
        kind = e.kind();
      }
    };
  }
  int endCount() {
    std::lock_guard lock(mutex);
    return ends;
  }
};

class MessageDialogQueueTest : public ::testing::Test {
 protected:
  // busy() is static, so the queue is shared by the tests of this process: a dialog left open here
  // would make the next test start behind it. EXPECT is used because ASSERT cannot return from a
  // destructor.
  ~MessageDialogQueueTest() override { EXPECT_FALSE(MessageDialogExtensions::busy()); }

  std::shared_ptr<platform::Dispatcher> ui() { return t.appModel->mainViewDispatcher(); }

  // ShowAsyncQueue called on the UI thread; returns once the UI thread is idle again.
  void request(std::shared_ptr<platform::MessageDialog> dialog, Outcome& outcome) {
    auto dispatcher = ui();
    // The dispatcher and the dialog are captured by value, so the posted work owns them; outcome
    // is captured by reference and must outlive the request.
    dispatcher->runAsync(platform::DispatcherPriority::Normal,
                         [dispatcher, dialog, &outcome] { MessageDialogExtensions::ShowAsyncQueue(dispatcher, dialog, outcome.done()); });
    settle();
  }
  // In a helper ASSERT leaves the helper alone, so a timeout here is reported but the test body
  // goes on.
  void settle() { ASSERT_TRUE(t.appModel->waitUiIdle()); }
  void close(FakeMessageDialog& dialog, const std::string& label) {
    ASSERT_TRUE(dialog.close(label));
    settle();
  }

  platform::test::TestServices t = platform::test::makeTestServices();
};

TEST_F(MessageDialogQueueTest, IdleQueueShowsAtOnceAndEndsWithTheChosenCommand) {
  auto dialog = std::make_shared<FakeMessageDialog>();
  Outcome outcome;
  request(dialog, outcome);
  EXPECT_TRUE(dialog->shown());
  EXPECT_TRUE(MessageDialogExtensions::busy());
  EXPECT_EQ(outcome.endCount(), 0);

  close(*dialog, "Yes");
  EXPECT_EQ(outcome.endCount(), 1);
  EXPECT_EQ(outcome.label, "Yes");
  EXPECT_TRUE(outcome.failure.empty());
  EXPECT_FALSE(MessageDialogExtensions::busy());

  // Idle again: the next one shows at once too.
  auto next = std::make_shared<FakeMessageDialog>();
  Outcome second;
  request(next, second);
  EXPECT_TRUE(next->shown());
  close(*next, "No");
  EXPECT_EQ(second.label, "No");
}

TEST_F(MessageDialogQueueTest, DialogsQueuedBehindAnOpenOneShowOneAfterAnotherInOrder) {
  auto first = std::make_shared<FakeMessageDialog>();
  Outcome firstOutcome;
  request(first, firstOutcome);

  std::vector<std::shared_ptr<FakeMessageDialog>> queued;
  // Built at full size in one go: Outcome holds a mutex and cannot be moved, and the callbacks
  // keep the addresses of the elements.
  std::vector<Outcome> outcomes(3);
  for (int i = 0; i < 3; ++i) {
    queued.push_back(std::make_shared<FakeMessageDialog>());
    request(queued.back(), outcomes[i]);
  }
  for (const auto& d : queued) EXPECT_FALSE(d->shown());

  close(*first, "first");
  EXPECT_EQ(firstOutcome.label, "first");
  // Closing one dialog is what opens the next. With i = 1, dialogs 0 and 1 have been shown and 2
  // has not; shown() stays true after closing, hence j <= i and not j == i.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Exactly the next dialog is open; the later ones still wait.
    for (int j = 0; j < 3; ++j) EXPECT_EQ(queued[j]->shown(), j <= i) << j;
    EXPECT_EQ(outcomes[i].endCount(), 0);
    close(*queued[i], "cmd" + std::to_string(i));
    EXPECT_EQ(outcomes[i].endCount(), 1);
    EXPECT_EQ(outcomes[i].label, "cmd" + std::to_string(i));
  }
  EXPECT_FALSE(MessageDialogExtensions::busy());
}

TEST_F(MessageDialogQueueTest, CallsOffTheUiThreadFailAndLeaveTheQueueAsItWas) {
  auto open = std::make_shared<FakeMessageDialog>();
  Outcome openOutcome;
  request(open, openOutcome);

  auto stray = std::make_shared<FakeMessageDialog>();
  Outcome fromWorker;
  // The refusal arrives before the call returns, so the checks that follow need no settle().
  MessageDialogExtensions::ShowAsyncQueue(ui(), stray, fromWorker.done());  // the test's own thread
  EXPECT_EQ(fromWorker.endCount(), 1);
  EXPECT_EQ(fromWorker.failure, "This method can only be invoked from UI thread.");
  EXPECT_EQ(fromWorker.kind, platform::ErrorKind::InvalidOperation);
  EXPECT_FALSE(stray->shown());

  // No main view at all: no UI thread either.
  Outcome withoutView;
  MessageDialogExtensions::ShowAsyncQueue(nullptr, stray, withoutView.done());
  EXPECT_EQ(withoutView.failure, MessageDialogExtensions::kNotUiThread);

  // The open dialog stayed open, and the queue serves the UI thread as before.
  EXPECT_TRUE(MessageDialogExtensions::busy());
  auto later = std::make_shared<FakeMessageDialog>();
  Outcome laterOutcome;
  // Queued while the first dialog is still open. Had either refused request left an entry behind,
  // closing that first dialog would not bring this one up.
  request(later, laterOutcome);
  close(*open, "ok");
  EXPECT_EQ(openOutcome.label, "ok");
  EXPECT_TRUE(later->shown());
  close(*later, "later");
  EXPECT_EQ(laterOutcome.label, "later");
}

TEST_F(MessageDialogQueueTest, AFailedShowingEndsItsRequestAndReleasesTheQueue) {
  struct Case {
    const char* name;
    bool failsAtOnce;
  };
  // The failing dialog sits between two good ones. In the first case it fails while the queue is
  // moving on from the closed dialog, so the one after it opens within the same close(); in the
  // second it really opens and fails later through failShowing().
  for (const Case c : {Case{"refused at once", true}, Case{"failed while open", false}}) {
    SCOPED_TRACE(c.name);
    auto open = std::make_shared<FakeMessageDialog>();
    Outcome openOutcome;
    request(open, openOutcome);

    auto failing = std::make_shared<FakeMessageDialog>();
    if (c.failsAtOnce) failing->setShowFailure("no window");
    auto next = std::make_shared<FakeMessageDialog>();
    Outcome failingOutcome, nextOutcome;
    request(failing, failingOutcome);
    request(next, nextOutcome);

    close(*open, "ok");
    if (!c.failsAtOnce) {
      ASSERT_TRUE(failing->failShowing("no window"));
      settle();
    }
    EXPECT_EQ(failingOutcome.endCount(), 1);
    EXPECT_EQ(failingOutcome.failure, "no window");
    EXPECT_FALSE(failingOutcome.label);
    // The dialog behind the failed one is not left waiting.
    EXPECT_TRUE(next->shown());
    close(*next, "next");
    EXPECT_EQ(nextOutcome.label, "next");
  }
}

TEST_F(MessageDialogQueueTest, ANullDialogFailsWithoutTouchingTheQueue) {
  Outcome outcome;
  // Sent through the UI thread so that the thread check passes and the null dialog is what ends
  // the request, as NullPointer and not InvalidOperation.
  request(nullptr, outcome);
  EXPECT_EQ(outcome.endCount(), 1);
  EXPECT_EQ(outcome.kind, platform::ErrorKind::NullPointer);
  EXPECT_FALSE(MessageDialogExtensions::busy());
}

}  // namespace
}  // namespace MirelonJovex
