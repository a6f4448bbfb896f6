/*
 * Plays back sign-in, log-out and follow results that a test has set beforehand, and records the
 * requests it receives. Each fake guards its script and records with one mutex, copies what it
 * needs under the lock, and calls back after releasing it, so a callback may call the fake again.
 * Completions run on the calling thread, before the asynchronous call returns, except for held
 * log-ins, which complete inside releaseLogIns(). The Twitter authorizers and contexts keep no
 * script of their own but read the client that created them.
 */
#include "platform/errors.h"
#include "platform/testing/social_fake.h"

namespace platform {

// ---- FakeFacebookSession ----

void FakeFacebookSession::setFBAppId(const std::string& id) {
  std::lock_guard lock(mutex_);
  fbAppId_ = id;
}

void FakeFacebookSession::setWinAppId(const std::string& id) {
  std::lock_guard lock(mutex_);
  winAppId_ = id;
}

void FakeFacebookSession::logInAsync(std::vector<std::string> permissions, LogInDone done) {
  {
    std::lock_guard lock(mutex_);
    permissions_.push_back(std::move(permissions));
    // A held log-in takes no outcome yet; it picks one up in finish() when released. Its
    // permissions are already recorded.
    if (held_) return heldLogIns_.push_back(std::move(done));
  }
  // Called outside the block above because finish() locks the same non-recursive mutex.
  finish(done);
}

// Takes the oldest scripted outcome and updates the session before reporting, so a callback
// already sees the new user. There are three endings: a failure text gives an exception and false,
// a refusal gives no exception and false, and a success gives no exception and true. Only a
// success changes loggedIn_ and userId_; an earlier log-in survives the other two.
void FakeFacebookSession::finish(const LogInDone& done) {
  Outcome outcome;
  {
    std::lock_guard lock(mutex_);
    if (outcomes_.empty()) {
      outcome.failure = "no log-in scripted";
    } else {
      outcome = std::move(outcomes_.front());
      outcomes_.pop_front();
    }
    if (outcome.failure.empty() && outcome.succeeded) {
      loggedIn_ = true;
      userId_ = outcome.id;
    }
  }
  if (!outcome.failure.empty()) return done(std::make_exception_ptr(Error(ErrorKind::Failure, outcome.failure)), false);
  done(nullptr, outcome.succeeded);
}

std::string FakeFacebookSession::userId() {
  std::lock_guard lock(mutex_);
  return userId_;
}

bool FakeFacebookSession::loggedIn() {
  std::lock_guard lock(mutex_);
  return loggedIn_;
}

void FakeFacebookSession::logOutAsync(LogOutDone done) {
  std::exception_ptr error;
  {
    std::lock_guard lock(mutex_);
    // Counts attempts, so a log-out that fails is included. A failure also leaves the user logged
    // in.
    ++logOuts_;
    if (!logOutFailure_.empty()) {
      error = std::make_exception_ptr(Error(ErrorKind::Failure, logOutFailure_));
    } else {
      loggedIn_ = false;
      userId_.clear();
    }
  }
  done(error);
}

void FakeFacebookSession::scriptLogIn(bool succeeded, std::string id) {
  std::lock_guard lock(mutex_);
  outcomes_.push_back({succeeded, std::move(id), {}});
}

void FakeFacebookSession::scriptLogInFailure(std::string message) {
  std::lock_guard lock(mutex_);
  outcomes_.push_back({false, {}, std::move(message)});
}

void FakeFacebookSession::setLogOutFailure(std::string message) {
  std::lock_guard lock(mutex_);
  logOutFailure_ = std::move(message);
}

void FakeFacebookSession::holdLogIns() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeFacebookSession::releaseLogIns() {
  std::vector<LogInDone> held;
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    // Emptying the list under the lock lets the callbacks run without it. Since held_ is already
    // false, a log-in started from one of them completes at once instead of joining the list.
    held.swap(heldLogIns_);
  }
  // Held log-ins finish in the order they arrived, so with outcomes A and B queued the first gets
  // A and the second gets B.
  for (auto& done : held) finish(done);
}

std::string FakeFacebookSession::fbAppId() const {
  std::lock_guard lock(mutex_);
  return fbAppId_;
}

std::string FakeFacebookSession::winAppId() const {
  std::lock_guard lock(mutex_);
  return winAppId_;
}

std::vector<std::vector<std::string>> FakeFacebookSession::logInPermissions() const {
  std::lock_guard lock(mutex_);
  return permissions_;
}

int FakeFacebookSession::logOuts() const {
  std::lock_guard lock(mutex_);
  return logOuts_;
}

// ---- FakeWebAuthenticationBroker ----

std::string FakeWebAuthenticationBroker::currentApplicationCallbackUri() {
  std::lock_guard lock(mutex_);
  return callbackUri_;
}

std::optional<std::string> FakeWebAuthenticationBroker::whyUnavailable() {
  std::lock_guard lock(mutex_);
  return unavailable_;
}

void FakeWebAuthenticationBroker::authenticateAsync(std::string requestUri, std::string callbackUri, Completion done) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the handler is checked, so requests that fail are listed too.
    requestUris_.push_back(requestUri);
    handler = handler_;
  }
  WebAuthenticationResult result;
  // Only the handler call is inside the try. The success callback stays outside, so an exception
  // it throws is not caught here and reported through a second call to `done`.
  try {
    if (!handler) throw Error(ErrorKind::Failure, "no sign-in page scripted");
    result = handler(requestUri, callbackUri);
  } catch (...) {
    return done(std::current_exception(), {});
  }
  done(nullptr, std::move(result));
}

void FakeWebAuthenticationBroker::setUnavailable(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  unavailable_ = std::move(reason);
}

void FakeWebAuthenticationBroker::setCallbackUri(std::string uri) {
  std::lock_guard lock(mutex_);
  callbackUri_ = std::move(uri);
}

void FakeWebAuthenticationBroker::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<std::string> FakeWebAuthenticationBroker::requestUris() const {
  std::lock_guard lock(mutex_);
  return requestUris_;
}

// ---- FakeTwitterClient ----

class FakeTwitterClient::Authorizer final : public TwitterAuthorizer {
 public:
  // Keeps a plain reference, so the client must outlive its authorizers. `authorized_` belongs to
  // this authorizer but is guarded by the client's mutex.
  Authorizer(FakeTwitterClient& owner, bool authorized) : owner_(owner), authorized_(authorized) {}
  bool isAuthorized() const override {
    std::lock_guard lock(owner_.mutex_);
    return authorized_;
  }
  void authorizeAsync(Done done) override {
    std::exception_ptr error;
    {
      std::lock_guard lock(owner_.mutex_);
      ++owner_.authorizeCalls_;
      // Reads the script at call time, so setAuthorize() also affects authorizers that already
      // exist. Fail reports an error and leaves authorized_ as it was; Cancel reports no error but
      // clears it, even if it started out true.
      if (owner_.authorize_ == Authorize::Fail)
        error = std::make_exception_ptr(Error(ErrorKind::Failure, "scripted sign-in failure"));
      else
        authorized_ = owner_.authorize_ == Authorize::Grant;
    }
    done(error);
  }

 private:
  FakeTwitterClient& owner_;
  bool authorized_;
};

class FakeTwitterClient::Context final : public TwitterContext {
 public:
  explicit Context(FakeTwitterClient& owner) : owner_(owner) {}
  void followUser(const std::string& screenName, Outcome outcome) override {
    Follow follow;
    {
      std::lock_guard lock(owner_.mutex_);
      // The name is recorded whatever the scripted result, including when the call throws.
      owner_.follows_.push_back(screenName);
      follow = owner_.follow_;
    }
    // This failure leaves by exception and `outcome` is never called, whereas Refuse calls it with
    // false.
    if (follow == Follow::FailAtOnce) throw Error(ErrorKind::Failure, "scripted follow failure");
    outcome(follow == Follow::Succeed);
  }

 private:
  FakeTwitterClient& owner_;
};

std::shared_ptr<TwitterAuthorizer> FakeTwitterClient::createAuthorizer(const TwitterCredentials& credentials, bool compression,
                                                                       const std::string& callbackUri) {
  std::lock_guard lock(mutex_);
  // Thrown before the call is recorded, so authorizers() lists only successful creations.
  if (createAuthorizerFails_) throw Error(ErrorKind::Failure, "scripted authorizer failure");
  authorizers_.push_back({credentials, compression, callbackUri});
  // saved_ is copied here, so a later setSaved() changes only authorizers created after it.
  return std::make_shared<Authorizer>(*this, saved_);
}

// The authorizer passed in is ignored: a context is created whether or not sign-in has succeeded.
std::shared_ptr<TwitterContext> FakeTwitterClient::createContext(std::shared_ptr<TwitterAuthorizer>) {
  std::lock_guard lock(mutex_);
  if (createContextFails_) throw Error(ErrorKind::Failure, "scripted context failure");
  return std::make_shared<Context>(*this);
}

void FakeTwitterClient::setSaved(bool saved) {
  std::lock_guard lock(mutex_);
  saved_ = saved;
}
void FakeTwitterClient::setAuthorize(Authorize outcome) {
  std::lock_guard lock(mutex_);
  authorize_ = outcome;
}
void FakeTwitterClient::setFollow(Follow outcome) {
  std::lock_guard lock(mutex_);
  follow_ = outcome;
}
void FakeTwitterClient::setCreateAuthorizerFails(bool fails) {
  std::lock_guard lock(mutex_);
  createAuthorizerFails_ = fails;
}
void FakeTwitterClient::setCreateContextFails(bool fails) {
  std::lock_guard lock(mutex_);
  createContextFails_ = fails;
}
std::vector<FakeTwitterClient::Call> FakeTwitterClient::authorizers() const {
  std::lock_guard lock(mutex_);
  return authorizers_;
}
int FakeTwitterClient::authorizeCalls() const {
  std::lock_guard lock(mutex_);
  return authorizeCalls_;
}
std::vector<std::string> FakeTwitterClient::follows() const {
  std::lock_guard lock(mutex_);
  return follows_;
}

}  // namespace platform
