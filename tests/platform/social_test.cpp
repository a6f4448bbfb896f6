// The social services: OAuth signing, the Linux stand-ins that have no service behind them, and the
// OAuth Twitter client against a loopback server that checks every signature.
#include "platform/social.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <mutex>

#include "platform/errors.h"
#include "platform/text.h"
#include "platform/testing/memory_log.h"
#include "platform/testing/social_fake.h"
#include "platform/testing/keyring_fake.h"
#include "support/loopback_server.h"

namespace platform {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A known request with a known result. The parameters are handed over unencoded and unsorted
// ("status" stands before "include_entities"), so the function has to encode and order them itself
// to arrive at this value. The result is the Base64 form of a 20-byte HMAC-SHA1, hence 28
// characters.
TEST(OAuth, SignatureOfTheDocumentedExample) {
  const Pairs parameters = {
      {"status", "Hello Ladies + Gentlemen, a signed OAuth request!"},
      {"include_entities", "true"},
      {"oauth_consumer_key", "xvz1evFS4wEEPTGEFPHBog"},
      {"oauth_nonce", "kYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg"},
      {"oauth_signature_method", "HMAC-SHA1"},
      {"oauth_timestamp", "1318622958"},
      {"oauth_token", "379629081-TrCcUDmFiGpMDrEGElAFRpVFFO2IwXVlP3tqZFKd"},
      {"oauth_version", "1.0"},
  };
  EXPECT_EQ(oauthSignature("POST", "https://api.twitter.com/1.1/statuses/update.json", parameters,
                           "kAcSOqF21Fu85e7zjz7ZN2U4ZRhfV3WpwPAoE3Z7kBw", "LswwdoUaIvS8ltyTt5jkRh4J50vUPVVHtR2YPi5kE"),
            "hCtSmYh+iHYCEqBWrE7C7hYmtUk=");
}

// Scheme and host are lowered while the path keeps its capitals. A port is dropped only when it is
// the default of its own scheme, so 443 goes from an https address but stays on an http one. An
// address without a path gets none added.
TEST(OAuth, BaseStringUriIsNormalised) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP://Api.Example.COM:80/1.1/Path", "http://api.example.com/1.1/Path"},
      {"https://API.example.com:443/oauth/request_token", "https://api.example.com/oauth/request_token"},
      {"https://api.example.com:8443/x", "https://api.example.com:8443/x"},
      {"http://127.0.0.1:443/x", "http://127.0.0.1:443/x"},
      {"http://example.com", "http://example.com"},
  };
  for (const auto& [url, normalised] : cases) EXPECT_EQ(oauthBaseStringUri(url), normalised) << url;
  // The signature follows: the same request under either spelling signs alike.
  const Pairs parameters = {{"oauth_nonce", "n"}, {"oauth_timestamp", "1"}};
  EXPECT_EQ(oauthSignature("POST", "HTTPS://API.Example.com:443/a", parameters, "cs", "ts"),
            oauthSignature("POST", "https://api.example.com/a", parameters, "cs", "ts"));
}

// OAuth signs the UTF-8 of its texts: a host's unpaired surrogate signs as U+FFFD would.
TEST(OAuth, AnUnpairedSurrogateSignsAsUPlusFffd) {
  // The three bytes ED A0 BD are the surrogate's encoded form and EF BF BD is U+FFFD. The text is
  // used both as a parameter and as the token secret, so the replacement has to happen in the
  // signed text and in the signing key.
  const std::string lone = "x\xED\xA0\xBDy", replaced = "x\xEF\xBF\xBDy";
  EXPECT_EQ(oauthSignature("POST", "https://api.example.com/a", {{"screen_name", lone}}, "cs", lone),
            oauthSignature("POST", "https://api.example.com/a", {{"screen_name", replaced}}, "cs", replaced));
}

TEST(OAuth, PercentEncodingAndFormDecoding) {
  // The second argument lists the marks that stay as they are besides letters and digits. All else
  // is encoded byte by byte with capital hex digits: a space gives %20 and not a plus sign, and
  // the two bytes of the accented letter give two escapes.
  EXPECT_EQ(percentEncode("Az09-._~ !*'()/+=&\xc3\xa9", "-._~"), "Az09-._~%20%21%2A%27%28%29%2F%2B%3D%26%C3%A9");
  // Both %20 and + decode to a space, the empty piece between two ampersands is skipped, and a
  // name without an equals sign gets an empty value. %zz is not a hex escape and is kept
  // literally, while %41 becomes A.
  EXPECT_EQ(parseFormEncoded("a=1&b=x%20y+z&&c&d=%zz&e=%41"),
            (Pairs{{"a", "1"}, {"b", "x y z"}, {"c", ""}, {"d", "%zz"}, {"e", "A"}}));
  EXPECT_TRUE(parseFormEncoded("").empty());
}

// Runs one authorization to its end and raises what it failed with.
void authorize(const std::shared_ptr<TwitterAuthorizer>& authorizer) {
  // The promise turns the callback into something the test can wait for, on whichever thread it is
  // called.
  std::promise<std::exception_ptr> ended;
  authorizer->authorizeAsync([&](std::exception_ptr error) { ended.set_value(error); });
  auto future = ended.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Raising the error on the test's own thread lets callers use EXPECT_THROW. A null error does
  // not mean that the player is signed in; that is for isAuthorized() to say.
  if (auto error = future.get()) std::rethrow_exception(error);
}

// A Twitter API on 127.0.0.1 that accepts only requests signed with the test credentials.
class TwitterApi {
 public:
  static constexpr const char* kKey = "consumerkey0123456789abcd";
  static constexpr const char* kSecret = "consumersecret0123456789abcdefghijklmnopqrstuvwxyz";

  TwitterApi()
      : server_([this](httplib::Server& s) {
          s.Post("/oauth/request_token", [this](const httplib::Request& q, httplib::Response& a) {
            // The token travels as req%2Dtoken, so the client has to decode the form: the sign-in
            // page and the later requests are checked for req-token.
            answer(q, a, "", requestTokenStatus, "oauth_token=req%2Dtoken&oauth_token_secret=req-secret&oauth_callback_confirmed=true");
          });
          s.Post("/oauth/access_token", [this](const httplib::Request& q, httplib::Response& a) {
            // Only the verifier that the sign-in page hands back is exchanged for an access token;
            // anything else gets 401 even with a valid signature.
            const bool verified = oauthOf(q).count("oauth_verifier") && oauthOf(q)["oauth_verifier"] == "verifier-1";
            // This step must be signed with the secret from the first answer and the follow with
            // the secret from this one. A client that kept using an earlier secret would fail the
            // signature check.
            answer(q, a, "req-secret", verified ? 200 : 401, "oauth_token=acc-token&oauth_token_secret=acc-secret&screen_name=p");
          });
          s.Post("/1.1/friendships/create.json", [this](const httplib::Request& q, httplib::Response& a) {
            answer(q, a, "acc-secret", followStatus, "{}");
          });
        }) {}

  // Used by the client as its base address and by answer() for the expected signature, so both
  // sign the same host and port.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  // Keeps a request as the server received it: the parsed OAuth fields for exact checks, and the
  // raw header so that a test can search it for things that must not be sent.
  struct Seen {
    std::string path, body;
    bool signatureValid = false;
    std::map<std::string, std::string> oauth;
    std::string authorization;
  };
  // Returns a copy made under the lock, because a handler may add to the list on a server thread
  // while a test reads it.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Atomic because a test changes these while server threads read them. They take effect only for
  // requests whose signature holds.
  std::atomic<int> requestTokenStatus{200};
  std::atomic<int> followStatus{200};

 private:
  static std::map<std::string, std::string> oauthOf(const httplib::Request& q) {
    std::map<std::string, std::string> oauth;
    std::string header = q.get_header_value("Authorization");
    // A missing header or another scheme gives an empty map, which answer() then refuses with 401.
    if (header.rfind("OAuth ", 0) != 0) return oauth;
    header.erase(0, 6);
    for (size_t at = 0; at < header.size();) {
      // In a="1", b="2" the first pass finds eq at 1 and close at 4, so the value is 4 - 1 - 2 = 1
      // character long; the next name then starts at 7, behind the comma and the space. A failed
      // search is checked after both finds, before either position is used.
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
    // signatureValid starts as false and is filled in once the signature has been worked out again
    // from the request's own data.
    Seen s{q.path, q.body, false, oauthOf(q), q.get_header_value("Authorization")};
    Pairs parameters;
    std::string signature;
    // The signature cannot cover itself, so it is set apart. All other header fields and, below,
    // the pairs of the form body go into the list that is signed.
    for (const auto& [name, value] : s.oauth) {
      if (name == "oauth_signature") signature = value;
      else parameters.emplace_back(name, value);
    }
    for (const auto& pair : parseFormEncoded(q.body)) parameters.push_back(pair);
    // Indexing s.oauth yields an empty string for a missing name, so an absent field makes the
    // check fail instead of raising inside the handler.
    s.signatureValid = s.oauth["oauth_consumer_key"] == kKey && s.oauth["oauth_signature_method"] == "HMAC-SHA1" &&
                       !s.oauth["oauth_nonce"].empty() && !s.oauth["oauth_timestamp"].empty() &&
                       signature == oauthSignature("POST", url() + q.path, parameters, kSecret, tokenSecret);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer is chosen, refused requests included, so the length of the list
      // is the number of requests that reached these handlers.
      seen_.push_back(s);
    }
    // A bad signature gives 401 whatever status a test has set, so a configured failure and a
    // signing error stay distinct.
    a.status = s.signatureValid ? status : 401;
    a.set_content(body, "application/x-www-form-urlencoded");
  }

  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  // Declared last so that it is created after and destroyed before mutex_ and seen_, which its
  // handlers use.
  tessera_test::LoopbackServer server_;
};

class TwitterClientTest : public ::testing::Test {
 protected:
  // The body runs after the members below have been initialised, so the API already has its port
  // and the store and broker exist when the client is made from them.
  TwitterClientTest() {
    broker->setCallbackUri("tessera-app://test/");
    client = makeOAuthTwitterClient(makeCurlHttpClient(std::chrono::seconds(10)), broker, store, api.url());
  }

  // Follows with `authorizer` and waits for the outcome.
  bool follow(const std::shared_ptr<TwitterAuthorizer>& authorizer, const std::string& screenName = "Karvelind") {
    std::promise<bool> outcome;
    // The context is a temporary that the test releases as soon as followUser() returns, so the
    // outcome has to arrive without the caller holding on to it.
    client->createContext(authorizer)->followUser(screenName, [&](bool ok) { outcome.set_value(ok); });
    auto future = outcome.get_future();
    // EXPECT and not ASSERT, as the latter returns without a value and cannot be used in a
    // function that returns bool.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.get();
  }

  // Each call gives a new authorizer from the same client, so what a second one knows of an
  // earlier sign-in must come through the credential store.
  std::shared_ptr<TwitterAuthorizer> authorizer() {
    return client->createAuthorizer({TwitterApi::kKey, TwitterApi::kSecret}, true, "http://127.0.0.1/cb");
  }

  // The page lets the player in and comes back with the verifier.
  void playerSignsIn() {
    // The expected address carries the decoded request token. The answer goes back to the callback
    // address given to the broker, with that same token and the one verifier the API accepts.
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
  authorize(first);
  ASSERT_TRUE(first->isAuthorized());
  // The ampersand in the name would split the form body if it were sent as it is. The check of the
  // body below shows that it arrives as one value, and the signature check that it was signed in
  // the same form.
  EXPECT_TRUE(follow(first, "Karvelind & co"));

  const auto seen = api.seen();
  // One request for each step: request token, access token, follow. A retry or a needless call
  // would change the count.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/oauth/request_token");
  // The API is told the callback address from the configuration, not the application address that
  // was given to the broker.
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
    // The broad word also covers the two token secrets, req-secret and acc-secret, which the API
    // hands out during the sign-in.
    EXPECT_EQ(s.authorization.find("secret"), std::string::npos);
  }

  // A new authorizer takes up the saved token: no page, straight to the follow.
  broker->setHandler(nullptr);
  auto second = authorizer();
  authorize(second);
  ASSERT_TRUE(second->isAuthorized());
  EXPECT_TRUE(follow(second));
  // Still the one page from the first sign-in; with the handler gone, a second page could not have
  // succeeded.
  EXPECT_EQ(broker->requestUris().size(), 1u);
}

TEST_F(TwitterClientTest, AKeyringThatRefusesTheTokenDoesNotUndoTheSignIn) {
  // This test needs a client of its own, because the fixture's client keeps tokens in a memory
  // store that cannot be made to refuse.
  auto secrets = std::make_shared<FakeSecretStore>();
  auto failingClient = makeOAuthTwitterClient(makeCurlHttpClient(std::chrono::seconds(10)), broker,
                                              makeSecretCredentialStore(secrets), api.url());
  playerSignsIn();
  auto a = failingClient->createAuthorizer({TwitterApi::kKey, TwitterApi::kSecret}, true, "http://127.0.0.1/cb");
  // Readable before the sign-in, refusing when the token is to be kept.
  broker->setHandler([&](const std::string&, const std::string& callbackUri) {
    // Switched on while the page is open, so that the earlier look for a saved token succeeds and
    // the later attempt to keep the new one fails.
    secrets->setFailing(true);
    return WebAuthenticationResult{WebAuthenticationStatus::Success, callbackUri + "?oauth_token=req-token&oauth_verifier=verifier-1", 0};
  });
  // Would raise if the refused save counted as a failed sign-in. The token then serves this
  // authorizer alone, as nothing was stored.
  authorize(a);
  EXPECT_TRUE(a->isAuthorized());
  secrets->setFailing(false);
  EXPECT_TRUE(secrets->secrets().empty());
}

TEST_F(TwitterClientTest, RefusedFollowAndUnreachableApiAreFailedOutcomes) {
  // With a token already in the store, authorizing needs no page, and no handler has been set on
  // the broker.
  store->save(TwitterApi::kKey, {"acc-token", "acc-secret"});
  auto saved = authorizer();
  authorize(saved);
  ASSERT_TRUE(saved->isAuthorized());
  // The request is still signed correctly, so the refusal comes from this status alone and has to
  // reach the caller as false, not as an error.
  api.followStatus = 403;
  EXPECT_FALSE(follow(saved));

  // A token the API does not know fails its signature check: refused too.
  store->save(TwitterApi::kKey, {"acc-token", "wrong-secret"});
  auto wrong = authorizer();
  authorize(wrong);
  // The API would now accept a follow again, so what fails the next one is the signature made with
  // the other secret.
  api.followStatus = 200;
  EXPECT_FALSE(follow(wrong));

  // Nothing listens on this port, yet authorizing must succeed: a saved token is taken without
  // asking the API. Only the follow meets the refused connection, and it ends as false.
  auto closed = makeOAuthTwitterClient(makeCurlHttpClient(std::chrono::seconds(10)), broker, store,
                                       "http://127.0.0.1:" + std::to_string(tessera_test::closedLoopbackPort()));
  auto offline = closed->createAuthorizer({TwitterApi::kKey, TwitterApi::kSecret}, true, "http://127.0.0.1/cb");
  authorize(offline);
  // Written out because follow() goes through the fixture's client, and this context must come
  // from the one with the closed port.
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
  // A player who cancels or denies has made a choice, so the sign-in ends without an error and
  // without authorization. A page that fails, or an answer that names a token other than the one
  // requested, is an error.
  const Case cases[] = {
      {"cancelled", {WebAuthenticationStatus::UserCancel, "", 0}, false},
      {"denied", {WebAuthenticationStatus::Success, "tessera-app://test/?denied=req-token", 0}, false},
      {"page failed", {WebAuthenticationStatus::ErrorHttp, "", 500}, true},
      {"another token", {WebAuthenticationStatus::Success, "tessera-app://test/?oauth_token=x&oauth_verifier=verifier-1", 0}, true},
  };
  for (const auto& c : cases) {
    broker->setHandler([&](const std::string&, const std::string&) { return c.page; });
    auto a = authorizer();
    if (c.throws) EXPECT_THROW(authorize(a), Error) << c.name;
    else EXPECT_NO_THROW(authorize(a)) << c.name;
    EXPECT_FALSE(a->isAuthorized()) << c.name;
    EXPECT_FALSE(store->load(TwitterApi::kKey)) << c.name;
    // Without authorization the attempt raises in the caller; it is not reported as false through
    // the callback.
    EXPECT_THROW(client->createContext(a)->followUser("Karvelind", [](bool) {}), Error) << c.name;
  }

  // No sign-in window can be shown: nothing is sent at all.
  const size_t sentBefore = api.seen().size();
  broker->setUnavailable("no display");
  EXPECT_THROW(authorize(authorizer()), Error);
  // An unchanged count shows that the missing window was noticed before a request token was asked
  // for.
  EXPECT_EQ(api.seen().size(), sentBefore);
  broker->setUnavailable(std::nullopt);
  // A refused request token.
  api.requestTokenStatus = 500;
  // The page would let the player in, so the failure below can only come from the refused request
  // token.
  playerSignsIn();
  EXPECT_THROW(authorize(authorizer()), Error);
  EXPECT_FALSE(store->load(TwitterApi::kKey));
}

TEST_F(TwitterClientTest, UnusableCredentialsOrApiUrlAreRefusedAtCreation) {
  EXPECT_THROW(client->createAuthorizer({"", TwitterApi::kSecret}, true, "cb"), Error);
  EXPECT_THROW(client->createAuthorizer({TwitterApi::kKey, ""}, true, "cb"), Error);
  for (const char* url : {"", "ftp://127.0.0.1", "http://127.0.0.1/", "http://127.0.0.1?x"}) {
    auto bad = makeOAuthTwitterClient(makeCurlHttpClient(), broker, store, url);
    EXPECT_THROW(bad->createAuthorizer({TwitterApi::kKey, TwitterApi::kSecret}, true, "cb"), Error) << url;
  }
  EXPECT_THROW(client->createContext(FakeTwitterClient().createAuthorizer({"k", "s"}, true, "cb")), Error);
  // The callback (a deployment setting) follows the URL rule, and the refusal names the setting.
  for (const std::string& callback : {std::string("http://127.0.0.1/cb\0x", 21), std::string("http://127.0.0.1\\@x/cb"),
                                      std::string("http://u:p@127.0.0.1/cb"), std::string("cb")}) {
    // Refused are an address with a NUL inside (19 characters, the NUL and the x give the length
    // of 21), one with a backslash before an @, one with a user name and password, and one that is
    // no URL. Without the explicit length the first would end at the NUL and be an ordinary
    // address.
    try {
      client->createAuthorizer({TwitterApi::kKey, TwitterApi::kSecret}, true, callback);
      ADD_FAILURE() << "accepted " << callback;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("twitter_oauth_callback"), std::string::npos) << e.what();
    }
  }
  // The counterpart to the loop: with the same credentials a well-formed address is accepted, so
  // the refusals above depend on the callback.
  EXPECT_NO_THROW(client->createAuthorizer({TwitterApi::kKey, TwitterApi::kSecret}, true, "https://maker.example/cb"));
}

// ---- Keyring ----

TEST(Keyring, WithoutLibsecretOrASecretServiceSecretsAreKeptForTheProcessOnlyAndSaySo) {
  // No session bus anywhere: the real store must fall back, not hang or fail.
  const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  // The value is copied because a pointer from getenv() may become invalid once the environment is
  // changed. An unset variable is remembered as an empty text.
  const std::string savedBus = bus ? bus : "";
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  const std::string savedRuntime = runtime ? runtime : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Clearing the address is not enough, as a session bus is also looked for in the user's runtime
  // folder. Pointing that elsewhere keeps the test off the keyring of whoever runs it.
  setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);

  const struct {
    const char* name;
    std::string library;
    const char* logged;
  } cases[] = {
      {"no session bus", "libsecret-1.so.0", "no session bus"},
      // As on a machine without libsecret: the soname is not found, nor anything loaded for it.
      {"libsecret not installed", "libsecret-absent-for-tests.so.0", "libsecret-absent-for-tests.so.0 cannot be loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<MemoryLog>();
    auto keyring = makeUserKeyring("example.game", log, c.library);
    // The first operation already finds no keyring; it answers that there is no such secret and
    // does not raise.
    EXPECT_FALSE(keyring->load("twitter:k"));
    EXPECT_FALSE(keyring->persistent());
    keyring->save("twitter:k", "label", "the-secret");
    EXPECT_EQ(keyring->load("twitter:k"), std::optional<std::string>("the-secret"));
    // Removal has to work on the process store too. The secret is saved again afterwards so that
    // the separate store below has something it could wrongly find.
    keyring->remove("twitter:k");
    EXPECT_FALSE(keyring->load("twitter:k"));
    keyring->save("twitter:k", "label", "the-secret");
    keyring->remove("absent");
    const auto lines = log->lines();
    // Seven operations ran on this keyring, but the fallback is announced once and not with every
    // call.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("for this process only"), std::string::npos) << lines[0];
    // The line may say where secrets are kept, never what they are.
    EXPECT_EQ(lines[0].find("the-secret"), std::string::npos);

    // Another store of the process does not see them either: nothing left the first one.
    EXPECT_FALSE(makeUserKeyring("example.game", log, c.library)->load("twitter:k"));
  }

  // The variable was cleared above, so if it had no value before there is nothing to put back.
  if (!savedBus.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1);
  if (savedRuntime.empty()) unsetenv("XDG_RUNTIME_DIR");
  else setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
}

// A session bus of our own on which no Secret Service runs: the loaded libsecret is called, its
// error is understood as "no keyring here", and the process store takes over.
TEST(Keyring, ABusWithoutASecretServiceFallsBackToTheProcessStore) {
  // The daemon prints its address and its process id on a line each, which the two fgets calls
  // read in that order. With --fork it goes on in the background while the command itself ends.
  FILE* daemon = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
  char address[512] = {}, pid[32] = {};
  // Without the program there is no output, so the first read fails and the test is skipped, not
  // failed.
  if (!daemon || !fgets(address, sizeof address, daemon) || !fgets(pid, sizeof pid, daemon)) {
    if (daemon) pclose(daemon);
    GTEST_SKIP() << "no dbus-daemon";
  }
  pclose(daemon);
  // fgets keeps the line break, which is not part of the address. strcspn gives its position, or
  // the length of the text if there is none, so the write stays within the buffer either way.
  address[strcspn(address, "\n")] = '\0';
  const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string savedBus = bus ? bus : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);

  auto log = std::make_shared<MemoryLog>();
  auto keyring = makeUserKeyring("example.game", log);
  EXPECT_FALSE(keyring->load("twitter:k"));
  keyring->save("twitter:k", "label", "the-secret");
  EXPECT_EQ(keyring->load("twitter:k"), std::optional<std::string>("the-secret"));
  // Asked after the operations above, by which time the store has found that this bus offers no
  // keyring.
  EXPECT_FALSE(keyring->persistent());
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no Secret Service answers"), std::string::npos) << lines[0];

  // The daemon has detached itself and would outlive the test, so it is ended through the process
  // id it printed; atoi stops at the line break behind the number.
  kill(static_cast<pid_t>(std::atoi(pid)), SIGTERM);
  if (savedBus.empty()) unsetenv("DBUS_SESSION_BUS_ADDRESS");
  else setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1);
}

TEST(Keyring, TwitterTokensRoundTripThroughTheStoreUnderTheirConsumerKey) {
  auto secrets = std::make_shared<FakeSecretStore>();
  auto store = makeSecretCredentialStore(secrets);
  EXPECT_FALSE(store->load("key"));
  // Ampersand, equals sign, space and plus all have a meaning in form encoding. A store that
  // joined the two texts without escaping them would read back something else.
  store->save("key", {"tok&en=1", "sec ret+2"});
  const auto back = store->load("key");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->token, "tok&en=1");
  EXPECT_EQ(back->tokenSecret, "sec ret+2");
  // The prefix keeps these entries apart from other secrets in the same keyring, such as those
  // under "facebook:".
  EXPECT_EQ(secrets->secrets().count("twitter:key"), 1u);
  EXPECT_FALSE(store->load("other"));
  // A kept value that is not a whole token is no authorization.
  secrets->save("twitter:half", "l", "oauth_token=only");
  // The entry has a token but no token secret, and without that no request could be signed.
  EXPECT_FALSE(store->load("half"));
}

// ---- Facebook session ----

// The Facebook dialog's answers are played by the fake broker; the Graph API is a loopback server.
class GraphSessionTest : public ::testing::Test {
 protected:
  static constexpr const char* kRedirect = "https://maker.example/fb/done";

  // The Graph API is played by one handler that accepts a single token. The session itself is made
  // in the body, when the server has its port and the broker and secret store exist.
  GraphSessionTest()
      : graph_([this](httplib::Server& s) {
          s.Get("/me", [this](const httplib::Request& q, httplib::Response& a) {
            // Counted before the token is checked, so refused calls are included; the test of an
            // expired token relies on that.
            ++graphCalls;
            lastAuthorization = q.get_header_value("Authorization");
            // The token is expected in the header, and the id must be the one field asked for.
            // Anything else gets 401 whatever graphStatus says.
            const bool ok = q.get_header_value("Authorization") == "Bearer " + acceptedToken && q.get_param_value("fields") == "id";
            a.status = ok ? graphStatus.load() : 401;
            a.set_content(ok ? graphBody : "{}", "application/json");
          });
        }) {
    session = makeGraphFacebookSession({.http = makeCurlHttpClient(std::chrono::seconds(10)),
                                        .broker = broker,
                                        .secrets = secrets,
                                        .dialogUrl = "https://dialog.example/dialog/oauth",
                                        .graphUrl = graph_.url(""),
                                        .redirectUri = kRedirect});
    session->setFBAppId("123456789012345");
  }

  // The dialog returns to the redirect address with `answer` after it (the state filled in).
  void dialogAnswers(std::string answer, WebAuthenticationStatus status = WebAuthenticationStatus::Success) {
    // Both arguments are captured by value because the handler runs during a later log-in, when
    // this call has long returned.
    broker->setHandler([answer, status](const std::string& requestUri, const std::string& callbackUri) {
      EXPECT_EQ(callbackUri, kRedirect);
      const auto query = parseFormEncoded(std::string_view(requestUri).substr(requestUri.find('?') + 1));
      std::string state;
      for (const auto& [k, v] : query)
        if (k == "state") state = v;
      std::string url = callbackUri + answer;
      // The state is chosen by the session, so an answer can only echo it. The capitals stand in
      // for it: "#state=STATE" becomes "#state=" with the value from the request, while an answer
      // that spells out its own state is left alone.
      if (const size_t at = url.find("STATE"); at != std::string::npos) url.replace(at, 5, state);
      return WebAuthenticationResult{status, url, status == WebAuthenticationStatus::ErrorHttp ? 500u : 0u};
    });
  }

  // One log-in to its end: whether it succeeded, raising its error.
  bool logIn() {
    std::promise<std::pair<std::exception_ptr, bool>> ended;
    session->logInAsync({}, [&](std::exception_ptr error, bool ok) { ended.set_value({error, ok}); });
    auto future = ended.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto [error, ok] = future.get();
    // The error is looked at first. Without one, false means a log-in that ended without success,
    // as when the player cancels.
    if (error) std::rethrow_exception(error);
    return ok;
  }

  void logOut() {
    std::promise<std::exception_ptr> ended;
    session->logOutAsync([&](std::exception_ptr error) { ended.set_value(error); });
    // Raises the error in the test itself, which is how a refused log-out becomes visible to
    // EXPECT_THROW.
    if (auto error = ended.get_future().get()) std::rethrow_exception(error);
  }

  // The values the handler uses are declared before graph_, so they exist before the server starts
  // and outlive it.
  std::string acceptedToken = "fb-token";
  std::string graphBody = R"({"id":"10001"})";
  std::atomic<int> graphStatus{200};
  std::atomic<int> graphCalls{0};
  std::string lastAuthorization;
  tessera_test::LoopbackServer graph_;
  std::shared_ptr<FakeWebAuthenticationBroker> broker = std::make_shared<FakeWebAuthenticationBroker>();
  std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
  std::shared_ptr<FacebookSession> session;
};

TEST_F(GraphSessionTest, DialogTokenGivesTheGraphIdAndIsKeptForTheNextLogIn) {
  // The token arrives in the fragment, behind the #, and not in the query.
  dialogAnswers("#access_token=fb-token&token_type=bearer&expires_in=5183944&state=STATE");
  EXPECT_FALSE(session->loggedIn());
  ASSERT_TRUE(logIn());
  EXPECT_TRUE(session->loggedIn());
  EXPECT_EQ(session->userId(), "10001");
  EXPECT_EQ(lastAuthorization, "Bearer fb-token");
  // Kept under the application id, so sessions for other applications do not find it.
  EXPECT_EQ(secrets->secrets().at("facebook:123456789012345"), "fb-token");

  // The dialog the player saw: the installed-application flow, no scope for no permissions.
  const auto uris = broker->requestUris();
  ASSERT_EQ(uris.size(), 1u);
  // rfind() with position 0 matches only at the very start. The compared text stops at "state=",
  // because the value behind it belongs to this one request.
  EXPECT_EQ(uris[0].rfind("https://dialog.example/dialog/oauth?client_id=123456789012345&redirect_uri=https%3A%2F%2Fmaker.example%2Ffb%2Fdone&response_type=token&state=", 0), 0u)
      << uris[0];
  EXPECT_EQ(uris[0].find("scope"), std::string::npos);

  // A kept token the Graph API still takes: no window.
  broker->setHandler(nullptr);
  // No handler is set any more, so this log-in can only succeed with the kept token.
  ASSERT_TRUE(logIn());
  EXPECT_EQ(broker->requestUris().size(), 1u);

  // Log-out forgets it here and in the keyring.
  logOut();
  EXPECT_FALSE(session->loggedIn());
  // Log-out clears the id along with the token, so nothing of the last player is left in the
  // session.
  EXPECT_EQ(session->userId(), "");
  EXPECT_TRUE(secrets->secrets().empty());
}

// An id that is not UTF-8 (a stray byte, a surrogate's three-byte form) is read as U+FFFD rather
// than failing the log-in.
TEST_F(GraphSessionTest, AnIdThatIsNotUtf8ReadsAsReplacementCharacters) {
  dialogAnswers("#access_token=fb-token&token_type=bearer&expires_in=5183944&state=STATE");
  // The literals are split because a hex escape swallows all hex digits that follow it: without
  // the break, \xBD and the 01 behind it would be read as one escape.
  graphBody = "{\"id\":\"10\xED\xA0\xBD" "01\xFF\"}";
  ASSERT_TRUE(logIn());
  // The three bytes of the surrogate become a single replacement character and the stray byte
  // another, with the digits around them unchanged.
  EXPECT_EQ(session->userId(), "10\xEF\xBF\xBD" "01\xEF\xBF\xBD");
}

TEST_F(GraphSessionTest, AKeptTokenTheGraphRefusesIsDroppedAndTheDialogShown) {
  // Stored as if by an earlier run; the Graph server accepts fb-token alone, so it answers this
  // one with 401.
  secrets->save("facebook:123456789012345", "l", "expired-token");
  dialogAnswers("#access_token=fb-token&state=STATE");
  ASSERT_TRUE(logIn());
  EXPECT_EQ(broker->requestUris().size(), 1u);
  // One call for the kept token that is refused and one for the token from the dialog, which then
  // replaces it in the keyring.
  EXPECT_EQ(graphCalls, 2);
  EXPECT_EQ(secrets->secrets().at("facebook:123456789012345"), "fb-token");
}

TEST_F(GraphSessionTest, RefusedCancelledOrForeignAnswersDoNotLogIn) {
  struct Case {
    const char* name;
    std::string answer;
    WebAuthenticationStatus status;
    bool throws;
  };
  // What the player decides, or an answer that simply has no token, gives false. A failed page, a
  // state that is not this log-in's, and a token that could not stand in a header are errors.
  const Case cases[] = {
      {"cancelled", "", WebAuthenticationStatus::UserCancel, false},
      {"denied", "?error=access_denied&error_reason=user_denied#_=_", WebAuthenticationStatus::Success, false},
      {"no token", "#state=STATE", WebAuthenticationStatus::Success, false},
      {"page failed", "", WebAuthenticationStatus::ErrorHttp, true},
      {"another sign-in's answer", "#access_token=fb-token&state=forged", WebAuthenticationStatus::Success, true},
      // The token becomes a header: a line break in it must not make one of its own.
      {"a token with a line break", "#access_token=fb-token%0D%0AX-Injected:%201&state=STATE",
       WebAuthenticationStatus::Success, true},
      {"a token with a NUL", "#access_token=fb-token%00x&state=STATE", WebAuthenticationStatus::Success, true},
  };
  // The same session goes through all cases, so each also shows that the one before left nothing
  // behind.
  for (const auto& c : cases) {
    dialogAnswers(c.answer, c.status);
    if (c.throws) EXPECT_THROW(logIn(), Error) << c.name;
    else EXPECT_FALSE(logIn()) << c.name;
    EXPECT_FALSE(session->loggedIn()) << c.name;
    EXPECT_EQ(session->userId(), "") << c.name;
    EXPECT_TRUE(secrets->secrets().empty()) << c.name;
  }
  // No token was sent anywhere: the answers are judged before the Graph API is asked.
  EXPECT_EQ(graphCalls, 0);
}

TEST_F(GraphSessionTest, GraphFailuresAndMissingSettingsAreErrors) {
  dialogAnswers("#access_token=fb-token&state=STATE");
  graphStatus = 500;
  EXPECT_THROW(logIn(), Error);
  graphStatus = 200;
  // A successful status is not enough; without an id the log-in has no user to name and ends as an
  // error.
  graphBody = R"({"name":"no id"})";
  EXPECT_THROW(logIn(), Error);
  EXPECT_FALSE(session->loggedIn());
  // The token had been received both times, so this shows that it is kept only once the Graph API
  // has given an id for it.
  EXPECT_TRUE(secrets->secrets().empty());

  // Nothing is shown without an application id, or when no window can be.
  const size_t shown = broker->requestUris().size();
  session->setFBAppId("");
  EXPECT_THROW(logIn(), Error);
  // The id is put back so that the next failure can only come from the window that cannot be
  // shown.
  session->setFBAppId("123456789012345");
  broker->setUnavailable("no display");
  EXPECT_THROW(logIn(), Error);
  EXPECT_EQ(broker->requestUris().size(), shown);
}

TEST_F(GraphSessionTest, AKeyringThatCannotForgetKeepsThePlayerLoggedIn) {
  dialogAnswers("#access_token=fb-token&state=STATE");
  ASSERT_TRUE(logIn());
  // Switched on after the log-in, so the token is already in the keyring and it is the removal
  // that fails.
  secrets->setFailing(true);
  EXPECT_THROW(logOut(), Error);
  // Were the session to forget the player here, it would show a log-out while the kept token could
  // sign the same player in at the next log-in.
  EXPECT_TRUE(session->loggedIn());
  EXPECT_EQ(session->userId(), "10001");
}

}  // namespace
}  // namespace platform
