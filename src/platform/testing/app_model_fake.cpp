/*
 * Plays the app model for tests, handing out sessions with a scripted request outcome and a
 * dispatcher that notes each priority before passing the work to a DispatcherThread. The script
 * and the records live in the model under its mutex, while each session guards its own reason and
 * flags with a second one. Sessions and the dispatcher refer back to the model by plain reference,
 * so it must outlive their use.
 */
#include "platform/testing/app_model_fake.h"
#include "platform/errors.h"

namespace platform {

// Records each priority, then hands the handler to the UI thread.
class FakeAppModel::RecordingDispatcher final : public Dispatcher {
 public:
  RecordingDispatcher(FakeAppModel& owner, std::shared_ptr<DispatcherThread> ui) : owner_(owner), ui_(std::move(ui)) {}

  void runAsync(DispatcherPriority priority, std::function<void()> handler, Done done) override {
    {
      // The lock ends before the hand-over, so the model's mutex is not held during the call into
      // the UI thread object.
      std::lock_guard lock(owner_.mutex_);
      owner_.priorities_.push_back(priority);
    }
    ui_->runAsync(priority, std::move(handler), std::move(done));
  }
  bool hasThreadAccess() const override { return ui_->hasThreadAccess(); }

 private:
  FakeAppModel& owner_;
  std::shared_ptr<DispatcherThread> ui_;
};

void FakeAppModel::Session::setReason(ExtendedExecutionReason reason) {
  std::lock_guard lock(mutex_);
  reason_ = reason;
}

ExtendedExecutionReason FakeAppModel::Session::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

ExtendedExecutionResult FakeAppModel::Session::requestExtension() {
  std::string failure;
  ExtendedExecutionResult result;
  {
    std::lock_guard lock(owner_.mutex_);
    failure = owner_.requestFailure_;
    result = owner_.result_;
  }
  // A scripted failure throws before requested_ is set, so requested() keeps its earlier value.
  // The model's mutex is already released here, so the two mutexes are never held together.
  if (!failure.empty()) throw Error(ErrorKind::Failure, failure);
  std::lock_guard lock(mutex_);
  requested_ = true;
  return result;
}

Subscription FakeAppModel::Session::subscribeRevoked(Event::Handler handler) {
  return revoked_.subscribe(std::move(handler));
}

void FakeAppModel::Session::close() {
  // Closing only sets the flag: subscriptions stay, and revoke() still raises the event
  // afterwards.
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool FakeAppModel::Session::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

bool FakeAppModel::Session::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void FakeAppModel::Session::revoke() {
  // Because of the join, a handler must not wait for the thread that called revoke().
  std::thread([this] { revoked_.raise(); }).join();
}

// ui_ is declared before dispatcher_ and so is constructed first, which lets the dispatcher share
// it.
FakeAppModel::FakeAppModel(std::shared_ptr<Log> log)
    : ui_(std::make_shared<DispatcherThread>(std::move(log))),
      dispatcher_(std::make_shared<RecordingDispatcher>(*this, ui_)) {}

std::shared_ptr<ExtendedExecutionSession> FakeAppModel::createExtendedExecutionSession() {
  // Session's constructor is private, open to this class as a friend but not to make_shared.
  auto session = std::shared_ptr<Session>(new Session(*this));
  std::lock_guard lock(mutex_);
  sessions_.push_back(session);
  return session;
}

std::shared_ptr<Dispatcher> FakeAppModel::mainViewDispatcher() {
  std::lock_guard lock(mutex_);
  // Hiding the view keeps the dispatcher, so setMainView(true) brings the same one back.
  if (!mainView_) return nullptr;
  return dispatcher_;
}

void FakeAppModel::setExtensionResult(ExtendedExecutionResult result) {
  std::lock_guard lock(mutex_);
  result_ = result;
}

void FakeAppModel::setRequestFailure(std::string message) {
  std::lock_guard lock(mutex_);
  requestFailure_ = std::move(message);
}

void FakeAppModel::setMainView(bool present) {
  std::lock_guard lock(mutex_);
  mainView_ = present;
}

std::vector<std::shared_ptr<FakeAppModel::Session>> FakeAppModel::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::vector<DispatcherPriority> FakeAppModel::priorities() const {
  std::lock_guard lock(mutex_);
  return priorities_;
}

std::thread::id FakeAppModel::uiThreadId() const { return ui_->threadId(); }

bool FakeAppModel::waitUiIdle(std::chrono::milliseconds timeout) { return ui_->waitIdle(timeout); }

}  // namespace platform
