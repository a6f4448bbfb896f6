// Message dialogs as the library shows them. The library never builds a dialog: someone else
// prepares it (on Linux the host game, which owns the window) and the library only asks it to show
// itself and learns which command closed it. The UI thread is the thread with the access of the app
// model's main-view dispatcher (app_model.h; on Linux the host's thread that first asked for a
// class).
//
// Thread rules: showAsync is called on the UI thread, or for a dialog that waited its turn on the
// dispatcher's thread (message_dialog_extensions.h); `closed` may run on any thread.
#pragma once

#include <exception>
#include <functional>
#include <memory>

namespace platform {

// The command that closed a dialog. Opaque to the library, which hands it back as it came.
class UiCommand {
 public:
  virtual ~UiCommand() = default;
};

class MessageDialog {
 public:
  // Exactly one of the two is set: the command, or what made the showing fail. A dialog closed
  // without a command (a dismissed dialog) gives a null command and no failure.
  using Closed = std::function<void(std::shared_ptr<UiCommand> command, std::exception_ptr failure)>;

  virtual ~MessageDialog() = default;

  // Starts showing the dialog; `closed` runs once when it has closed. Raises instead when the
  // dialog cannot be shown at all (then `closed` never runs).
  virtual void showAsync(Closed closed) = 0;
};

}  // namespace platform
