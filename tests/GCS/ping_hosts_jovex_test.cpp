// Host checks: the walk's order and end, against the scripted client and the dev server.
#include "GCS/ping_hosts_jovex.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dev_server.h"
#include "inbox.h"
#include "platform/errors.h"
#include "support/tracked_http.h"
#include "support/temp_dir.h"
#include "support/test_services.h"

namespace GCS::test {
namespace {

// results_ keeps every answer given during one test and is not cleared between checks, so counts
// passed to waitFor are totals.
class PingHostsJovexTest : public ::testing::Test {
 protected:
  // Entries are added in the order given, which is the order the tests expect them to be tried in.
  // The delegate captures the fixture, so work still running must finish before the fixture is
  // destroyed.
  std::shared_ptr<PingHostsJovex> ping(const std::vector<platform::Text>& hosts) {
    auto p = std::make_shared<PingHostsJovex>(t_.services);
    for (const auto& h : hosts) p->AddHost(h);
    p->onFinish.set([this](bool connected) { results_.push(connected); });
    return p;
  }
  // Waiting for the first answer and then for an idle pool lets a surplus answer arrive too, so
  // comparing the returned list also proves that there was just one. It suits a first check only:
  // with an answer already stored, waitFor(1) is met at once.
  std::vector<bool> check(PingHostsJovex& p) {
    p.Check();
    EXPECT_TRUE(results_.waitFor(1));
    EXPECT_TRUE(t_.scheduler->waitIdle());
    return results_.items();
  }

  platform::test::TestServices t_ = platform::test::makeTestServices();
  Inbox<bool> results_;
};

TEST_F(PingHostsJovexTest, WithoutUsableEntriesTheAnswerIsFalseBeforeCheckReturns) {
  // The empty list and the list of five unusable entries must behave alike: null, empty,
  // unparsable, relative and non-HTTP entries are all passed over without a request.
  for (const auto& hosts : std::vector<std::vector<platform::Text>>{
           {}, {std::nullopt, "", "not a url", "/relative", "ftp://127.0.0.1/"}}) {
    Inbox<bool> results;
    auto p = std::make_shared<PingHostsJovex>(t_.services);
    for (const auto& h : hosts) p->AddHost(h);
    p->onFinish.set([&](bool connected) { results.push(connected); });
    p->Check();
    // Read without waiting, which is what proves that the answer came on this thread, inside
    // Check.
    EXPECT_EQ(results.items(), std::vector<bool>{false});
  }
  EXPECT_TRUE(t_.http->requests().empty());
}

TEST_F(PingHostsJovexTest, TheFirstSuccessEndsTheWalkAndFailuresMoveOn) {
  // Scripted answers are used up in order: a cannot connect, b gets 500, c gets 204. The bad URL
  // takes none of them; if it did, c would not be the third request.
  t_.http->fail(platform::hr::WININET_E_CANNOT_CONNECT_);
  t_.http->reply(500, "");
  t_.http->reply(204, "");
  auto p = ping({"http://127.0.0.1:1/a", "bad url", "http://127.0.0.1:1/b", "http://127.0.0.1:1/c",
                 "http://127.0.0.1:1/d"});
  EXPECT_EQ(check(*p), std::vector<bool>{true});
  const auto sent = t_.http->requests();
  ASSERT_EQ(sent.size(), 3u) << "d is never contacted";
  EXPECT_EQ(sent[2].url, "http://127.0.0.1:1/c");
  for (const auto& r : sent) EXPECT_EQ(r.method, platform::HttpMethod::Head);
}

TEST_F(PingHostsJovexTest, EveryCheckWalksTheWholeListAgain) {
  // Two failures are queued for two equal entries. Were duplicates merged, the 404 would be left
  // over and would answer the second check instead of the 200.
  t_.http->reply(500, "");
  t_.http->reply(404, "");
  auto p = ping({"http://127.0.0.1:1/a", "http://127.0.0.1:1/a"});
  EXPECT_EQ(check(*p), std::vector<bool>{false}) << "duplicates stay";
  t_.http->reply(200, "");
  p->Check();
  ASSERT_TRUE(results_.waitFor(2));
  EXPECT_EQ(results_.items(), (std::vector<bool>{false, true}));
  // Two requests from the first walk plus one from the second, which stops at its first entry.
  EXPECT_EQ(t_.http->requests().size(), 3u);
}

TEST_F(PingHostsJovexTest, AFailingSuccessReportCountsAsThatEntrysFailure) {
  t_.http->reply(200, "");
  t_.http->reply(500, "");
  auto p = ping({"http://127.0.0.1:1/a", "http://127.0.0.1:1/b"});
  // This takes the place of the delegate set by ping. It records the answer before it throws, so
  // the true that led to the failure is still seen.
  p->onFinish.set([this](bool connected) {
    results_.push(connected);
    if (connected) throw platform::Error(platform::ErrorKind::Failure, "host failed");
  });
  p->Check();
  // The 200 from a reports true, the throw moves the walk on to b, and its 500 ends the list with
  // false. The answer can therefore be reported twice in one check.
  ASSERT_TRUE(results_.waitFor(2));
  ASSERT_TRUE(t_.scheduler->waitIdle());
  EXPECT_EQ(results_.items(), (std::vector<bool>{true, false}));
}

TEST_F(PingHostsJovexTest, NoDelegateAndAFailingLastReportAreHarmless) {
  t_.http->reply(200, "");
  auto quiet = std::make_shared<PingHostsJovex>(t_.services);
  quiet->AddHost("http://127.0.0.1:1/");
  quiet->Check();
  EXPECT_TRUE(t_.scheduler->waitIdle());
  auto failing = std::make_shared<PingHostsJovex>(t_.services);
  // With no entries added, the false is reported inside Check, so the exception has already
  // reached the log when the next lines read it without waiting.
  failing->onFinish.set([](bool) { throw platform::Error(platform::ErrorKind::Failure, "host failed"); });
  failing->Check();
  ASSERT_FALSE(t_.log->lines().empty());
  EXPECT_NE(t_.log->lines().back().find("finish delegate failed: host failed"), std::string::npos);
}

TEST_F(PingHostsJovexTest, OverLoopback) {
  platform::test::TempDir files;
  std::filesystem::create_directories(files.path() / "files");
  std::ofstream(files.path() / "files" / "up.txt") << "up";
  devserver::DevServer server(devserver::Options{.filesRoot = files.path() / "files"});
  server.start();
  // Starting and stopping a second server yields a port that was just free again, so a connection
  // to it is refused. The URL is taken while that server still runs.
  devserver::DevServer gone;
  gone.start();
  const std::string unreachable = gone.url("/files/up.txt");
  gone.stop();
  t_.services->http = platform::test::makeTrackedCurlHttpClient(t_.scheduler, std::chrono::seconds(20));

  auto p = ping({unreachable, server.url("/files/up.txt"), server.url("/files/other.txt")});
  EXPECT_EQ(check(*p), std::vector<bool>{true});
  auto seen = server.requests();
  // One request shows both halves: the unreachable entry did not reach this server, and other.txt
  // was not asked for after up.txt had answered.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[0].path, "/files/up.txt");

  // From here the file that answered before fails as well, so both entries fail and the walk ends
  // with false.
  server.setFileFault({.kind = devserver::FileFaultKind::ServerError});
  Inbox<bool> results;
  auto failing = std::make_shared<PingHostsJovex>(t_.services);
  failing->AddHost(server.url("/files/up.txt"));
  failing->AddHost(server.url("/files/missing.txt"));
  failing->onFinish.set([&](bool connected) { results.push(connected); });
  failing->Check();
  ASSERT_TRUE(results.waitFor(1));
  EXPECT_EQ(results.items(), std::vector<bool>{false});
  EXPECT_TRUE(t_.scheduler->waitIdle());
  // The server's record is cumulative: one request from the first walk and two from this one.
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace GCS::test
