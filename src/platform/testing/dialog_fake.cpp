/*
 * Stands in for a message dialog: showAsync stores the completion callback, and the test later
 * ends the showing by having close or failShowing call it.
 */
#include "platform/testing/dialog_fake.h"

#include <utility>

#include "platform/errors.h"

namespace platform {

void FakeMessageDialog::showAsync(Closed closed) {
  std::lock_guard lock(mutex_);
  if (!showFailure_.empty()) throw Error(ErrorKind::Failure, showFailure_);
  shown_ = true;
  closed_ = std::move(closed);
}

void FakeMessageDialog::setShowFailure(std::string message) {
  std::lock_guard lock(mutex_);
  showFailure_ = std::move(message);
}

bool FakeMessageDialog::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

MessageDialog::Closed FakeMessageDialog::take() {
  std::lock_guard lock(mutex_);
  // Emptying closed_ makes a second close return false. The callers invoke the callback after this
  // lock is released, so it may show the dialog again.
  return std::exchange(closed_, nullptr);
}

bool FakeMessageDialog::close(const std::string& label) {
  auto closed = take();
  if (!closed) return false;
  closed(std::make_shared<Command>(label), nullptr);
  return true;
}

bool FakeMessageDialog::failShowing(const std::string& message) {
  auto closed = take();
  if (!closed) return false;
  closed(nullptr, std::make_exception_ptr(Error(ErrorKind::Failure, message)));
  return true;
}

}  // namespace platform
