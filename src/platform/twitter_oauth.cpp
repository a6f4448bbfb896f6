// The Twitter web API client: OAuth 1.0a (HMAC-SHA1) over the platform's HTTP client.
#include <algorithm>
#include <chrono>
#include <random>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/social.h"
#include "platform/text.h"

namespace platform {

namespace {

// RFC 3986 unreserved characters stay; OAuth signs exactly this form, of the text's UTF-8.
std::string oauthPercentEncode(std::string_view text) { return percentEncode(toValidUtf8(text), "-._~"); }

// Gives -1 for anything but a hexadecimal digit, which percentDecode uses to tell an escape from a
// stray "%".
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works on bytes and does not check that the result is valid UTF-8. "+" becomes a space, as in
// form encoding; a literal plus has to arrive as "%2B".
std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];  // a stray "%" stays as it is
    }
  }
  return out;
}

using Parameters = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// Splits on "&" and the first "=" before decoding, so an escaped "%26" or "%3D" stays inside its
// name or value. Empty parts are skipped and a name without "=" gets an empty value:
// "a=1&&b=c=d&e" gives (a, 1), (b, c=d), (e, empty). Order and duplicates are kept.
std::vector<std::pair<std::string, std::string>> parseFormEncoded(std::string_view text) {
  Parameters pairs;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    // When no "&" is left, `amp` is npos and substr takes the whole rest; the loop then ends at
    // the break below.
    const std::string_view part = text.substr(0, amp);
    if (!part.empty()) {
      const size_t eq = part.find('=');
      pairs.emplace_back(percentDecode(part.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : percentDecode(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return pairs;
}

// The server builds the same string to check the signature, so spellings of one host must agree:
// scheme and authority go to lower case and a default port is dropped. What follows the authority
// keeps its case. Text without "://" comes back unchanged.
std::string oauthBaseStringUri(std::string_view url) {
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string scheme = lower(url.substr(0, schemeEnd));
  const size_t authorityStart = schemeEnd + 3;
  // Without a path, query or fragment the search gives npos; the minimum turns that into the end
  // of the text, so the substr calls below stay in range.
  const size_t pathStart = std::min(url.find_first_of("/?#", authorityStart), url.size());
  std::string authority = lower(url.substr(authorityStart, pathStart - authorityStart));
  // The colon is part of the comparison, so ":8080" is not taken for ":80". The port must match
  // its own scheme: "http" with ":443" keeps it.
  if ((scheme == "http" && authority.ends_with(":80")) || (scheme == "https" && authority.ends_with(":443")))
    authority.erase(authority.rfind(':'));
  return scheme + "://" + authority + std::string(url.substr(pathStart));
}

// Expects raw names and values, since it encodes them itself; passing encoded ones would encode
// them once too often. `parameters` must hold everything sent, from the header and the form body,
// except the signature.
std::string oauthSignature(std::string_view method, std::string_view url, const Parameters& parameters,
                           std::string_view consumerSecret, std::string_view tokenSecret) {
  Parameters encoded;
  encoded.reserve(parameters.size());
  for (const auto& [name, value] : parameters) encoded.emplace_back(oauthPercentEncode(name), oauthPercentEncode(value));
  // Sorting comes after encoding because the order is defined on the encoded bytes. Pairs compare
  // by name and then by value, so repeated names also get a fixed order.
  std::sort(encoded.begin(), encoded.end());
  std::string normalized;
  for (const auto& [name, value] : encoded) {
    if (!normalized.empty()) normalized += '&';
    normalized += name + '=' + value;
  }
  // The joined parameters are encoded a second time as one piece, so that only the two separators
  // remain as bare "&". A value "a b" is first "a%20b" and here "a%2520b".
  const std::string base = std::string(method) + '&' + oauthPercentEncode(oauthBaseStringUri(url)) + '&' + oauthPercentEncode(normalized);
  // The "&" stays even when the token secret is empty, as it is for the request token, so the key
  // then ends with it.
  const std::string key = oauthPercentEncode(consumerSecret) + '&' + oauthPercentEncode(tokenSecret);
  const auto mac = hmacSha1(key, base);
  // The 20 bytes of the SHA-1 digest are encoded as binary, giving 28 Base64 characters.
  return base64Encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

namespace {

// Takes the first pair of that name. An absent name and an empty value both give an empty string,
// and the callers here treat the two alike.
std::string valueOf(const Parameters& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return v;
  return {};
}

// Each thread seeds its own engine once, so requests signed on several threads need no lock here.
std::string makeNonce() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // The bounds are inclusive and the array ends with a NUL: 63 bytes minus 2 gives 61, the index
  // of the last of the 62 characters.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string nonce(32, 'x');
  for (char& c : nonce) c = kAlphabet[pick(engine)];
  return nonce;
}

// One client, shared by its authorizers and contexts.
struct Shared {
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<WebAuthenticationBroker> broker;
  std::shared_ptr<TwitterCredentialStore> store;
  // Paths are appended directly and begin with "/", so this must not end with one;
  // createAuthorizer checks that.
  std::string apiUrl;
};

using Answer = std::function<void(std::exception_ptr error, HttpResponse response)>;

// Obtains and holds the access token of one player. authorizeAsync takes a saved token or runs
// three steps, each started from the previous one's callback: request token, page, access token.
// The callbacks hold a shared pointer to the object, so it must be owned by a shared_ptr and lives
// until the sign-in ends. `mutex_` guards token_ alone and is released before the store, the
// broker, the HTTP client or `done` is called.
class OAuthAuthorizer final : public TwitterAuthorizer, public std::enable_shared_from_this<OAuthAuthorizer> {
 public:
  OAuthAuthorizer(std::shared_ptr<Shared> shared, TwitterCredentials credentials, std::string callbackUri)
      : shared_(std::move(shared)), credentials_(std::move(credentials)), callbackUri_(std::move(callbackUri)) {}

  bool isAuthorized() const override {
    std::lock_guard lock(mutex_);
    return !credentials_.consumerKey.empty() && !credentials_.consumerSecret.empty() && !token_.token.empty() &&
           !token_.tokenSecret.empty();
  }

  // Reports through `done`, failures to start included. A null error does not mean a token was
  // granted: a cancelled or denied sign-in ends that way too, so the caller has to ask
  // isAuthorized() afterwards.
  void authorizeAsync(Done done) override {
    try {
      // A saved token is taken as it is, without asking the server whether it is still accepted.
      // An incomplete one leaves isAuthorized() false and the interactive sign-in goes ahead.
      if (auto saved = shared_->store->load(credentials_.consumerKey)) {
        setToken(*saved);
        if (isAuthorized()) return done(nullptr);
      }
      // Nothing is sent that only a window could complete.
      if (auto why = shared_->broker->whyUnavailable()) throw Error(ErrorKind::Failure, "Twitter sign-in: " + *why);
      // Interactive sign-in: a request token, the broker's page, then the access token.
      auto self = shared_from_this();
      // There is no token yet, so the token secret is empty and the request is signed with the
      // consumer secret alone.
      exchange("/oauth/request_token", {{"oauth_callback", callbackUri_}}, {}, "request token", done,
               [self, done](const Parameters& answer) { self->showPage(answer, done); });
    } catch (...) {
      done(std::current_exception());
    }
  }

  // A signed POST of `form` to `path` (under the API URL) with the authorizer's own token.
  void post(const std::string& path, const Parameters& form, Answer answer) const {
    OAuthToken token;
    {
      // Copies the token so that its two halves belong together and the lock is not held while the
      // request is signed and sent.
      std::lock_guard lock(mutex_);
      token = token_;
    }
    signedPost(path, {{"oauth_token", token.token}}, form, token.tokenSecret, std::move(answer));
  }

 private:
  void setToken(const OAuthToken& token) {
    std::lock_guard lock(mutex_);
    token_ = token;
  }

  // Runs as the `next` of an exchange, so what it throws reaches `done` through that exchange's
  // catch.
  void showPage(const Parameters& requestToken, const Done& done) {
    // The temporary token stays in the callbacks and is never put in token_, so isAuthorized()
    // cannot turn true halfway through the sign-in.
    const OAuthToken temporary{valueOf(requestToken, "oauth_token"), valueOf(requestToken, "oauth_token_secret")};
    if (temporary.token.empty() || temporary.tokenSecret.empty())
      throw Error(ErrorKind::Format, "Twitter request token: the answer holds no token");
    auto self = shared_from_this();
    shared_->broker->authenticateAsync(
        shared_->apiUrl + "/oauth/authorize?oauth_token=" + oauthPercentEncode(temporary.token), callbackUri_,
        [self, temporary, done](std::exception_ptr error, WebAuthenticationResult page) {
          // This callback may run after the exchange that started it has returned, so it needs its
          // own catch to bring failures to `done`.
          try {
            if (error) std::rethrow_exception(error);
            self->afterPage(temporary, page, done);
          } catch (...) {
            done(std::current_exception());
          }
        });
  }

  // Sorts out how the page ended. Cancelling and denying are ordinary ends with a null error; an
  // HTTP error, or an answer for another token, is raised and reaches `done` through the caller's
  // catch.
  void afterPage(const OAuthToken& temporary, const WebAuthenticationResult& page, const Done& done) {
    if (page.status == WebAuthenticationStatus::UserCancel) return done(nullptr);
    if (page.status == WebAuthenticationStatus::ErrorHttp)
      throw Error(ErrorKind::Failure, "Twitter sign-in page failed with HTTP " + std::to_string(page.responseErrorDetail));
    std::string_view back = page.responseData;
    // The fragment goes first, otherwise it would stick to the last value: "?oauth_verifier=v#top"
    // must give "v".
    back = back.substr(0, back.find('#'));
    const size_t query = back.find('?');
    const auto pairs = parseFormEncoded(query == std::string_view::npos ? std::string_view() : back.substr(query + 1));
    const std::string verifier = valueOf(pairs, "oauth_verifier");
    // A page that came back without a verifier (the player denied the application) ends unauthorized.
    if (verifier.empty()) return done(nullptr);
    // Ties the returned page to the sign-in that opened it. A missing oauth_token fails as well,
    // because the temporary token is known not to be empty here.
    if (valueOf(pairs, "oauth_token") != temporary.token)
      throw Error(ErrorKind::InvalidArgument, "Twitter sign-in returned for another request token");
    auto self = shared_from_this();
    // This request is signed with the temporary token's secret, which is not needed after the
    // exchange.
    exchange("/oauth/access_token", {{"oauth_token", temporary.token}, {"oauth_verifier", verifier}}, temporary.tokenSecret,
             "access token", done, [self, done](const Parameters& access) {
               const OAuthToken token{valueOf(access, "oauth_token"), valueOf(access, "oauth_token_secret")};
               if (token.token.empty() || token.tokenSecret.empty())
                 throw Error(ErrorKind::Format, "Twitter access token: the answer holds no token");
               try {
                 self->shared_->store->save(self->credentials_.consumerKey, token);
               } catch (...) {
                 // Not kept: this follow goes on, and the next run signs in again.
               }
               // Set before `done` runs, so that a caller asking isAuthorized() from inside it
               // sees the new token.
               self->setToken(token);
               done(nullptr);
             });
  }

  // `oauth` goes into the Authorization header and `form` into the body, yet one signature covers
  // both. The caller supplies only the parameters particular to its step, such as oauth_token; the
  // common ones are added here.
  void signedPost(const std::string& path, Parameters oauth, const Parameters& form, const std::string& tokenSecret,
                  Answer answer) const {
    const std::string url = shared_->apiUrl + path;
    oauth.emplace_back("oauth_consumer_key", credentials_.consumerKey);
    // The nonce and the timestamp are made anew for every request, so two identical follows still
    // carry different signatures.
    oauth.emplace_back("oauth_nonce", makeNonce());
    oauth.emplace_back("oauth_signature_method", "HMAC-SHA1");
    oauth.emplace_back("oauth_timestamp", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch()).count()));
    oauth.emplace_back("oauth_version", "1.0");
    // Copied before oauth_signature is appended, since the signature cannot cover itself. The form
    // pairs join this copy only and so stay out of the header.
    Parameters signedParameters = oauth;
    signedParameters.insert(signedParameters.end(), form.begin(), form.end());
    oauth.emplace_back("oauth_signature", oauthSignature("POST", url, signedParameters, credentials_.consumerSecret, tokenSecret));

    std::string authorization = "OAuth ";
    for (size_t i = 0; i < oauth.size(); ++i) {
      if (i) authorization += ", ";
      authorization += oauthPercentEncode(oauth[i].first) + "=\"" + oauthPercentEncode(oauth[i].second) + '"';
    }
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = url;
    request.headers = {{"Authorization", authorization}, {"Content-Type", "application/x-www-form-urlencoded"}};
    // Uses the same encoding as the signature, with a space as "%20" and not "+", so the server
    // recovers exactly the pairs that were signed.
    for (const auto& [name, value] : form) {
      if (!request.body.empty()) request.body += '&';
      request.body += oauthPercentEncode(name) + '=' + oauthPercentEncode(value);
    }
    shared_->http->sendAsync(std::move(request), std::move(answer));
  }

  // A token exchange: `next` gets the answer's pairs; a transport failure, a refusal or anything
  // `next` raises ends the authorization through `done`.
  void exchange(const std::string& path, Parameters oauth, const std::string& tokenSecret, const char* what, Done done,
                std::function<void(const Parameters&)> next) const {
    // `what` is kept as a bare pointer until the answer arrives, so it must be a string literal or
    // live as long. The callback does not capture `this`; the object is kept alive by the shared
    // pointer inside `next`.
    signedPost(path, std::move(oauth), {}, tokenSecret,
               [what, done, next = std::move(next)](std::exception_ptr error, HttpResponse response) {
                 try {
                   if (error) std::rethrow_exception(error);
                   // Checked before parsing, so that the body of a refusal is not read as a token
                   // answer.
                   if (!response.succeeded())
                     throw Error(ErrorKind::Failure,
                                 std::string("Twitter ") + what + " refused with HTTP " + std::to_string(response.status));
                   next(parseFormEncoded(response.body));
                 } catch (...) {
                   done(std::current_exception());
                 }
               });
  }

  const std::shared_ptr<Shared> shared_;
  const TwitterCredentials credentials_;
  const std::string callbackUri_;
  mutable std::mutex mutex_;
  OAuthToken token_;
};

// Acts for the player whose authorizer it was given. It keeps that authorizer alive and reads its
// token at each call, so a context made before the sign-in finished works once it has.
class OAuthContext final : public TwitterContext {
 public:
  OAuthContext(std::shared_ptr<Shared> shared, std::shared_ptr<OAuthAuthorizer> authorizer)
      : shared_(std::move(shared)), authorizer_(std::move(authorizer)) {}

  // Misuse, meaning no authorization or an empty name, is thrown at once and `outcome` is not
  // called. After that, a transport error and an HTTP refusal both arrive as false, without the
  // reason.
  void followUser(const std::string& screenName, Outcome outcome) override {
    if (!authorizer_->isAuthorized()) throw Error(ErrorKind::InvalidOperation, "Twitter context is not authorized");
    if (screenName.empty()) throw Error(ErrorKind::InvalidArgument, "no screen name to follow");
    // A request that did not get through is a follow that failed.
    authorizer_->post("/1.1/friendships/create.json", {{"screen_name", screenName}, {"follow", "true"}},
                      [outcome = std::move(outcome)](std::exception_ptr error, HttpResponse response) {
                        outcome(!error && response.succeeded());
                      });
  }

 private:
  const std::shared_ptr<Shared> shared_;
  const std::shared_ptr<OAuthAuthorizer> authorizer_;
};

// Holds no sign-in state itself: each authorizer has its own token, while the HTTP client, broker,
// store and API URL are common to all of them.
class OAuthTwitterClient final : public TwitterClient {
 public:
  explicit OAuthTwitterClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<TwitterAuthorizer> createAuthorizer(const TwitterCredentials& credentials, bool,
                                                      const std::string& callbackUri) override {
    if (credentials.consumerKey.empty() || credentials.consumerSecret.empty())
      throw Error(ErrorKind::InvalidArgument, "Twitter consumer key or secret is not set");
    // The API URL is checked here rather than when the client is made, so a wrong setting shows up
    // at the first authorizer. The added "/" resembles the real use, where a path follows.
    checkHttpUrl(shared_->apiUrl + "/");
    try {
      // The sign-in window stops at it and it is sent in the request token's signed header.
      checkHttpUrl(callbackUri);
    } catch (const Error& e) {
      // Raised again with the setting's name, so the message tells which of the two URLs is wrong.
      throw Error(ErrorKind::InvalidArgument, std::string("Twitter OAuth callback (twitter_oauth_callback): ") + e.what());
    }
    // Each path begins with "/", so a final one would double it, and after a "?" or "#" the path
    // would land in the query or the fragment.
    if (shared_->apiUrl.ends_with('/') || shared_->apiUrl.find_first_of("?#") != std::string::npos)
      throw Error(ErrorKind::InvalidArgument, "Twitter API URL " + shared_->apiUrl + " must end with its host or path, no '/'");
    return std::make_shared<OAuthAuthorizer>(shared_, credentials, callbackUri);
  }

  std::shared_ptr<TwitterContext> createContext(std::shared_ptr<TwitterAuthorizer> authorizer) override {
    // OAuthContext calls post(), so it needs this very class. A null pointer or an authorizer of
    // another class, such as a test double, casts to null and is refused below.
    auto own = std::dynamic_pointer_cast<OAuthAuthorizer>(authorizer);
    if (!own) throw Error(ErrorKind::InvalidArgument, "the authorizer is not one of this client's");
    return std::make_shared<OAuthContext>(shared_, std::move(own));
  }

 private:
  const std::shared_ptr<Shared> shared_;
};

// Keeps one token for each consumer key as a form-encoded record in a SecretStore.
class SecretCredentialStore final : public TwitterCredentialStore {
 public:
  explicit SecretCredentialStore(std::shared_ptr<SecretStore> secrets) : secrets_(std::move(secrets)) {}

  std::optional<OAuthToken> load(const std::string& consumerKey) override {
    const auto kept = secrets_->load(name(consumerKey));
    if (!kept) return std::nullopt;
    const auto pairs = parseFormEncoded(*kept);
    OAuthToken token{valueOf(pairs, "oauth_token"), valueOf(pairs, "oauth_token_secret")};
    // A record lacking either half counts as none, which sends authorizeAsync to the interactive
    // sign-in instead of failing.
    if (token.token.empty() || token.tokenSecret.empty()) return std::nullopt;
    return token;
  }
  // Both halves are percent-encoded so that load can split the record with parseFormEncoded: a "&"
  // inside a token is stored as "%26" and comes back whole.
  void save(const std::string& consumerKey, const OAuthToken& token) override {
    secrets_->save(name(consumerKey), "Twitter sign-in",
                   "oauth_token=" + oauthPercentEncode(token.token) + "&oauth_token_secret=" + oauthPercentEncode(token.tokenSecret));
  }

 private:
  // load and save must build the same name. Changing the prefix would make tokens saved earlier
  // impossible to find, and players would have to sign in again.
  static std::string name(const std::string& consumerKey) { return "twitter:" + consumerKey; }
  const std::shared_ptr<SecretStore> secrets_;
};

}  // namespace

// Takes over shared ownership of the three services and does not check `apiUrl`; createAuthorizer
// does that.
std::shared_ptr<TwitterClient> makeOAuthTwitterClient(std::shared_ptr<HttpClient> http,
                                                      std::shared_ptr<WebAuthenticationBroker> broker,
                                                      std::shared_ptr<TwitterCredentialStore> store, std::string apiUrl) {
  auto shared = std::make_shared<Shared>();
  shared->http = std::move(http);
  shared->broker = std::move(broker);
  shared->store = std::move(store);
  shared->apiUrl = std::move(apiUrl);
  return std::make_shared<OAuthTwitterClient>(std::move(shared));
}

std::shared_ptr<TwitterCredentialStore> makeSecretCredentialStore(std::shared_ptr<SecretStore> secrets) {
  return std::make_shared<SecretCredentialStore>(std::move(secrets));
}

// Uses the same record format as the store above, with makeProcessSecretStore() supplying the
// place it is kept.
std::shared_ptr<TwitterCredentialStore> makeMemoryCredentialStore() {
  return makeSecretCredentialStore(makeProcessSecretStore());
}

}  // namespace platform
