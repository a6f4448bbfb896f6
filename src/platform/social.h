// The social services the platform utilities reach: a Facebook session, the web authentication
// broker (the platform's sign-in page for OAuth services), and a Twitter web API client with OAuth
// 1.0a. Calls block; callers run them on the thread pool.
//
// Linux has no Facebook sign-in service and no web authentication broker: their implementations
// here report failure on every call that would need them, never a success. The Twitter client is
// real (HTTP with HMAC-SHA1 signing against the API URL given); without a broker it can only use
// credentials saved earlier in this process.
//
// Secrets (the consumer secret, OAuth token secrets) are never logged, and no error message here
// carries one.
//
// Thread rules: every object may be used from several threads at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "platform/log.h"
#include "platform/scheduler.h"

namespace platform {

// ---- Facebook ---------------------------------------------------------------------------------

// The one session of the Facebook SDK, shared by everything in the process.
class FacebookSession {
 public:
  virtual ~FacebookSession() = default;

  // The application ids, set before any log-in.
  virtual void setFBAppId(const std::string& id) = 0;
  virtual void setWinAppId(const std::string& id) = 0;

  // Logs the player in with `permissions` and waits for the outcome: whether the player is now
  // logged in (false for a refused or cancelled log-in). Raises when the SDK fails.
  virtual bool logIn(const std::vector<std::string>& permissions) = 0;
  // The logged-in player's user id.
  virtual std::string userId() = 0;
  virtual bool loggedIn() = 0;
  // Logs out and waits. Raises when the log-out fails.
  virtual void logOut() = 0;
};

// Linux: logIn and logOut raise Error(Failure); nobody is ever logged in.
std::shared_ptr<FacebookSession> makeUnavailableFacebookSession();

// A session for tests. Each logIn takes the next scripted outcome (a result or a failure); with
// none scripted it fails. holdLogIns() makes log-ins wait until releaseLogIns().
class FakeFacebookSession : public FacebookSession {
 public:
  void setFBAppId(const std::string& id) override;
  void setWinAppId(const std::string& id) override;
  bool logIn(const std::vector<std::string>& permissions) override;
  std::string userId() override;
  bool loggedIn() override;
  void logOut() override;

  // The next logIn succeeds as user `id`, or is refused when `succeeded` is false.
  void scriptLogIn(bool succeeded, std::string id = "");
  // The next logIn raises Error(Failure, message).
  void scriptLogInFailure(std::string message);
  // logOut raises Error(Failure, message) while set; empty lets it pass.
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

  mutable std::mutex mutex_;
  std::condition_variable_any released_;
  bool held_ = false;
  std::deque<Outcome> outcomes_;
  std::string fbAppId_, winAppId_, userId_, logOutFailure_;
  bool loggedIn_ = false;
  std::vector<std::vector<std::string>> permissions_;
  int logOuts_ = 0;
};

// ---- Web authentication broker ----------------------------------------------------------------

enum class WebAuthenticationStatus : int32_t { Success = 0, UserCancel = 1, ErrorHttp = 2 };

struct WebAuthenticationResult {
  WebAuthenticationStatus status = WebAuthenticationStatus::UserCancel;
  std::string responseData;           // Success: the URI the page ended at, query included
  uint32_t responseErrorDetail = 0;   // ErrorHttp: the HTTP status
};

class WebAuthenticationBroker {
 public:
  virtual ~WebAuthenticationBroker() = default;

  // The application's own callback URI, as text.
  virtual std::string currentApplicationCallbackUri() = 0;

  // Shows the sign-in page at `requestUri` and waits until it navigates to `callbackUri`
  // (Success), the player closes it (UserCancel) or the page fails (ErrorHttp). Raises when no
  // page can be shown.
  virtual WebAuthenticationResult authenticate(const std::string& requestUri, const std::string& callbackUri) = 0;
};

// Linux: the callback URI is "tessera-app://<packageName>/"; authenticate raises Error(Failure).
std::shared_ptr<WebAuthenticationBroker> makeUnavailableWebAuthenticationBroker(const std::string& packageName);

// A broker for tests: `handler` plays the player and the page; without one, authenticate raises.
class FakeWebAuthenticationBroker : public WebAuthenticationBroker {
 public:
  using Handler = std::function<WebAuthenticationResult(const std::string& requestUri, const std::string& callbackUri)>;

  std::string currentApplicationCallbackUri() override;
  WebAuthenticationResult authenticate(const std::string& requestUri, const std::string& callbackUri) override;

  void setCallbackUri(std::string uri);
  void setHandler(Handler handler);
  std::vector<std::string> requestUris() const;

 private:
  mutable std::mutex mutex_;
  std::string callbackUri_ = "tessera-app://test/";
  Handler handler_;
  std::vector<std::string> requestUris_;
};

// ---- Twitter ----------------------------------------------------------------------------------

// The application's credentials. Never logged.
struct TwitterCredentials {
  std::string consumerKey;
  std::string consumerSecret;
};

// An OAuth access token. Never logged.
struct OAuthToken {
  std::string token;
  std::string tokenSecret;
};

// Where the client keeps the access tokens it obtained, per consumer key.
class TwitterCredentialStore {
 public:
  virtual ~TwitterCredentialStore() = default;
  virtual std::optional<OAuthToken> load(const std::string& consumerKey) = 0;
  virtual void save(const std::string& consumerKey, const OAuthToken& token) = 0;
};

// Keeps tokens in memory for the life of the process: nothing secret is written anywhere.
std::shared_ptr<TwitterCredentialStore> makeMemoryCredentialStore();

class TwitterAuthorizer {
 public:
  virtual ~TwitterAuthorizer() = default;
  // Whether the consumer key and secret and both parts of an access token are held.
  virtual bool isAuthorized() const = 0;
  // Takes up saved tokens; when they do not authorize, signs the player in through the broker and
  // saves what it obtains. Raises on failure; may end still unauthorized (a cancelled sign-in).
  virtual void authorize() = 0;
};

class TwitterContext {
 public:
  // Whether the API accepted the request.
  using Outcome = std::function<void(bool succeeded)>;
  virtual ~TwitterContext() = default;
  // Asks the API to make the player follow `screenName` ("friendships/create.json" with
  // "follow" "true") and returns; `outcome` runs once, on a pool thread, when the answer is in.
  // Raises at once (and never runs `outcome`) when the request cannot be made.
  virtual void followUser(const std::string& screenName, Outcome outcome) = 0;
};

class TwitterClient {
 public:
  virtual ~TwitterClient() = default;
  // A new authorizer for these credentials and OAuth callback page; `compression` asks for
  // compressed answers. Raises Error(InvalidArgument) for credentials without a key or secret.
  virtual std::shared_ptr<TwitterAuthorizer> createAuthorizer(const TwitterCredentials& credentials, bool compression,
                                                              const std::string& callbackUri) = 0;
  // A context for API 1.1 calls made with `authorizer` (one this client created).
  virtual std::shared_ptr<TwitterContext> createContext(std::shared_ptr<TwitterAuthorizer> authorizer) = 0;
};

// The OAuth 1.0a client: "<apiUrl>/oauth/request_token", "<apiUrl>/oauth/authorize",
// "<apiUrl>/oauth/access_token" and "<apiUrl>/1.1/..." over `http`, outcomes delivered on
// `scheduler`. `apiUrl` is an http or https URL without a trailing "/"; a malformed one raises
// Error(InvalidArgument) when an authorizer is created. Answers are never asked compressed: the
// HTTP client does not decode them.
std::shared_ptr<TwitterClient> makeOAuthTwitterClient(std::shared_ptr<HttpClient> http, std::shared_ptr<Scheduler> scheduler,
                                                      std::shared_ptr<WebAuthenticationBroker> broker,
                                                      std::shared_ptr<TwitterCredentialStore> store, std::string apiUrl);

// RFC 3986 percent-encoding of everything but the unreserved characters, as OAuth signs it.
std::string oauthPercentEncode(std::string_view text);

// The HMAC-SHA1 signature (Base64) of a request whose parameters (the oauth_ ones, the query's and
// a form body's, all decoded) are `parameters`; `url` without query.
std::string oauthSignature(std::string_view method, std::string_view url,
                           const std::vector<std::pair<std::string, std::string>>& parameters,
                           std::string_view consumerSecret, std::string_view tokenSecret);

// Decodes "a=1&b=x%20y" (a form body or a query) into its pairs, in order; "+" is a blank.
std::vector<std::pair<std::string, std::string>> parseFormEncoded(std::string_view text);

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

// ---- The bundle -------------------------------------------------------------------------------

struct SocialServices {
  std::shared_ptr<FacebookSession> facebook;
  std::shared_ptr<WebAuthenticationBroker> webAuth;
  std::shared_ptr<TwitterClient> twitter;
};

}  // namespace platform
