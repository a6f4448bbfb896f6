#include "MirelonJovex/message_dialog_extensions.h"

#include <mutex>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace MirelonJovex {
namespace {

// The signal of the dialog being shown: the requests that found it set wait on it.
struct ShowRequest {
  std::vector<std::function<void()>> waiters;
};

// Every step runs on the UI thread; the lock only keeps tests with separate UI threads honest.
std::mutex queueMutex;
std::shared_ptr<ShowRequest> _currentDialogShowRequest;

// Empties the field (if it still holds `mine`), then wakes the requests that waited on `mine`, in
// the order they began to wait.
void release(const std::shared_ptr<ShowRequest>& mine) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(queueMutex);
    if (_currentDialogShowRequest == mine) _currentDialogShowRequest = nullptr;
    waiters = std::exchange(mine->waiters, {});
  }
  for (auto& wake : waiters) wake();
}

// Runs `step` at once when the calling thread is the UI thread (the host completing a dialog there,
// say), else through the dispatcher.
void onUiThread(const std::shared_ptr<platform::Dispatcher>& ui, std::function<void()> step) {
  if (ui->hasThreadAccess()) {
    step();
  } else {
    ui->runAsync(platform::DispatcherPriority::Normal, std::move(step));
  }
}

void showWhenIdle(const std::shared_ptr<platform::Dispatcher>& ui, const std::shared_ptr<platform::MessageDialog>& dialog,
                  const MessageDialogExtensions::Done& done) {
  std::shared_ptr<ShowRequest> mine;
  {
    std::lock_guard lock(queueMutex);
    if (_currentDialogShowRequest) {
      // Resumes on the UI thread once the open dialog has closed, and tests the field again.
      _currentDialogShowRequest->waiters.push_back(
          [ui, dialog, done] { onUiThread(ui, [ui, dialog, done] { showWhenIdle(ui, dialog, done); }); });
      return;
    }
    mine = _currentDialogShowRequest = std::make_shared<ShowRequest>();
  }
  try {
    dialog->showAsync([ui, mine, done](std::shared_ptr<platform::UiCommand> command, std::exception_ptr failure) {
      onUiThread(ui, [mine, done, command = std::move(command), failure] {
        release(mine);
        done(command, failure);
      });
    });
  } catch (...) {
    // A dialog that could not be shown must not hold the queue.
    release(mine);
    done(nullptr, std::current_exception());
  }
}

}  // namespace

void MessageDialogExtensions::ShowAsyncQueue(const std::shared_ptr<platform::Dispatcher>& ui,
                                             std::shared_ptr<platform::MessageDialog> dialog, Done done) {
  if (!ui || !ui->hasThreadAccess()) {
    done(nullptr, std::make_exception_ptr(platform::Error(platform::ErrorKind::InvalidOperation, kNotUiThread)));
    return;
  }
  if (!dialog) {
    done(nullptr, std::make_exception_ptr(platform::Error(platform::ErrorKind::NullPointer, "dialog is null")));
    return;
  }
  showWhenIdle(ui, dialog, done);
}

bool MessageDialogExtensions::busy() {
  std::lock_guard lock(queueMutex);
  return _currentDialogShowRequest != nullptr;
}

}  // namespace MirelonJovex
