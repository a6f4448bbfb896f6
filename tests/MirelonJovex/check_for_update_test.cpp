/*
 * Checks how a store page is turned into the answer whether a newer version exists, and how that
 * answer reaches the host. The first tests hand page texts directly to
 * DownloadStringCompletedEventHandler or look at the link built by Create. The server tests run
 * the whole path: serve sets the page, make builds the services and the check, and CheckVersions
 * downloads the page, compares it and calls the listener. The download runs in the background, so
 * a test has to wait for the scheduler to be idle before it reads the answers.
 */
#include "MirelonJovex/check_for_update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/errors.h"
#include "support/tracked_http.h"
#include "support/loopback_server.h"
#include "support/test_services.h"

namespace MirelonJovex {
namespace {

using platform::Text;

// Puts the version where the reader looks for it: between softwareVersion"> and </div>, on one
// line.
std::string page(const std::string& version) {
  return "<html><body>\n<div itemprop=\"softwareVersion\">" + version + "</div>\n</body></html>\n";
}

class RecordingListener : public CheckForUpdateListener {
 public:
  void OnUpdateChecked(bool updateAvailable) override {
    std::lock_guard lock(mutex_);
    answers_.push_back(updateAvailable);
    // Thrown after the answer is stored, so a test can still see that the call was made.
    if (throws_) throw std::runtime_error("the host's callback failed");
  }
  std::vector<bool> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  void setThrows() { throws_ = true; }

 private:
  // Guards the answers between the thread that reports and the test; mutable because the const
  // getter locks it too.
  mutable std::mutex mutex_;
  std::vector<bool> answers_;
  std::atomic<bool> throws_{false};
};

TEST(CheckForUpdateVersions, PageVersionAgainstTheInstalledOne) {
  struct Case {
    const char* installed;
    Text html;
    bool newer;
  };
  // Parts are compared as numbers from the left, so 1.3 beats 1.2.9.9. A page version needs two to
  // four parts, each at most 2147483647; blanks around it are ignored, blanks inside are not. It
  // ends at the first </div> and must close on its own line: in the case with 2.0 and 3.0 the
  // first marker never closes, so the second one counts. Whatever can't be read gives false.
  const Case cases[] = {
      {"1.9.9.9", page("2.0.0.0"), true},
      {"1.2.3.4", page("1.2.3.4"), false},
      {"1.2.3.4", page("1.2.3.3"), false},
      {"1.2.9.9", page("1.3"), true},
      {"1.2.0.0", page("1.1"), false},
      {"1.2.3.0", page("1.2.3"), false},
      {"1.0.0.0", page("1.0.0.10"), true},
      {"1.0.0.0", page("01.0.0.1"), true},
      {"1.0.0.0", Text("softwareVersion\">2.0.0.0</div> and more </div> on the line"), true},
      {"1.0.0.0", Text("softwareVersion\">2.0.0.0\n</div>"), false},
      {"1.0.0.0", Text("softwareVersion\">2.0\n softwareVersion\">3.0</div>"), true},
      {"1.0.0.0", Text("<div>no version here</div>"), false},
      {"1.0.0.0", Text(""), false},
      {"1.0.0.0", Text(), false},
      {"1.0.0.0", page("2"), false},
      {"1.0.0.0", page("2.0.0.0.0"), false},
      {"1.0.0.0", page("2.0.a"), false},
      {"1.0.0.0", page("2.-1"), false},
      {"1.0.0.0", page("+2.0"), false},
      {"1.0.0.0", page("2..0"), false},
      {"1.0.0.0", page("2.0."), false},
      {"1.0.0.0", page("2147483648.0"), false},
      {"1.0.0.0", page("2147483647.0"), true},
      {"1.0.0.0", page(" 2.0"), true},
      {"1.0.0.0", page(" 2.0.0.0 "), true},
      {"1.9.9.9", page("\t2.0.0.0\r"), true},
      {"2.0.0.0", page(" 2.0.0.0 "), false},
      {"1.0.0.0", page("2. 0"), false},
      {"1.0.0.0", page("   "), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.installed) + " vs " + c.html.value_or("(null)"));
    auto t = platform::test::makeTestServices({{"package_version", c.installed}});
    // No listener is needed, since the handler returns its answer directly.
    auto check = CheckForUpdate::Create(t.services, nullptr);
    EXPECT_EQ(check->DownloadStringCompletedEventHandler(c.html), c.newer);
  }
}

TEST(CheckForUpdateVersions, ALongPageOnOneLineIsReadWithoutExhaustingTheStack) {
  auto t = platform::test::makeTestServices({{"package_version", "1.0.0.0"}});
  auto check = CheckForUpdate::Create(t.services, nullptr);
  // 4 MiB without a line break. A matcher that recursed for each character would run out of stack
  // on it.
  const std::string filler(4 << 20, 'x');
  // The second </div> lies 4 MiB further on, so a search that reached for the last one would take
  // the filler into the version. The next check has a marker that is never closed.
  EXPECT_TRUE(check->DownloadStringCompletedEventHandler(filler + "softwareVersion\">1.1</div>" + filler + "</div>"));
  EXPECT_FALSE(check->DownloadStringCompletedEventHandler("softwareVersion\">" + filler));
}

TEST(CheckForUpdateVersions, AnUnreadableInstalledVersionGivesFalse) {
  auto t = platform::test::makeTestServices({{"package_version", "1.0"}});
  auto check = CheckForUpdate::Create(t.services, nullptr);
  // "1.0" is too short for an installed version. The handler answers false where GetVersion,
  // called directly, raises.
  EXPECT_FALSE(check->DownloadStringCompletedEventHandler(page("2.0.0.0")));
  EXPECT_THROW(check->GetVersion(), platform::Error);
}

TEST(CheckForUpdateLink, StorePageFromTheDeployment) {
  // The & and = of the id must be escaped as %26 and %3D, otherwise the server would see a second
  // parameter x and a shortened id.
  auto t = platform::test::makeTestServices({{"store_server_host", "store.example:8081"},
                                             {"store_app_id", "com.maker.game&x=1"}});
  EXPECT_EQ(CheckForUpdate::Create(t.services, nullptr)->UpdateCheckLink(),
            "http://store.example:8081/store/apps/details?id=com.maker.game%26x%3D1");
  // Without a store id the package name is used, and without a host the local address with port
  // 8080.
  auto defaults = platform::test::makeTestServices({{"package_name", "my.game"}});
  EXPECT_EQ(CheckForUpdate::Create(defaults.services, nullptr)->UpdateCheckLink(),
            "http://127.0.0.1:8080/store/apps/details?id=my.game");
  // A host setting may hold a host and a port. Nothing at all, a path, a user part or a blank
  // makes Create itself fail, before any request.
  for (const char* host : {"", "evil.example/path", "user@host", "a b"}) {
    SCOPED_TRACE(host);
    auto bad = platform::test::makeTestServices({{"store_server_host", host}});
    EXPECT_THROW(CheckForUpdate::Create(bad.services, nullptr), platform::Error);
  }
}

// Checks against a store page served on 127.0.0.1 by the real HTTP client.
class CheckForUpdateServerTest : public ::testing::Test {
 protected:
  struct Page {
    int status = 200;
    std::string body;
  };

  void SetUp() override {
    server_ = std::make_unique<tessera_test::LoopbackServer>([this](httplib::Server& s) {
      s.Get("/store/apps/details", [this](const httplib::Request& req, httplib::Response& res) {
        // The handler runs on a thread of the server, so the page and the recorded ids are shared
        // with the test under the lock.
        std::lock_guard lock(mutex_);
        ids_.push_back(req.get_param_value("id"));
        res.status = page_.status;
        res.set_content(page_.body, "text/html");
      });
    });
  }

  std::shared_ptr<CheckForUpdate> make(std::shared_ptr<CheckForUpdateListener> listener, int port = 0,
                                       std::string maxPage = "0") {
    // Replaces t_ on each call, so waitIdle and the log afterwards belong to the check made last.
    // Port 0 stands for the loopback server; another port leads elsewhere.
    t_ = platform::test::makeTestServices(
        {{"package_version", "1.2.3.4"},
         {"store_server_host", "127.0.0.1:" + std::to_string(port ? port : server_->port())},
         {"store_app_id", "maker.game"},
         {"store_page_max_bytes", maxPage}});
    // Swapped in before Create, so the check downloads with the real client. It is given the same
    // scheduler whose waitIdle the tests take as the end of a check.
    t_.services->http = platform::test::makeTrackedCurlHttpClient(t_.scheduler, std::chrono::seconds(20));
    return CheckForUpdate::Create(t_.services, std::move(listener));
  }

  void serve(int status, std::string body) {
    std::lock_guard lock(mutex_);
    page_ = {status, std::move(body)};
  }
  size_t requests() {
    std::lock_guard lock(mutex_);
    return ids_.size();
  }

  std::mutex mutex_;
  Page page_;
  std::vector<std::string> ids_;
  // Declared after the lock, the page and the ids, so it is destroyed before them and its handler
  // can't touch members that are gone.
  std::unique_ptr<tessera_test::LoopbackServer> server_;
  platform::test::TestServices t_;
};

TEST_F(CheckForUpdateServerTest, ReportsOnceWhatThePageShows) {
  struct Case {
    const char* what;
    std::string body;
    bool newer;
  };
  const Case cases[] = {
      {"newer", page("1.2.4.0"), true},
      {"same", page("1.2.3.4"), false},
      {"older", page("1.1"), false},
      {"no version on the page", "<html>nothing</html>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(200, c.body);
    auto listener = std::make_shared<RecordingListener>();
    auto check = make(listener);
    check->CheckVersions();
    ASSERT_TRUE(t_.scheduler->waitIdle());
    EXPECT_EQ(listener->answers(), std::vector<bool>{c.newer});
  }
  std::lock_guard lock(mutex_);
  // One request per case, each with the configured id.
  EXPECT_EQ(ids_, std::vector<std::string>(4, "maker.game"));
}

TEST_F(CheckForUpdateServerTest, AFailedDownloadCallsNothing) {
  // The body offers a newer version on purpose: with a status of 404 it must not be looked at.
  serve(404, page("9.0"));
  auto listener = std::make_shared<RecordingListener>();
  auto notFound = make(listener);
  notFound->CheckVersions();
  ASSERT_TRUE(t_.scheduler->waitIdle());
  EXPECT_EQ(requests(), 1u);

  // Nothing listens on this port, so the connection itself fails. The listener is shared by both
  // checks and must stay without an answer.
  auto refused = make(listener, tessera_test::closedLoopbackPort());
  refused->CheckVersions();
  ASSERT_TRUE(t_.scheduler->waitIdle());
  EXPECT_TRUE(listener->answers().empty());
  EXPECT_TRUE(t_.log->lines().empty()) << "nothing is logged";
}

TEST_F(CheckForUpdateServerTest, APagePastItsLimitIsAFailedDownload) {
  const std::string body = std::string(100000, ' ') + page("9.0");
  serve(200, body);
  auto listener = std::make_shared<RecordingListener>();
  // The limit is inclusive: one byte less than the body fails the download and reports nothing,
  // exactly its size lets the same page through.
  make(listener, 0, std::to_string(body.size() - 1))->CheckVersions();
  ASSERT_TRUE(t_.scheduler->waitIdle());
  EXPECT_TRUE(listener->answers().empty());
  make(listener, 0, std::to_string(body.size()))->CheckVersions();
  ASSERT_TRUE(t_.scheduler->waitIdle());
  EXPECT_EQ(listener->answers(), std::vector<bool>{true});
}

TEST_F(CheckForUpdateServerTest, AnInstanceChecksOnlyOnce) {
  serve(500, "");
  auto listener = std::make_shared<RecordingListener>();
  auto failed = make(listener);
  failed->CheckVersions();
  ASSERT_TRUE(t_.scheduler->waitIdle());
  serve(200, page("2.0"));
  // The page would now succeed, but this instance has used up its one check, so the request count
  // stays at 1.
  failed->CheckVersions();
  ASSERT_TRUE(t_.scheduler->waitIdle());
  EXPECT_EQ(requests(), 1u) << "not even after a failure";

  auto succeeded = make(listener);
  succeeded->CheckVersions();
  ASSERT_TRUE(t_.scheduler->waitIdle());
  succeeded->CheckVersions();
  ASSERT_TRUE(t_.scheduler->waitIdle());
  // One request from each instance; the repeated call on the second added neither a request nor an
  // answer.
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(listener->answers(), std::vector<bool>{true});
}

TEST_F(CheckForUpdateServerTest, ANullListenerDownloadsAndAFailingOneIsIgnored) {
  serve(200, page("2.0"));
  auto silent = make(nullptr);
  // Without a listener the page is still fetched; just the report is left out.
  silent->CheckVersions();
  ASSERT_TRUE(t_.scheduler->waitIdle());
  EXPECT_EQ(requests(), 1u);

  auto listener = std::make_shared<RecordingListener>();
  listener->setThrows();
  auto failing = make(listener);
  failing->CheckVersions();
  // The exception from the callback must not stop the scheduler or reach the test, and it isn't
  // logged either.
  ASSERT_TRUE(t_.scheduler->waitIdle());
  EXPECT_EQ(listener->answers(), std::vector<bool>{true});
  EXPECT_TRUE(t_.log->lines().empty());
}

TEST_F(CheckForUpdateServerTest, TheCheckOutlivesTheHostsReference) {
  serve(200, page("2.0"));
  auto listener = std::make_shared<RecordingListener>();
  // The returned pointer is a temporary and is gone at the end of this statement, possibly before
  // the page arrives. The running download has to keep the check alive until it has reported.
  make(listener)->CheckVersions();
  ASSERT_TRUE(t_.scheduler->waitIdle());
  EXPECT_EQ(listener->answers(), std::vector<bool>{true});
}

}  // namespace
}  // namespace MirelonJovex
