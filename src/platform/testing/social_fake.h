// Scripted social services: a Facebook session, a sign-in broker and a Twitter client.
// Test-only: built into tessera_platform_testing, never into libtessera.so.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "platform/social.h"

namespace platform {

// A broker for tests: `handler` plays the player and the page (called inside authenticateAsync);
// without one, the sign-in fails. setUnavailable makes whyUnavailable() give a reason.
class FakeWebAuthenticationBroker : public WebAuthenticationBroker {
 public:
  using Handler = std::function<WebAuthenticationResult(const std::string& requestUri, const std::string& callbackUri)>;

  std::string currentApplicationCallbackUri() override;
  std::optional<std::string> whyUnavailable() override;
  void authenticateAsync(std::string requestUri, std::string callbackUri, Completion done) override;

  void setCallbackUri(std::string uri);
  void setHandler(Handler handler);
  void setUnavailable(std::optional<std::string> reason);
  std::vector<std::string> requestUris() const;

 private:
  mutable std::mutex mutex_;
  std::string callbackUri_ = "tessera-app://test/";
  Handler handler_;
  std::optional<std::string> unavailable_;
  std::vector<std::string> requestUris_;
};

// A session for tests. Each log-in takes the next scripted outcome (a result or a failure); with
// none scripted it fails. holdLogIns() keeps log-ins pending until releaseLogIns().
class FakeFacebookSession : public FacebookSession {
 public:
  void setFBAppId(const std::string& id) override;
  void setWinAppId(const std::string& id) override;
  void logInAsync(std::vector<std::string> permissions, LogInDone done) override;
  std::string userId() override;
  bool loggedIn() override;
  void logOutAsync(LogOutDone done) override;

  // The next log-in succeeds as user `id`, or is refused when `succeeded` is false.
  void scriptLogIn(bool succeeded, std::string id = "");
  // The next log-in fails with Error(Failure, message).
  void scriptLogInFailure(std::string message);
  // Log-outs fail with Error(Failure, message) while set; empty lets them pass.
  void setLogOutFailure(std::string message);
  void holdLogIns();
  void releaseLogIns();

  std::string fbAppId() const;
  std::string winAppId() const;
  std::vector<std::vector<std::string>> logInPermissions() const;
  int logOuts() const;

 private:
  struct Outcome {
    bool succeeded = false;
    std::string id;
    std::string failure;  // raised when not empty
  };
  void finish(const LogInDone& done);

  mutable std::mutex mutex_;
  bool held_ = false;
  std::vector<LogInDone> heldLogIns_;
  std::deque<Outcome> outcomes_;
  std::string fbAppId_, winAppId_, userId_, logOutFailure_;
  bool loggedIn_ = false;
  std::vector<std::vector<std::string>> permissions_;
  int logOuts_ = 0;
};

// A client for tests, scripted step by step. Every authorizer it creates shares the script.
class FakeTwitterClient : public TwitterClient {
 public:
  enum class Authorize { Grant, Cancel, Fail };
  enum class Follow { Succeed, Refuse, FailAtOnce };

  std::shared_ptr<TwitterAuthorizer> createAuthorizer(const TwitterCredentials& credentials, bool compression,
                                                      const std::string& callbackUri) override;
  std::shared_ptr<TwitterContext> createContext(std::shared_ptr<TwitterAuthorizer> authorizer) override;

  // Authorizers start authorized (saved credentials) while set.
  void setSaved(bool saved);
  void setAuthorize(Authorize outcome);
  void setFollow(Follow outcome);
  // createAuthorizer / createContext raise Error(Failure) while set.
  void setCreateAuthorizerFails(bool fails);
  void setCreateContextFails(bool fails);

  struct Call {
    TwitterCredentials credentials;
    bool compression = false;
    std::string callbackUri;
  };
  std::vector<Call> authorizers() const;
  int authorizeCalls() const;
  std::vector<std::string> follows() const;

 private:
  class Authorizer;
  class Context;

  mutable std::mutex mutex_;
  bool saved_ = false, createAuthorizerFails_ = false, createContextFails_ = false;
  Authorize authorize_ = Authorize::Grant;
  Follow follow_ = Follow::Succeed;
  std::vector<Call> authorizers_;
  int authorizeCalls_ = 0;
  std::vector<std::string> follows_;
};

}  // namespace platform
