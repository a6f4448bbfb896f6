// Sign-in as a host game meets it: Facebook and Twitter activated from the dlopen'ed library, the
// real sign-in window (tessera-webauth under a virtual display) driven by our fake Twitter API and
// fake Facebook dialog and Graph API on 127.0.0.1. The library reads its deployment when it first
// initialises, so each scenario runs in a process of its own.
//
// Needs a display and the helper; without either the tests skip. ctest runs them under xvfb-run.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "tessera/host.h"
#include "host_fixture.h"
#include "support/loopback_server.h"
#include "support/oauth_check.h"
#include "tessera/mirelonjovex.h"

namespace {

using namespace MirelonJovex;
using tessera::host::Library;
using tessera::host::Ref;

// deploy() hands this pair to the library and signedWell() checks with it, so both ends must keep
// using these constants.
constexpr const char* kKey = "hostconsumerkey0123456789";
constexpr const char* kSecret = "hostconsumersecret0123456789abcdefghijklmnopqrstuv";

// Polls `done` until it holds or 60 seconds have passed (a window takes about a second).
template <class Done>
bool eventually(Done done) {
  // The steady clock keeps the limit right when the wall clock is set during a run. The condition
  // is tested before the deadline, so a result that arrives during the last sleep still counts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What a sign-in page does when the window shows it.
enum class Page { Accept, Close, Fail };

// `target` goes between single quotes in the script exactly as given, so it must hold no quote or
// backslash. Page::Fail has no page here: the request handlers answer it with status 500 before
// they would call this.
std::string pageFor(Page page, const std::string& target) {
  // The close waits 50 ms on a timer, so the page is on show first and the window goes away by
  // itself, as if the player had closed it.
  if (page == Page::Close) return "<html><body><script>setTimeout(function(){window.close();},50);</script></body></html>";
  return "<html><body>Signing in<script>location.href=" + std::string("'") + target + "';</script></body></html>";
}

// A Twitter API on 127.0.0.1 that answers only requests signed with the test credentials, and
// whose callback address is one of its own pages, so that a loaded callback would be seen.
class FakeTwitter {
 public:
  // The handlers capture `this` and work out callback() on each request, since the port is part of
  // the address and is known only once server_ exists.
  FakeTwitter()
      : server_([this](httplib::Server& s) {
          s.Post("/oauth/request_token", [this](const httplib::Request& q, httplib::Response& a) {
            // No token exists at this step, so the signature is checked with an empty token
            // secret. The callback sent must be the deployed one, or the answer is 401 and the
            // sign-in cannot go on.
            const bool ok = signedWell(q, "") && tessera_test::oauthHeader(q.get_header_value("Authorization"))["oauth_callback"] == callback();
            a.status = ok ? 200 : 401;
            a.set_content("oauth_token=req-token&oauth_token_secret=req-secret&oauth_callback_confirmed=true", "text/plain");
          });
          s.Get("/oauth/authorize", [this](const httplib::Request& q, httplib::Response& a) {
            // Counted before the page is chosen, so a sign-in that ends in status 500 still shows
            // one authorize page.
            ++authorizePages;
            if (page == Page::Fail || q.get_param_value("oauth_token") != "req-token") {
              a.status = 500;
              return;
            }
            a.set_content(pageFor(page, callback() + "?oauth_token=req-token&oauth_verifier=verifier-1"), "text/html");
          });
          s.Post("/oauth/access_token", [this](const httplib::Request& q, httplib::Response& a) {
            const auto oauth = tessera_test::oauthHeader(q.get_header_value("Authorization"));
            // From here on the signature must use the secret handed out with the request token.
            // The verifier is looked for with count() first because at() throws when the key is
            // absent.
            const bool ok = signedWell(q, "req-secret") && oauth.count("oauth_verifier") &&
                            oauth.at("oauth_verifier") == "verifier-1" && oauth.at("oauth_token") == "req-token";
            a.status = ok ? 200 : 401;
            a.set_content("oauth_token=acc-token&oauth_token_secret=acc-secret", "text/plain");
          });
          s.Post("/1.1/friendships/create.json", [this](const httplib::Request& q, httplib::Response& a) {
            // The pairs are compared as a vector, so the order matters too: screen_name first,
            // then follow, and nothing else in the body.
            const bool ok = signedWell(q, "acc-secret") &&
                            tessera_test::oauthHeader(q.get_header_value("Authorization"))["oauth_token"] == "acc-token" &&
                            tessera_test::formPairs(q.body) ==
                                std::vector<std::pair<std::string, std::string>>{{"screen_name", "MakerAccount"}, {"follow", "true"}};
            // `follows` counts requests that were signed and filled in correctly, whatever status
            // they then get. With followStatus at 403 the count still rises, while badFollows
            // rises only when the request itself was wrong.
            if (ok) ++follows;
            else ++badFollows;
            a.status = ok ? followStatus.load() : 401;
            a.set_content("{}", "application/json");
          });
          s.Get("/callback", [this](const httplib::Request&, httplib::Response& a) {
            ++callbackLoads;
            a.set_content("loaded", "text/plain");
          });
        }) {}

  std::string url() const { return server_.url(""); }
  std::string callback() const { return server_.url("/callback"); }

  // Call this before the library is first used in the process, since the addresses and credentials
  // are read from the environment then. The last argument 1 replaces values inherited from the
  // parent.
  void deploy() const {
    setenv("TESSERA_TWITTER_API_URL", url().c_str(), 1);
    setenv("TESSERA_TWITTER_OAUTH_CALLBACK", callback().c_str(), 1);
    setenv("TESSERA_TWITTER_CONSUMER_KEY", kKey, 1);
    setenv("TESSERA_TWITTER_CONSUMER_SECRET", kSecret, 1);
    setenv("TESSERA_TWITTER_SCREEN_NAME", "MakerAccount", 1);
  }

  // The scenario sets these from its own thread while the server's handlers read and count them,
  // hence the atomics.
  std::atomic<Page> page{Page::Accept};
  std::atomic<int> followStatus{200};
  std::atomic<int> authorizePages{0}, follows{0}, badFollows{0}, callbackLoads{0};

 private:
  // Missing header fields read as empty strings through operator[], so an absent field fails the
  // comparison instead of throwing. The secret may only feed the signature: finding it in the
  // header makes the request count as wrong.
  bool signedWell(const httplib::Request& q, const std::string& tokenSecret) const {
    auto oauth = tessera_test::oauthHeader(q.get_header_value("Authorization"));
    return oauth["oauth_consumer_key"] == kKey && oauth["oauth_signature_method"] == "HMAC-SHA1" &&
           !oauth["oauth_nonce"].empty() && !oauth["oauth_timestamp"].empty() &&
           q.get_header_value("Authorization").find(kSecret) == std::string::npos &&
           tessera_test::oauthSignatureValid(url() + q.path, oauth, q.body, kSecret, tokenSecret);
  }

  // Declared last so that it is destroyed first: its handlers use the counters above, which must
  // outlive it.
  tessera_test::LoopbackServer server_;
};

// The Facebook dialog and Graph API on 127.0.0.1.
class FakeFacebook {
 public:
  FakeFacebook()
      : server_([this](httplib::Server& s) {
          s.Get("/dialog/oauth", [this](const httplib::Request& q, httplib::Response& a) {
            // Counted before the checks, so a refused request shows up as well. A dialog request
            // must carry a state and no scope; the state is sent back unchanged in the redirect.
            ++dialogs;
            const bool ok = q.get_param_value("client_id") == "123456789012345" &&
                            q.get_param_value("redirect_uri") == redirect() &&
                            q.get_param_value("response_type") == "token" && !q.get_param_value("state").empty() &&
                            !q.has_param("scope");
            if (!ok || page == Page::Fail) {
              a.status = 500;
              return;
            }
            // The token travels in the fragment, after the '#'. A browser does not send that part
            // to a server, so it can only be read from the address in the window.
            a.set_content(pageFor(page, redirect() + "#access_token=fb-token&token_type=bearer&state=" +
                                            q.get_param_value("state")),
                          "text/html");
          });
          // The token counts only as a bearer header; one in the query string is refused with 401.
          // The id 10001 given here is what the login scenario expects to read back.
          s.Get("/me", [](const httplib::Request& q, httplib::Response& a) {
            const bool ok = q.get_header_value("Authorization") == "Bearer fb-token" &&
                            q.get_param_value("fields") == "id" && !q.has_param("access_token");
            a.status = ok ? 200 : 401;
            a.set_content(ok ? R"({"id":"10001"})" : R"({"error":{}})", "application/json");
          });
          s.Get("/login_success", [this](const httplib::Request&, httplib::Response& a) {
            // Stays at 0 as long as the window takes the redirect address as its answer instead of
            // loading it.
            ++redirectLoads;
            a.set_content("loaded", "text/plain");
          });
        }) {}

  std::string redirect() const { return server_.url("/login_success"); }

  // As with the Twitter fake, this has to run before the library starts in the process. The app id
  // must equal the client_id that the dialog handler compares.
  void deploy() const {
    setenv("TESSERA_FACEBOOK_APP_ID", "123456789012345", 1);
    setenv("TESSERA_FACEBOOK_DIALOG_URL", server_.url("/dialog/oauth").c_str(), 1);
    setenv("TESSERA_FACEBOOK_GRAPH_URL", server_.url("").c_str(), 1);
    setenv("TESSERA_FACEBOOK_REDIRECT_URI", redirect().c_str(), 1);
  }

  std::atomic<Page> page{Page::Accept};
  std::atomic<int> dialogs{0}, redirectLoads{0};

 private:
  tessera_test::LoopbackServer server_;
};

class HostSignInTest : public testhost::HostFolderTest {
 protected:
  // Both skips return from here before the base SetUp has run. The settings below need it first,
  // because folder_ is used for the runtime folder.
  void SetUp() override {
#ifndef TESSERA_WEBAUTH_HELPER
    GTEST_SKIP() << "the sign-in window helper is not built (no WebKitGTK)";
#else
    const char* display = getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no display (run under xvfb-run)";
    testhost::HostFolderTest::SetUp();
    setenv("TESSERA_WEB_AUTH_HELPER", TESSERA_WEBAUTH_HELPER, 1);
    // Half of the 60 seconds that eventually() waits, so a window that never finishes can run into
    // its own limit and still be seen as an event, not as a poll that gave up.
    setenv("TESSERA_WEB_AUTH_TIME_LIMIT_SECONDS", "30", 1);
    // No keyring in the child: tokens are kept for the process, for real.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Unsetting the bus address is not enough: D-Bus clients also look for a socket named bus in
    // the runtime folder. Pointing that at the test's own folder leaves none to find.
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
#endif
  }
};

using NoArgs = HRESULT (*)(IInspectable*);
using PopTask = HRESULT (*)(IInspectable*, int32_t*);

// The next event of `object` (PopTask at `slot`), waiting for one; 0 when none came.
int32_t nextEvent(IInspectable* object, int slot) {
  // -1 is what PopTask writes when nothing is queued, so it serves both as the start value and as
  // the sign to keep polling. The events tested for are 1 and 2, so the 0 of a time-out matches
  // neither.
  int32_t event = -1;
  if (!eventually([&] { return SUCCEEDED(tessera::host::slot<PopTask>(object, slot)(object, &event)) && event != -1; })) return 0;
  return event;
}

// Starts at 0, not -1, so that a call which fails and writes nothing is not taken for an empty
// queue.
int32_t popNow(IInspectable* object, int slot) {
  int32_t event = 0;
  tessera::host::slot<PopTask>(object, slot)(object, &event);
  return event;
}

TEST_F(HostSignInTest, TwitterSignsInFollowsOnceAndReusesTheAuthorization) {
  // The lambda's result becomes the exit code of the child, so each check returns a number of its
  // own and a failure names its step: 5, for example, means the counters after the first sign-in
  // were wrong.
  EXPECT_EQ(testhost::inChild([] {
              FakeTwitter api;
              api.deploy();
              // The fake is made and deployed before the library and, being declared earlier, also
              // outlives it at the end of the scope.
              Library lib;
              Ref<ITwitterClass> twitter(lib.activate<ITwitterClass>(u"MirelonJovex.Twitter"));
              // Calls go by slot number, as a host does it. Slots 0 to 2 belong to IUnknown and 3
              // to 5 to IInspectable, so the class's own first operation is slot 6.
              auto* object = reinterpret_cast<IInspectable*>(twitter.p);
              // Signed in through the window, then followed, properly signed.
              if (FAILED(tessera::host::slot<NoArgs>(object, 6)(object))) return 2;
              // Slot 6 only starts the work; its outcome is fetched through slot 7. Here 2 is
              // success and 1 failure, the reverse of the Facebook class.
              if (nextEvent(object, 7) != 2) return 3;
              if (popNow(object, 7) != -1) return 4;
              if (api.authorizePages != 1 || api.follows != 1 || api.badFollows != 0) return 5;
              // The callback page was never loaded: its address was the answer.
              if (api.callbackLoads != 0) return 6;
              // The saved authorization: no window, straight to the follow.
              tessera::host::slot<NoArgs>(object, 6)(object);
              // The count of authorize pages stays at 1 while follows goes to 2, which shows that
              // the second call went past the window.
              if (nextEvent(object, 7) != 2 || api.authorizePages != 1 || api.follows != 2) return 7;
              // The API refuses: the failure event.
              api.followStatus = 403;
              tessera::host::slot<NoArgs>(object, 6)(object);
              // The refusal must not open the window again: authorizePages is still 1 from the
              // first sign-in.
              if (nextEvent(object, 7) != 1 || api.authorizePages != 1) return 8;
              return popNow(object, 7) == -1 ? 0 : 9;
            }),
            0);
}

TEST_F(HostSignInTest, TwitterWindowClosedOrPageFailingEndsInTheFailureEvent) {
  // Each case gets its own child, because the library would keep the first deployment and the
  // first fake's port.
  for (Page page : {Page::Close, Page::Fail}) {
    EXPECT_EQ(testhost::inChild([page] {
                FakeTwitter api;
                api.page = page;
                api.deploy();
                Library lib;
                Ref<ITwitterClass> twitter(lib.activate<ITwitterClass>(u"MirelonJovex.Twitter"));
                auto* object = reinterpret_cast<IInspectable*>(twitter.p);
                tessera::host::slot<NoArgs>(object, 6)(object);
                if (nextEvent(object, 7) != 1) return 2;
                // Both cases show exactly one authorize page, as the handler counts even the one
                // it answers with 500. No follow may be tried without an authorization.
                if (api.authorizePages != 1 || api.follows != 0 || api.badFollows != 0) return 3;
                return popNow(object, 7) == -1 ? 0 : 4;
              }),
              0)
        << (page == Page::Close ? "closed" : "failed");
  }
}

TEST_F(HostSignInTest, TwitterWithADisplayThatCannotBeOpenedFailsWithoutHanging) {
  EXPECT_EQ(testhost::inChild([] {
              FakeTwitter api;
              api.deploy();
              // Set in the child after SetUp has already accepted the real display, so the test is
              // not skipped and the parent's environment stays as it was.
              setenv("DISPLAY", ":31999", 1);  // no X server there
              Library lib;
              Ref<ITwitterClass> twitter(lib.activate<ITwitterClass>(u"MirelonJovex.Twitter"));
              auto* object = reinterpret_cast<IInspectable*>(twitter.p);
              tessera::host::slot<NoArgs>(object, 6)(object);
              if (nextEvent(object, 7) != 1) return 2;
              // The window never got as far as loading a page, so the authorize handler was not
              // reached.
              return api.authorizePages == 0 && api.follows == 0 ? 0 : 3;
            }),
            0);
}

TEST_F(HostSignInTest, FacebookCancelledThenLoggedInThenLoggedOut) {
  EXPECT_EQ(testhost::inChild([] {
              FakeFacebook fb;
              fb.deploy();
              Library lib;
              Ref<IFacebookClass> facebook(lib.activate<IFacebookClass>(u"MirelonJovex.Facebook"));
              auto* object = reinterpret_cast<IInspectable*>(facebook.p);
              using Getid = HRESULT (*)(IInspectable*, HSTRING*);
              using IsLoggedIn = HRESULT (*)(IInspectable*, bool*);
              // The getter hands out a string that the caller must delete. The text is copied out
              // first, because the handle is gone after deleteString.
              auto id = [&] {
                HSTRING text = nullptr;
                tessera::host::slot<Getid>(object, 6)(object, &text);
                std::u16string value = lib.text(text);
                lib.deleteString(text);
                return value;
              };
              auto loggedIn = [&] {
                bool value = false;
                tessera::host::slot<IsLoggedIn>(object, 7)(object, &value);
                return value;
              };

              // The player closes the window: event 2, the id as it was.
              fb.page = Page::Close;
              // Slot 8 starts the login and slot 10 gives its events: 1 for a login, 2 for one
              // that was cancelled or failed. Slot 9 logs out.
              tessera::host::slot<NoArgs>(object, 8)(object);
              if (nextEvent(object, 10) != 2 || popNow(object, 10) != -1) return 2;
              if (id() != u"" || loggedIn()) return 3;

              // Logged in: event 1, the Graph id, the session logged in.
              fb.page = Page::Accept;
              tessera::host::slot<NoArgs>(object, 8)(object);
              if (nextEvent(object, 10) != 1 || popNow(object, 10) != -1) return 4;
              // Two dialogs: the cancelled one and this one. A cancelled login therefore leaves
              // nothing behind that would let the second skip the window.
              if (id() != u"10001" || !loggedIn() || fb.dialogs != 2 || fb.redirectLoads != 0) return 5;

              // Logged out: the id empty, no event.
              tessera::host::slot<NoArgs>(object, 9)(object);
              // No event marks the end of a logout, so the empty id is polled for; only then are
              // the session and the event queue checked.
              if (!eventually([&] { return id() == u""; })) return 6;
              if (loggedIn() || popNow(object, 10) != -1) return 7;
              return 0;
            }),
            0);
}

TEST_F(HostSignInTest, FacebookWithoutADisplayFailsAtOnce) {
  EXPECT_EQ(testhost::inChild([] {
              FakeFacebook fb;
              fb.deploy();
              // Both variables go, since GTK can use a Wayland display when there is no X one.
              unsetenv("DISPLAY");
              unsetenv("WAYLAND_DISPLAY");
              Library lib;
              Ref<IFacebookClass> facebook(lib.activate<IFacebookClass>(u"MirelonJovex.Facebook"));
              auto* object = reinterpret_cast<IInspectable*>(facebook.p);
              tessera::host::slot<NoArgs>(object, 8)(object);
              // The failure arrives as the same event 2 as a closed window, so the dialog count of
              // 0 is what shows that no window was opened.
              if (nextEvent(object, 10) != 2) return 2;
              return fb.dialogs == 0 ? 0 : 3;
            }),
            0);
}

}  // namespace
