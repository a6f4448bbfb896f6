// The web authentication broker with the real sign-in window (tessera-webauth) under a virtual
// display, against pages on 127.0.0.1. Without the helper or a display the window cases skip; the
// cases that need neither run always.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "platform/errors.h"
#include "platform/social.h"
#include "platform/testing/memory_log.h"
#include "support/loopback_server.h"

namespace platform {
namespace {

#ifdef TESSERA_WEBAUTH_HELPER
constexpr const char* kHelper = TESSERA_WEBAUTH_HELPER;
#else
constexpr const char* kHelper = "";
#endif

struct Outcome {
  std::exception_ptr error;
  WebAuthenticationResult result;
};

class BrokerTest : public ::testing::Test {
 protected:
  BrokerTest()
      : pages_([this](httplib::Server& s) {
          auto script = [](const std::string& body) {
            return "<html><body>page<script>" + body + "</script></body></html>";
          };
          s.Get("/script", [this, script](const httplib::Request&, httplib::Response& a) {
            a.set_content(script("location.href='" + callback() + "?code=1&x=%20y#access_token=t&state=s';"), "text/html");
          });
          s.Get("/redirect", [this](const httplib::Request&, httplib::Response& a) {
            a.set_redirect(callback() + "?oauth_token=r&oauth_verifier=v");
          });
          s.Get("/file-then-callback", [this, script](const httplib::Request&, httplib::Response& a) {
            a.set_content(script("location.href='file:///etc/hostname';"
                                 "setTimeout(function(){location.href='" + callback() + "?after=file';},500);"),
                          "text/html");
          });
          s.Get("/close", [script](const httplib::Request&, httplib::Response& a) {
            a.set_content(script("setTimeout(function(){window.close();},50);"), "text/html");
          });
          s.Get("/error", [](const httplib::Request&, httplib::Response& a) {
            a.status = 503;
            a.set_content("down", "text/plain");
          });
          s.Get("/stay", [](const httplib::Request&, httplib::Response& a) { a.set_content("nothing happens", "text/plain"); });
          s.Get("/cb", [this](const httplib::Request&, httplib::Response& a) {
            ++callbackLoads_;
            a.set_content("the callback was loaded", "text/plain");
          });
        }) {}

  std::string callback() const { return pages_.url("/cb"); }
  std::string page(const std::string& path) const { return pages_.url(path); }

  bool windowsCanShow() const {
    const char* display = getenv("DISPLAY");
    return *kHelper && display && *display;
  }

  std::shared_ptr<WebAuthenticationBroker> broker(std::chrono::milliseconds limit = std::chrono::seconds(30),
                                                  std::string helper = kHelper) {
    return makeHelperWebAuthenticationBroker({.helperPath = std::move(helper), .timeLimit = limit, .callbackUri = "cb", .log = {}});
  }

  // One sign-in to its end (bounded: the broker's own limit ends it first).
  static Outcome run(WebAuthenticationBroker& broker, const std::string& start, const std::string& callback) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    broker.authenticateAsync(start, callback, [promise](std::exception_ptr error, WebAuthenticationResult result) {
      promise->set_value({error, std::move(result)});
    });
    auto future = promise->get_future();
    if (future.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
      ADD_FAILURE() << "the broker never completed";
      return {std::make_exception_ptr(std::runtime_error("hang")), {}};
    }
    return future.get();
  }

  static std::string messageOf(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  tessera_test::LoopbackServer pages_;
  std::atomic<int> callbackLoads_{0};
};

TEST_F(BrokerTest, TheWindowEndsAtTheCallbackWithoutLoadingIt) {
  if (!windowsCanShow()) GTEST_SKIP() << "no sign-in window helper or no display";
  struct Case {
    const char* path;
    std::string answer;
  };
  const Case cases[] = {
      {"/script", callback() + "?code=1&x=%20y#access_token=t&state=s"},
      {"/redirect", callback() + "?oauth_token=r&oauth_verifier=v"},
      // A navigation to a file is refused; the page stays and goes on to the callback.
      {"/file-then-callback", callback() + "?after=file"},
  };
  auto b = broker();
  for (const auto& c : cases) {
    const auto outcome = run(*b, page(c.path), callback());
    ASSERT_FALSE(outcome.error) << c.path << ": " << messageOf(outcome.error);
    EXPECT_EQ(outcome.result.status, WebAuthenticationStatus::Success) << c.path;
    EXPECT_EQ(outcome.result.responseData, c.answer) << c.path;
  }
  EXPECT_EQ(callbackLoads_, 0);
}

TEST_F(BrokerTest, ClosedWindowIsACancelAndAnErrorPageAnHttpError) {
  if (!windowsCanShow()) GTEST_SKIP() << "no sign-in window helper or no display";
  auto b = broker();
  const auto closed = run(*b, page("/close"), callback());
  ASSERT_FALSE(closed.error) << messageOf(closed.error);
  EXPECT_EQ(closed.result.status, WebAuthenticationStatus::UserCancel);

  const auto failed = run(*b, page("/error"), callback());
  ASSERT_FALSE(failed.error) << messageOf(failed.error);
  EXPECT_EQ(failed.result.status, WebAuthenticationStatus::ErrorHttp);
  EXPECT_EQ(failed.result.responseErrorDetail, 503u);
}

TEST_F(BrokerTest, UnreachablePageTimeLimitAndUnopenableDisplayAreErrors) {
  if (!windowsCanShow()) GTEST_SKIP() << "no sign-in window helper or no display";
  const auto unreachable =
      run(*broker(), "http://127.0.0.1:" + std::to_string(tessera_test::closedLoopbackPort()) + "/", callback());
  ASSERT_TRUE(unreachable.error);
  EXPECT_NE(messageOf(unreachable.error).find("did not load"), std::string::npos) << messageOf(unreachable.error);

  const auto late = run(*broker(std::chrono::seconds(3)), page("/stay"), callback());
  ASSERT_TRUE(late.error);
  EXPECT_NE(messageOf(late.error).find("time limit"), std::string::npos) << messageOf(late.error);

  const std::string display = getenv("DISPLAY");
  setenv("DISPLAY", ":31999", 1);  // no X server there: the helper says so at once
  const auto noDisplay = run(*broker(), page("/script"), callback());
  setenv("DISPLAY", display.c_str(), 1);
  ASSERT_TRUE(noDisplay.error);
  EXPECT_NE(messageOf(noDisplay.error).find("no display"), std::string::npos) << messageOf(noDisplay.error);
}

TEST_F(BrokerTest, DestroyingTheBrokerEndsAnOpenWindow) {
  if (!windowsCanShow()) GTEST_SKIP() << "no sign-in window helper or no display";
  auto promise = std::make_shared<std::promise<std::exception_ptr>>();
  {
    auto b = broker();
    b->authenticateAsync(page("/stay"), callback(),
                         [promise](std::exception_ptr error, WebAuthenticationResult) { promise->set_value(error); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  auto future = promise->get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

TEST_F(BrokerTest, TheHelperIsFoundBesideTheBinary) {
  if (!*kHelper) GTEST_SKIP() << "the helper is not built";
  // This test binary and the helper share the build tree's bin/ folder.
  EXPECT_EQ(findWebAuthHelper(), std::filesystem::canonical(kHelper).string());
}

// A packager learns from the log which helper a sign-in uses, or where none was found.
TEST_F(BrokerTest, TheLogSaysOnceWhichHelperIsUsedOrWhyNone) {
  struct Case {
    const char* helper;
    const char* logged;
  };
  const Case cases[] = {
      {"/bin/true", "sign-in window: helper /bin/true"},
      {"/nonexistent/tessera-webauth",
       "sign-in window: no helper: the deployment setting web_auth_helper (/nonexistent/tessera-webauth) is not an "
       "absolute path of an executable file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helper);
    auto log = std::make_shared<MemoryLog>();
    auto b = makeHelperWebAuthenticationBroker({.helperPath = c.helper, .timeLimit = std::chrono::seconds(30),
                                                .callbackUri = "cb", .log = log});
    b->whyUnavailable();
    b->whyUnavailable();
    EXPECT_EQ(log->lines(), std::vector<std::string>{c.logged});
  }
}

// These need no window: they fail before one would be shown.
TEST_F(BrokerTest, WhatCannotBeShownFailsAtOnce) {
  char plain[] = "/tmp/tessera-not-a-helper-XXXXXX";  // a file without execute permission
  const int fd = mkstemp(plain);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const char* helper : {"/nonexistent/tessera-webauth", "true", static_cast<const char*>(plain)}) {
    auto missing = broker(std::chrono::seconds(30), helper);
    ASSERT_TRUE(missing->whyUnavailable()) << helper;
    EXPECT_TRUE(run(*missing, page("/script"), callback()).error) << helper;
  }
  unlink(plain);

  for (const char* start : {"ftp://127.0.0.1/", "file:///etc/passwd", "javascript:alert(1)", ""}) {
    const auto outcome = run(*broker(std::chrono::seconds(30), "/bin/true"), start, callback());
    ASSERT_TRUE(outcome.error) << start;
    EXPECT_NE(messageOf(outcome.error).find("not http or https"), std::string::npos) << start;
  }

  const char* display = getenv("DISPLAY");
  const std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  const std::string savedWayland = wayland ? wayland : "";
  unsetenv("WAYLAND_DISPLAY");
  auto b = broker(std::chrono::seconds(30), "/bin/true");
  EXPECT_EQ(b->whyUnavailable(), std::optional<std::string>("no display"));
  EXPECT_TRUE(run(*b, page("/script"), callback()).error);
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
  if (!savedWayland.empty()) setenv("WAYLAND_DISPLAY", savedWayland.c_str(), 1);
}

TEST_F(BrokerTest, AHelperThatSaysNothingUnderstoodIsAnError) {
  const bool setDisplay = !getenv("DISPLAY");
  if (setDisplay) setenv("DISPLAY", ":0", 1);  // only the library's own check is passed here
  // /bin/echo prints its arguments: a line that is no answer of ours, and never echoed back.
  const auto outcome = run(*broker(std::chrono::seconds(30), "/bin/echo"), page("/script"), callback());
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(messageOf(outcome.error).find("--start"), std::string::npos);
  // /bin/true ends without a line.
  EXPECT_TRUE(run(*broker(std::chrono::seconds(30), "/bin/true"), page("/script"), callback()).error);
  if (setDisplay) unsetenv("DISPLAY");
}

}  // namespace
}  // namespace platform
