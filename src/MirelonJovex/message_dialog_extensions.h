// MessageDialogExtensions: shows the dialogs handed to it one at a time, on the UI thread, each
// after the one before it has closed, and completes each request with the command that closed its
// own dialog.
//
// Thread rules: ShowAsyncQueue admits only the UI thread (the thread with the main-view
// dispatcher's access). A dialog of an idle queue is shown at once on that thread; every later
// step runs on the thread that ended the step before when that is the UI thread, and otherwise
// through the dispatcher (on Linux the library's dispatcher thread). The queue is one per process,
// shared by all callers.
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "platform/app_model.h"
#include "platform/dialog.h"

namespace MirelonJovex {

class MessageDialogExtensions {
 public:
  // What a request ends with: the command, or what failed (then the command is null).
  using Done = std::function<void(std::shared_ptr<platform::UiCommand> command, std::exception_ptr failure)>;

  static constexpr const char* kNotUiThread = "This method can only be invoked from UI thread.";

  MessageDialogExtensions() = delete;

  // Queues `dialog` behind the dialogs already queued; `done` runs once, as the thread rules say,
  // when it has closed. Off the UI thread (`ui` null or without thread access), `done` runs at once with
  // Error(InvalidOperation, kNotUiThread) and the queue is not touched; a null dialog fails at
  // once with Error(NullPointer). A dialog whose showing fails ends its request with that failure
  // and lets the next dialog show.
  static void ShowAsyncQueue(const std::shared_ptr<platform::Dispatcher>& ui,
                             std::shared_ptr<platform::MessageDialog> dialog, Done done);

  // Whether a dialog of the queue is open.
  static bool busy();
};

}  // namespace MirelonJovex
