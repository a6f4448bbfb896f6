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

#include <cstdint>
#include <functional>
#include <memory>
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

// ---- The bundle -------------------------------------------------------------------------------

struct SocialServices {
  std::shared_ptr<FacebookSession> facebook;
  std::shared_ptr<WebAuthenticationBroker> webAuth;
  std::shared_ptr<TwitterClient> twitter;
};

}  // namespace platform
