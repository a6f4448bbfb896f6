// The Facebook session on Linux: the OAuth 2.0 dialog for installed applications in the broker's
// window, the Graph API for the user id, the token kept in a SecretStore.
#include <nlohmann/json.hpp>

#include <random>

#include "platform/errors.h"
#include "platform/social.h"
#include "platform/text.h"

namespace platform {
namespace {

// The result holds only letters and digits, so showDialog can append it to the URL without
// percentEncode.
std::string randomState() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  // sizeof counts the terminating NUL, so it is 63 for 62 characters. The range is inclusive,
  // which makes the last index 61, the '9'; with "- 1" the NUL could be picked.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string state(32, 'x');
  for (char& c : state) c = kAlphabet[pick(device)];
  return state;
}

// The first pair wins when a name is repeated. A missing name and an empty value both give "", so
// callers that must tell them apart use hasName.
std::string valueOf(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return v;
  return {};
}

bool hasName(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
  for (const auto& pair : pairs)
    if (pair.first == name) return true;
  return false;
}

// mutex_ guards the ids, the token and loggedIn_; options_ is const and read without it. The lock
// is held only to copy or set those fields, never across a call to the store, the broker, the HTTP
// client or a callback. Pending callbacks hold a shared_ptr to the session, so it lives until they
// have run.
class GraphFacebookSession final : public FacebookSession, public std::enable_shared_from_this<GraphFacebookSession> {
 public:
  explicit GraphFacebookSession(GraphFacebookSessionOptions options) : options_(std::move(options)) {}

  void setFBAppId(const std::string& id) override {
    std::lock_guard lock(mutex_);
    appId_ = id;
  }
  void setWinAppId(const std::string& id) override {
    std::lock_guard lock(mutex_);
    winAppId_ = id;
  }

  std::string userId() override {
    std::lock_guard lock(mutex_);
    return loggedIn_ ? userId_ : std::string();
  }
  bool loggedIn() override {
    std::lock_guard lock(mutex_);
    return loggedIn_;
  }

  // Tries the kept token first and opens the dialog only when there is none or the Graph API
  // refuses it with a 4xx. The application id is copied once and passed along, so a setFBAppId
  // during the log-in does not change which secret is read, removed or saved.
  void logInAsync(std::vector<std::string> permissions, LogInDone done) override {
    try {
      std::string appId;
      {
        std::lock_guard lock(mutex_);
        appId = appId_;
      }
      if (appId.empty()) throw Error(ErrorKind::InvalidArgument, "Facebook log-in: no application id is set");
      // The addresses are checked before any token is sent or window opened; a refused one reaches
      // `done` through the catch below.
      checkHttpUrl(options_.dialogUrl);
      checkHttpUrl(options_.graphUrl + "/me");
      try {
        // The sign-in window stops at it, and it is sent in the dialog's query.
        checkHttpUrl(options_.redirectUri);
      } catch (const Error& e) {
        // Raised again with the setting's name, since the caught message alone would not say which
        // address is wrong.
        throw Error(ErrorKind::InvalidArgument, std::string("Facebook redirect URI (facebook_redirect_uri): ") + e.what());
      }
      auto self = shared_from_this();
      if (auto saved = options_.secrets->load(secretName(appId))) {
        // A kept token: no window while the Graph API still takes it.
        return askUserId(*saved, [self, appId, permissions, done](std::exception_ptr error, int status, std::string id,
                                                                  std::string token) {
          // `keep` is false because this token has just come out of the store.
          if (!error && status >= 200 && status <= 299) return self->loggedInAs(appId, std::move(token), id, done, false);
          // Only a 4xx counts as a refused token. A 503 or a transport failure says nothing about
          // it, so those end the log-in with an error and leave the token stored for the next try.
          if (!error && status >= 400 && status <= 499) {
            // Expired or revoked: forget it and ask the player.
            try {
              // A failed removal is ignored, as the player can still sign in through the dialog.
              self->options_.secrets->remove(secretName(appId));
            } catch (...) {
            }
            return self->showDialog(appId, permissions, done);
          }
          done(error ? error : std::make_exception_ptr(Error(ErrorKind::Failure, "Facebook Graph API answered HTTP " + std::to_string(status))), false);
        });
      }
      showDialog(appId, permissions, done);
    } catch (...) {
      done(std::current_exception(), false);
    }
  }

  void logOutAsync(LogOutDone done) override {
    try {
      std::string appId;
      {
        std::lock_guard lock(mutex_);
        appId = appId_;
      }
      // Forgotten where it is kept first: a token that stays in the keyring is no log-out.
      if (!appId.empty()) options_.secrets->remove(secretName(appId));
      {
        // Reached only when the removal did not throw. After a failed one the session still reads
        // as logged in, and `done` gets the failure.
        std::lock_guard lock(mutex_);
        std::fill(token_.begin(), token_.end(), '\0');
        token_.clear();
        userId_.clear();
        loggedIn_ = false;
      }
      done(nullptr);
    } catch (...) {
      done(std::current_exception());
    }
  }

 private:
  using IdDone = std::function<void(std::exception_ptr error, int status, std::string id, std::string token)>;

  // One entry per application id: "123" is kept as "facebook:123", so changing the id never picks
  // up another application's token.
  static std::string secretName(const std::string& appId) { return "facebook:" + appId; }

  // Builds the dialog's address and hands it to the broker; the answer arrives in afterDialog.
  // `state` travels both in the address and in the callback, so the two can be compared there.
  void showDialog(const std::string& appId, const std::vector<std::string>& permissions, const LogInDone& done) {
    try {
      if (auto why = options_.broker->whyUnavailable()) throw Error(ErrorKind::Failure, "Facebook log-in: " + *why);
      const std::string state = randomState();
      // A configured dialogUrl may already carry a query, in which case the parameters join it
      // with "&" instead of starting one with "?".
      std::string url = options_.dialogUrl + (options_.dialogUrl.find('?') == std::string::npos ? "?" : "&") +
                        "client_id=" + percentEncode(appId, "-._~") +
                        "&redirect_uri=" + percentEncode(options_.redirectUri, "-._~") +
                        "&response_type=token&state=" + state;
      if (!permissions.empty()) {
        std::string scope;
        for (const auto& p : permissions) scope += (scope.empty() ? "" : ",") + p;
        url += "&scope=" + percentEncode(scope, "-._~");
      }
      auto self = shared_from_this();
      options_.broker->authenticateAsync(url, options_.redirectUri, [self, appId, state, done](std::exception_ptr error,
                                                                                              WebAuthenticationResult page) {
        self->afterDialog(appId, state, error, std::move(page), done);
      });
    } catch (...) {
      done(std::current_exception(), false);
    }
  }

  // Sorts the ways a dialog can end. Cancelling, a refusal and an answer without a token give
  // `done` no error and false; a broker failure, an HTTP error page or a wrong state gives an
  // error. Only a token with the right state goes on to askUserId.
  void afterDialog(const std::string& appId, const std::string& state, std::exception_ptr error,
                   WebAuthenticationResult page, const LogInDone& done) {
    try {
      if (error) std::rethrow_exception(error);
      if (page.status == WebAuthenticationStatus::UserCancel) return done(nullptr, false);
      if (page.status == WebAuthenticationStatus::ErrorHttp)
        throw Error(ErrorKind::Failure, "Facebook log-in page failed with HTTP " + std::to_string(page.responseErrorDetail));
      // The dialog answers in the fragment (a token) or, refused, in the query ("error=...").
      const std::string& url = page.responseData;
      const size_t hash = url.find('#');
      const size_t query = url.find('?');
      const auto fragment = parseFormEncoded(hash == std::string::npos ? std::string_view() : std::string_view(url).substr(hash + 1));
      // The query ends where the fragment starts, and a "?" after the "#" belongs to the fragment.
      // In "cb?a=1#b=2" the marks are at 2 and 6, so 6 - 2 - 1 = 3 characters give "a=1".
      const auto queryPairs = parseFormEncoded(
          query == std::string::npos || (hash != std::string::npos && query > hash)
              ? std::string_view()
              : std::string_view(url).substr(query + 1, hash == std::string::npos ? std::string::npos : hash - query - 1));
      if (hasName(queryPairs, "error") || hasName(fragment, "error")) return done(nullptr, false);
      const std::string token = valueOf(fragment, "access_token");
      if (token.empty()) return done(nullptr, false);
      // Only the answer to the dialog this log-in opened counts.
      if (valueOf(fragment, "state") != state)
        throw Error(ErrorKind::InvalidArgument, "Facebook log-in returned for another sign-in");
      auto self = shared_from_this();
      // The token is stored only once the Graph API has accepted it, hence `keep` true. A 4xx here
      // ends the log-in rather than opening the dialog again, so a refused new token cannot cause
      // a loop.
      askUserId(token, [self, appId, done](std::exception_ptr error, int status, std::string id, std::string token) {
        if (!error && status >= 200 && status <= 299) return self->loggedInAs(appId, std::move(token), id, done, true);
        done(error ? error : std::make_exception_ptr(Error(ErrorKind::Failure, "Facebook Graph API answered HTTP " + std::to_string(status))), false);
      });
    } catch (...) {
      done(std::current_exception(), false);
    }
  }

  // GET /me?fields=id with `token`; `done` gets the status and, for a 2xx answer, the id.
  void askUserId(std::string token, IdDone done) {
    HttpRequest request;
    request.method = HttpMethod::Get;
    request.url = options_.graphUrl + "/me?fields=id";
    // The header takes its copy here, before the token is moved into the callback below.
    request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
    options_.http->sendAsync(std::move(request), [token = std::move(token), done = std::move(done)](
                                                     std::exception_ptr error, HttpResponse response) mutable {
      if (error) return done(error, 0, {}, {});
      std::string id;
      if (response.succeeded()) {
        try {
          // Bytes that are not UTF-8 read as U+FFFD, as everywhere else text comes in.
          makeValidUtf8(response.body);
          const auto json = nlohmann::json::parse(response.body);
          const auto& value = json.at("id");
          // An id sent as a number is taken as its JSON text, so 42 becomes "42".
          id = value.is_string() ? value.get<std::string>() : value.dump();
        } catch (...) {
        }
        // Malformed JSON, a missing id and an empty one all end here, because the catch above
        // leaves `id` empty.
        if (id.empty())
          return done(std::make_exception_ptr(Error(ErrorKind::Format, "Facebook Graph API: the answer holds no id")), 0, {}, {});
      }
      done(nullptr, response.status, std::move(id), std::move(token));
    });
  }

  // Last step of both log-in paths. Saving comes before the lock is taken, and `done` runs after
  // it is released, so the callback may call userId() or loggedIn() without deadlock on mutex_.
  void loggedInAs(const std::string& appId, std::string token, const std::string& id, const LogInDone& done, bool keep) {
    try {
      if (keep) options_.secrets->save(secretName(appId), "Facebook sign-in", token);
    } catch (...) {
      // Not kept: the player stays logged in for this run and signs in again next time.
    }
    {
      std::lock_guard lock(mutex_);
      token_ = std::move(token);
      userId_ = id;
      loggedIn_ = true;
    }
    done(nullptr, true);
  }

  const GraphFacebookSessionOptions options_;
  std::mutex mutex_;
  std::string appId_, winAppId_, token_, userId_;
  bool loggedIn_ = false;
};

}  // namespace

// The session must be owned by a shared_ptr, because the log-in steps call shared_from_this().
std::shared_ptr<FacebookSession> makeGraphFacebookSession(GraphFacebookSessionOptions options) {
  return std::make_shared<GraphFacebookSession>(std::move(options));
}

}  // namespace platform
