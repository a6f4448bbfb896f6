// The social services the platform utilities reach: a Facebook session, the web authentication
// broker (the sign-in window for OAuth services), and a Twitter web API client with OAuth 1.0a.
// Nothing here waits: every action takes a completion that runs exactly once, on a thread of the
// HTTP engine or of the broker (or inside the call, when it fails before anything was started).
//
// On Linux the broker is a helper executable of ours (tessera-webauth, GTK with WebKitGTK) that
// the library starts for each sign-in; the library itself links no GUI toolkit. Tokens obtained
// are kept through a SecretStore (platform/keyring.h): the user's keyring where one answers,
// otherwise for the process only.
//
// Secrets (the consumer secret, OAuth tokens and token secrets, access tokens) are never logged,
// and no error message here carries one, nor a callback URL that might hold one.
//
// Thread rules: every object may be used from several threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "platform/keyring.h"
#include "platform/log.h"
#include "platform/scheduler.h"

namespace platform {

// ---- Web authentication broker ----------------------------------------------------------------

enum class WebAuthenticationStatus : int32_t { Success = 0, UserCancel = 1, ErrorHttp = 2 };

struct WebAuthenticationResult {
  WebAuthenticationStatus status = WebAuthenticationStatus::UserCancel;
  std::string responseData;           // Success: the callback URL navigated to, query and fragment included
  uint32_t responseErrorDetail = 0;   // ErrorHttp: the HTTP status
};

class WebAuthenticationBroker {
 public:
  // The outcome of one sign-in window: an error (nothing could be shown, the page did not load,
  // the time limit passed) or the result. Called exactly once.
  using Completion = std::function<void(std::exception_ptr error, WebAuthenticationResult result)>;

  virtual ~WebAuthenticationBroker() = default;

  // The application's own callback URI, as text.
  virtual std::string currentApplicationCallbackUri() = 0;

  // Why no sign-in window can be shown now (no helper, no display), or nullopt when one can.
  // Lets a caller fail before it sends anything that only a window could complete.
  virtual std::optional<std::string> whyUnavailable() = 0;

  // Shows the page at `requestUri` (http or https only) and returns at once. `done` gets Success
  // with the URL as soon as a navigation reaches `callbackUri` (same scheme, host, port and path;
  // the callback page itself is never loaded), UserCancel when the player closes the window, and
  // ErrorHttp when the page answers with an HTTP error status.
  virtual void authenticateAsync(std::string requestUri, std::string callbackUri, Completion done) = 0;

  // Stops for good: open windows end and complete with an error, the broker's threads are joined,
  // and later sign-ins fail at once. Idempotent; the library calls it as the process leaves.
  virtual void shutdown() {}
};

struct HelperBrokerOptions {
  std::string helperPath;  // the tessera-webauth executable; empty: findWebAuthHelper()
  std::chrono::milliseconds timeLimit = std::chrono::minutes(5);  // then the window is closed, an error
  std::string callbackUri;  // what currentApplicationCallbackUri() gives
  std::shared_ptr<Log> log;
};

// Linux: each sign-in starts the helper (startProgram: an argument vector, never a shell, the
// small environment of platform/process.h, its standard error into `log`) and
// reads its one-line answer on a thread of the broker's own, which also enforces the time limit
// (the helper is ended then). The destructor ends running windows (each completes with an error)
// and joins those threads.
std::shared_ptr<WebAuthenticationBroker> makeHelperWebAuthenticationBroker(HelperBrokerOptions options);

// The helper beside this library (findHelperBesideLibrary("tessera-webauth")): the install's
// libexec folder, then the build tree. Empty when none of them is an executable file.
std::string findWebAuthHelper();

// ---- Facebook ---------------------------------------------------------------------------------

// The one Facebook session, shared by everything in the process.
class FacebookSession {
 public:
  // Whether the player is now logged in (false for a refused or cancelled log-in), or the error.
  using LogInDone = std::function<void(std::exception_ptr error, bool succeeded)>;
  using LogOutDone = std::function<void(std::exception_ptr error)>;

  virtual ~FacebookSession() = default;

  // The application ids, set before any log-in.
  virtual void setFBAppId(const std::string& id) = 0;
  virtual void setWinAppId(const std::string& id) = 0;

  // Logs the player in with `permissions` and returns at once; `done` runs once with the outcome.
  virtual void logInAsync(std::vector<std::string> permissions, LogInDone done) = 0;
  // The logged-in player's user id; empty when nobody is logged in.
  virtual std::string userId() = 0;
  virtual bool loggedIn() = 0;
  // Logs out (the token is forgotten, here and where it was kept) and returns at once.
  virtual void logOutAsync(LogOutDone done) = 0;
};

struct GraphFacebookSessionOptions {
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<WebAuthenticationBroker> broker;
  std::shared_ptr<SecretStore> secrets;
  std::string dialogUrl;    // the OAuth dialog, e.g. https://www.facebook.com/dialog/oauth
  std::string graphUrl;     // the Graph API without a trailing "/", e.g. https://graph.facebook.com
  std::string redirectUri;  // where the dialog returns to (the broker stops there)
};

// The Facebook log-in for installed applications: the OAuth 2.0 dialog in the broker's window
// ("response_type=token", a fresh "state" checked on return, the access token read from the
// callback's fragment), then the user id from the Graph API's "/me?fields=id" (the token sent as
// a Bearer header, never in a URL). A kept token is tried first and used without a window while
// the Graph API accepts it. The token is kept in `secrets` under "facebook:<app id>".
std::shared_ptr<FacebookSession> makeGraphFacebookSession(GraphFacebookSessionOptions options);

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

// Tokens kept in `secrets` under "twitter:<consumer key>".
std::shared_ptr<TwitterCredentialStore> makeSecretCredentialStore(std::shared_ptr<SecretStore> secrets);
// Tokens kept in memory for the life of the process: nothing secret is written anywhere.
std::shared_ptr<TwitterCredentialStore> makeMemoryCredentialStore();

class TwitterAuthorizer {
 public:
  // Ends an authorization: an error, or nothing (the authorizer may still be unauthorized: a
  // cancelled or denied sign-in).
  using Done = std::function<void(std::exception_ptr error)>;
  virtual ~TwitterAuthorizer() = default;
  // Whether the consumer key and secret and both parts of an access token are held.
  virtual bool isAuthorized() const = 0;
  // Takes up saved tokens; when they do not authorize, signs the player in through the broker and
  // saves what it obtains. Returns at once; `done` runs once.
  virtual void authorizeAsync(Done done) = 0;
};

class TwitterContext {
 public:
  // Whether the API accepted the request.
  using Outcome = std::function<void(bool succeeded)>;
  virtual ~TwitterContext() = default;
  // Asks the API to make the player follow `screenName` ("friendships/create.json" with
  // "follow" "true") and returns; `outcome` runs once, when the answer is in.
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
// "<apiUrl>/oauth/access_token" and "<apiUrl>/1.1/..." over `http` (sendAsync). `apiUrl` is an http
// or https URL without a trailing "/"; a malformed one raises Error(InvalidArgument) when an
// authorizer is created. Without saved tokens and without a sign-in window (the broker's
// whyUnavailable()), authorizing fails before anything is sent. Answers are never asked
// compressed: the HTTP client does not decode them.
std::shared_ptr<TwitterClient> makeOAuthTwitterClient(std::shared_ptr<HttpClient> http,
                                                      std::shared_ptr<WebAuthenticationBroker> broker,
                                                      std::shared_ptr<TwitterCredentialStore> store, std::string apiUrl);

// The HMAC-SHA1 signature (Base64) of a request whose parameters (the oauth_ ones, the query's and
// a form body's, all decoded) are `parameters`; `url` without query. The URL enters the base
// string normalised: scheme and host in lower case, no default port.
std::string oauthSignature(std::string_view method, std::string_view url,
                           const std::vector<std::pair<std::string, std::string>>& parameters,
                           std::string_view consumerSecret, std::string_view tokenSecret);

// `url` as the signature base string takes it: scheme and host lower-cased, ":80" after http and
// ":443" after https dropped, the path unchanged.
std::string oauthBaseStringUri(std::string_view url);

// Decodes "a=1&b=x%20y" (a form body or a query) into its pairs, in order; "+" is a blank.
std::vector<std::pair<std::string, std::string>> parseFormEncoded(std::string_view text);

// ---- The bundle -------------------------------------------------------------------------------

struct SocialServices {
  std::shared_ptr<FacebookSession> facebook;
  std::shared_ptr<WebAuthenticationBroker> webAuth;
  std::shared_ptr<TwitterClient> twitter;
};

}  // namespace platform
