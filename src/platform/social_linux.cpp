// The Linux side of the social services that have no Linux counterpart, and the in-memory store of
// Twitter tokens.
#include <map>

#include "platform/errors.h"
#include "platform/social.h"

namespace platform {
namespace {

// Supplies a Facebook session and a sign-in broker whose sign-in calls raise Error(Failure),
// together with a token store backed by a map. The three classes share no state, and the factory
// functions at the end hand them out as their interface types. Plain queries on the two refusing
// classes, such as loggedIn(), still answer without raising.
class UnavailableFacebookSession final : public FacebookSession {
 public:
  void setFBAppId(const std::string&) override {}
  void setWinAppId(const std::string&) override {}
  bool logIn(const std::vector<std::string>&) override {
    throw Error(ErrorKind::Failure, "Facebook log-in is not available on this platform");
  }
  std::string userId() override { return {}; }
  bool loggedIn() override { return false; }
  void logOut() override { throw Error(ErrorKind::Failure, "Facebook log-out is not available on this platform"); }
};

class UnavailableBroker final : public WebAuthenticationBroker {
 public:
  explicit UnavailableBroker(const std::string& packageName) : callbackUri_("tessera-app://" + packageName + "/") {}
  std::string currentApplicationCallbackUri() override { return callbackUri_; }
  WebAuthenticationResult authenticate(const std::string&, const std::string&) override {
    throw Error(ErrorKind::Failure, "no web authentication broker on this platform");
  }

 private:
  const std::string callbackUri_;
};

// Tokens live as long as this object. Two stores never see each other's tokens, so sharing them
// means sharing the pointer.
class MemoryCredentialStore final : public TwitterCredentialStore {
 public:
  std::optional<OAuthToken> load(const std::string& consumerKey) override {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(consumerKey);
    if (it == tokens_.end()) return std::nullopt;
    // The copy is made while the lock is still held, so a later save() cannot alter it.
    return it->second;
  }
  void save(const std::string& consumerKey, const OAuthToken& token) override {
    std::lock_guard lock(mutex_);
    tokens_[consumerKey] = token;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, OAuthToken> tokens_;
};

}  // namespace

std::shared_ptr<FacebookSession> makeUnavailableFacebookSession() {
  return std::make_shared<UnavailableFacebookSession>();
}

std::shared_ptr<WebAuthenticationBroker> makeUnavailableWebAuthenticationBroker(const std::string& packageName) {
  return std::make_shared<UnavailableBroker>(packageName);
}

std::shared_ptr<TwitterCredentialStore> makeMemoryCredentialStore() {
  return std::make_shared<MemoryCredentialStore>();
}

}  // namespace platform
