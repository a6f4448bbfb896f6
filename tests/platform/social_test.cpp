// The social services: OAuth signing, the Linux stand-ins that have no service behind them, and the
// OAuth Twitter client against a loopback server that checks every signature.
#include "platform/social.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include "platform/errors.h"
#include "platform/testing/memory_log.h"
#include "platform/testing/social_fake.h"
#include "support/loopback_server.h"

namespace platform {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(OAuth, SignatureOfTheDocumentedExample) {
  const Pairs parameters = {
      {"status", "Hello Ladies + Gentlemen, a signed OAuth request!"},
      {"include_entities", "true"},
      {"oauth_consumer_key", "xvz1evFS4wEEPTGEFPHBog"},
      {"oauth_nonce", "kYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg"},
      {"oauth_signature_method", "HMAC-SHA1"},
      {"oauth_timestamp", "1318622958"},
      {"oauth_token", "370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb"},
      {"oauth_version", "1.0"},
  };
  EXPECT_EQ(oauthSignature("POST", "https://api.twitter.com/1.1/statuses/update.json", parameters,
                           "kAcSOqF21Fu85e7zjz7ZN2U4ZRhfV3WpwPAoE3Z7kBw", "LswwdoUaIvS8ltyTt5jkRh4J50vUPVVHtR2YPi5kE"),
            "hCtSmYh+iHYCEqBWrE7C7hYmtUk=");
}

TEST(OAuth, PercentEncodingAndFormDecoding) {
  EXPECT_EQ(oauthPercentEncode("Az09-._~ !*'()/+=&\xc3\xa9"), "Az09-._~%20%21%2A%27%28%29%2F%2B%3D%26%C3%A9");
  EXPECT_EQ(parseFormEncoded("a=1&b=x%20y+z&&c&d=%zz&e=%41"),
            (Pairs{{"a", "1"}, {"b", "x y z"}, {"c", ""}, {"d", "%zz"}, {"e", "A"}}));
  EXPECT_TRUE(parseFormEncoded("").empty());
}

TEST(LinuxSocial, NoFacebookSessionAndNoBrokerReportFailureNeverSuccess) {
  auto session = makeUnavailableFacebookSession();
  EXPECT_THROW(session->logIn({}), Error);
  EXPECT_THROW(session->logOut(), Error);
  EXPECT_FALSE(session->loggedIn());
  EXPECT_EQ(session->userId(), "");

  auto broker = makeUnavailableWebAuthenticationBroker("example.game");
  EXPECT_EQ(broker->currentApplicationCallbackUri(), "tessera-app://example.game/");
  EXPECT_THROW(broker->authenticate("http://127.0.0.1/", "http://127.0.0.1/cb"), Error);
}

// A Twitter API on 127.0.0.1 that accepts only requests signed with the test credentials.
class TwitterApi {
 public:
  static constexpr const char* kKey = "consumerkey0123456789abcd";
  static constexpr const char* kSecret = "consumersecret0123456789abcdefghijklmnopqrstuvwxyz";

  TwitterApi()
      : server_([this](httplib::Server& s) {
          s.Post("/oauth/request_token", [this](const httplib::Request& q, httplib::Response& a) {
            answer(q, a, "", requestTokenStatus, "oauth_token=req%2Dtoken&oauth_token_secret=req-secret&oauth_callback_confirmed=true");
          });
          s.Post("/oauth/access_token", [this](const httplib::Request& q, httplib::Response& a) {
            const bool verified = oauthOf(q).count("oauth_verifier") && oauthOf(q)["oauth_verifier"] == "verifier-1";
            answer(q, a, "req-secret", verified ? 200 : 401, "oauth_token=acc-token&oauth_token_secret=acc-secret&screen_name=p");
          });
          s.Post("/1.1/friendships/create.json", [this](const httplib::Request& q, httplib::Response& a) {
            answer(q, a, "acc-secret", followStatus, "{}");
          });
        }) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  struct Seen {
    std::string path, body;
    bool signatureValid = false;
    std::map<std::string, std::string> oauth;
    std::string authorization;
  };
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::atomic<int> requestTokenStatus{200};
  std::atomic<int> followStatus{200};

 private:
  static std::map<std::string, std::string> oauthOf(const httplib::Request& q) {
    std::map<std::string, std::string> oauth;
    std::string header = q.get_header_value("Authorization");
    if (header.rfind("OAuth ", 0) != 0) return oauth;
    header.erase(0, 6);
    for (size_t at = 0; at < header.size();) {
      const size_t eq = header.find("=\"", at);
      const size_t close = header.find('"', eq + 2);
      if (eq == std::string::npos || close == std::string::npos) break;
      // cpp-httplib has percent-decoded the header value already.
      oauth[header.substr(at, eq - at)] = header.substr(eq + 2, close - eq - 2);
      at = header.find_first_not_of(", ", close + 1);
      if (at == std::string::npos) break;
    }
    return oauth;
  }

  void answer(const httplib::Request& q, httplib::Response& a, const std::string& tokenSecret, int status,
              const std::string& body) {
    Seen s{q.path, q.body, false, oauthOf(q), q.get_header_value("Authorization")};
    Pairs parameters;
    std::string signature;
    for (const auto& [name, value] : s.oauth) {
      if (name == "oauth_signature") signature = value;
      else parameters.emplace_back(name, value);
    }
    for (const auto& pair : parseFormEncoded(q.body)) parameters.push_back(pair);
    s.signatureValid = s.oauth["oauth_consumer_key"] == kKey && s.oauth["oauth_signature_method"] == "HMAC-SHA1" &&
                       !s.oauth["oauth_nonce"].empty() && !s.oauth["oauth_timestamp"].empty() &&
                       signature == oauthSignature("POST", url() + q.path, parameters, kSecret, tokenSecret);
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(s);
    }
    a.status = s.signatureValid ? status : 401;
    a.set_content(body, "application/x-www-form-urlencoded");
  }

  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  tessera_test::LoopbackServer server_;
};

class TwitterClientTest : public ::testing::Test {
 protected:
  TwitterClientTest() {
    broker->setCallbackUri("tessera-app://test/");
    client = makeOAuthTwitterClient(makeCurlHttpClient(std::chrono::seconds(10)), scheduler, broker, store, api.url());
  }

  // Follows with `authorizer` and waits for the outcome.
  bool follow(const std::shared_ptr<TwitterAuthorizer>& authorizer, const std::string& screenName = "Karvelind") {
    std::promise<bool> outcome;
    client->createContext(authorizer)->followUser(screenName, [&](bool ok) { outcome.set_value(ok); });
    auto future = outcome.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.get();
  }

  std::shared_ptr<TwitterAuthorizer> authorizer() {
    return client->createAuthorizer({TwitterApi::kKey, TwitterApi::kSecret}, true, "http://127.0.0.1/cb");
  }

  // The page lets the player in and comes back with the verifier.
  void playerSignsIn() {
    broker->setHandler([](const std::string& requestUri, const std::string& callbackUri) {
      EXPECT_NE(requestUri.find("/oauth/authorize?oauth_token=req-token"), std::string::npos);
      return WebAuthenticationResult{WebAuthenticationStatus::Success,
                                     callbackUri + "?oauth_token=req-token&oauth_verifier=verifier-1", 0};
    });
  }

  TwitterApi api;
  std::shared_ptr<MemoryLog> log = std::make_shared<MemoryLog>();
  std::shared_ptr<Scheduler> scheduler = makeThreadPoolScheduler(2, log);
  std::shared_ptr<FakeWebAuthenticationBroker> broker = std::make_shared<FakeWebAuthenticationBroker>();
  std::shared_ptr<TwitterCredentialStore> store = makeMemoryCredentialStore();
  std::shared_ptr<TwitterClient> client;
};

TEST_F(TwitterClientTest, SignInThroughThePageSavesTheTokenAndFollowsSigned) {
  playerSignsIn();
  auto first = authorizer();
  EXPECT_FALSE(first->isAuthorized());
  first->authorize();
  ASSERT_TRUE(first->isAuthorized());
  EXPECT_TRUE(follow(first, "Karvelind & co"));

  const auto seen = api.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/oauth/request_token");
  EXPECT_EQ(seen[0].oauth.at("oauth_callback"), "http://127.0.0.1/cb");
  EXPECT_EQ(seen[1].path, "/oauth/access_token");
  EXPECT_EQ(seen[1].oauth.at("oauth_token"), "req-token");
  EXPECT_EQ(seen[2].path, "/1.1/friendships/create.json");
  EXPECT_EQ(seen[2].oauth.at("oauth_token"), "acc-token");
  EXPECT_EQ(parseFormEncoded(seen[2].body), (Pairs{{"screen_name", "Karvelind & co"}, {"follow", "true"}}));
  for (const auto& s : seen) {
    EXPECT_TRUE(s.signatureValid) << s.path;
    // Secrets only ever sign; they never travel.
    EXPECT_EQ(s.authorization.find(TwitterApi::kSecret), std::string::npos);
    EXPECT_EQ(s.authorization.find("secret"), std::string::npos);
  }

  // A new authorizer takes up the saved token: no page, straight to the follow.
  broker->setHandler(nullptr);
  auto second = authorizer();
  second->authorize();
  ASSERT_TRUE(second->isAuthorized());
  EXPECT_TRUE(follow(second));
  EXPECT_EQ(broker->requestUris().size(), 1u);
}

TEST_F(TwitterClientTest, RefusedFollowAndUnreachableApiAreFailedOutcomes) {
  store->save(TwitterApi::kKey, {"acc-token", "acc-secret"});
  auto saved = authorizer();
  saved->authorize();
  ASSERT_TRUE(saved->isAuthorized());
  api.followStatus = 403;
  EXPECT_FALSE(follow(saved));

  // A token the API does not know fails its signature check: refused too.
  store->save(TwitterApi::kKey, {"acc-token", "wrong-secret"});
  auto wrong = authorizer();
  wrong->authorize();
  api.followStatus = 200;
  EXPECT_FALSE(follow(wrong));

  auto closed = makeOAuthTwitterClient(makeCurlHttpClient(std::chrono::seconds(10)), scheduler, broker, store,
                                       "http://127.0.0.1:" + std::to_string(tessera_test::closedLoopbackPort()));
  auto offline = closed->createAuthorizer({TwitterApi::kKey, TwitterApi::kSecret}, true, "http://127.0.0.1/cb");
  offline->authorize();
  std::promise<bool> outcome;
  closed->createContext(offline)->followUser("Karvelind", [&](bool ok) { outcome.set_value(ok); });
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(future.get());
}

TEST_F(TwitterClientTest, SignInEndsUnauthorizedOrFailsWithoutSavingAnything) {
  struct Case {
    const char* name;
    WebAuthenticationResult page;
    bool throws;
  };
  const Case cases[] = {
      {"cancelled", {WebAuthenticationStatus::UserCancel, "", 0}, false},
      {"denied", {WebAuthenticationStatus::Success, "tessera-app://test/?denied=req-token", 0}, false},
      {"page failed", {WebAuthenticationStatus::ErrorHttp, "", 500}, true},
      {"another token", {WebAuthenticationStatus::Success, "tessera-app://test/?oauth_token=x&oauth_verifier=verifier-1", 0}, true},
  };
  for (const auto& c : cases) {
    broker->setHandler([&](const std::string&, const std::string&) { return c.page; });
    auto a = authorizer();
    if (c.throws) EXPECT_THROW(a->authorize(), Error) << c.name;
    else EXPECT_NO_THROW(a->authorize()) << c.name;
    EXPECT_FALSE(a->isAuthorized()) << c.name;
    EXPECT_FALSE(store->load(TwitterApi::kKey)) << c.name;
    EXPECT_THROW(client->createContext(a)->followUser("Karvelind", [](bool) {}), Error) << c.name;
  }

  // No broker (Linux), and a refused request token.
  auto linuxClient = makeOAuthTwitterClient(makeCurlHttpClient(std::chrono::seconds(10)), scheduler,
                                            makeUnavailableWebAuthenticationBroker("g"), store, api.url());
  EXPECT_THROW(linuxClient->createAuthorizer({TwitterApi::kKey, TwitterApi::kSecret}, true, "cb")->authorize(), Error);
  api.requestTokenStatus = 500;
  playerSignsIn();
  EXPECT_THROW(authorizer()->authorize(), Error);
  EXPECT_FALSE(store->load(TwitterApi::kKey));
}

TEST_F(TwitterClientTest, UnusableCredentialsOrApiUrlAreRefusedAtCreation) {
  EXPECT_THROW(client->createAuthorizer({"", TwitterApi::kSecret}, true, "cb"), Error);
  EXPECT_THROW(client->createAuthorizer({TwitterApi::kKey, ""}, true, "cb"), Error);
  for (const char* url : {"", "ftp://127.0.0.1", "http://127.0.0.1/", "http://127.0.0.1?x"}) {
    auto bad = makeOAuthTwitterClient(makeCurlHttpClient(), scheduler, broker, store, url);
    EXPECT_THROW(bad->createAuthorizer({TwitterApi::kKey, TwitterApi::kSecret}, true, "cb"), Error) << url;
  }
  EXPECT_THROW(client->createContext(FakeTwitterClient().createAuthorizer({"k", "s"}, true, "cb")), Error);
}

}  // namespace
}  // namespace platform
