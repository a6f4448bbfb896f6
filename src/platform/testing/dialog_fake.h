// A message dialog that tests close by hand.
// Test-only: built into tessera_platform_testing, never into libtessera.so.
#pragma once

#include <mutex>
#include <string>
#include "platform/dialog.h"

namespace platform {

// A dialog for tests: records that it was shown and closes when the test says so.
class FakeMessageDialog : public MessageDialog {
 public:
  struct Command : UiCommand {
    explicit Command(std::string l) : label(std::move(l)) {}
    std::string label;
  };

  void showAsync(Closed closed) override;

  // showAsync raises Error(Failure, `message`) while set; empty lets it pass again.
  void setShowFailure(std::string message);
  bool shown() const;
  // Closes the open dialog with a new Command labelled `label`, on the calling thread; false when
  // it is not open.
  bool close(const std::string& label);
  // Ends the open showing with Error(Failure, `message`); false when it is not open.
  bool failShowing(const std::string& message);

 private:
  Closed take();

  mutable std::mutex mutex_;
  std::string showFailure_;
  bool shown_ = false;
  Closed closed_;
};

}  // namespace platform
