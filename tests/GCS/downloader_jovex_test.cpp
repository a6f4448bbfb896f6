/*
 * Drives DownloaderJovex through a scripted HTTP client and test storage, and judges it by its
 * callbacks, the files in DLC and the log lines. The usual course is to script the replies, take a
 * downloader wired to reports_, start it, and wait for the final report and then for an idle pool
 * before looking at results. The connectivity flag is set through the class, not an object, so
 * tests that switch it off switch it on again.
 */
#include "GCS/downloader_jovex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "download_fixture.h"
#include "platform/errors.h"

namespace GCS::test {
namespace {

// Codes expected as the second argument of onFail; the engine's own codes, such as the 4 below,
// can arrive there too.
constexpr int32_t kUnknown = 5;
constexpr int32_t kNoInternet = 1;

class DownloaderJovexTest : public DownloadTest {
 protected:
  // The callbacks hold a bare `this`, so the fixture must outlive running downloads. Downloaders
  // made in one test share the one recorder.
  std::shared_ptr<DownloaderJovex> downloader(const std::string& path = "data/levels/pack1.bin") {
    auto d = std::make_shared<DownloaderJovex>(t_.services);
    d->setUrl("http://127.0.0.1:1/files/pack1.bin");
    d->setPath(path);
    d->setPlayer("p");
    d->setOnFail([this](int32_t, int32_t error) { reports_.failed(error, ""); });
    d->setOnProgress([this](int32_t id, uint64_t c, uint64_t total) { reports_.progress(id, c, total); });
    d->setOnFinish([this](int32_t id) { reports_.finished(std::to_string(id)); });
    return d;
  }
  // waitDone is satisfied by a final report recorded earlier, so this waits properly only for the
  // first download on reports_. The idle wait then covers steps that follow the report.
  int32_t runStart(DownloaderJovex& d) {
    const int32_t id = d.Start();
    EXPECT_TRUE(reports_.waitDone()) << "no final report";
    EXPECT_TRUE(t_.scheduler->waitIdle());
    return id;
  }

  Reports reports_;
  std::string file_ = patternBytes(50000, 3);
};

TEST_F(DownloaderJovexTest, DownloadLandsInDlcUnderItsLastComponentReplacingAnOlderFile) {
  makeDlc();
  writeFile(dlc("pack1.bin"), "an older version");
  t_.http->setHandler(servingFile(file_));
  auto d = downloader();
  // Disagrees with the 50000 bytes served, so the checks below show which figure the download goes
  // by.
  d->setFileSize(123);
  const int32_t id = runStart(*d);
  EXPECT_EQ(d->path(), platform::Text("data\\levels\\pack1.bin"));
  ASSERT_EQ(reports_.finishes(), std::vector<std::string>{std::to_string(id)});
  EXPECT_EQ(readFile(dlc("pack1.bin")), file_);
  EXPECT_FALSE(t_.storage->fileExists("DLC\\pack1.bin.tmp"));
  EXPECT_EQ(t_.storage->durabilityEvents(),
            (std::vector<std::string>{"sync DLC\\pack1.bin.tmp", "rename DLC\\pack1.bin.tmp DLC\\pack1.bin",
                                      "sync folder DLC\\"}))
      << "the bytes are on disk before the file takes its name, and the name after";
  EXPECT_EQ(d->fileSize(), 123) << "stored, without effect";
  EXPECT_EQ(t_.http->requests()[0].url, "http://127.0.0.1:1/files/pack1.bin");
  for (const auto& p : reports_.progressReports()) EXPECT_EQ(p.id, id);
}

// The download's file writes swept: the disk fills at write 1, 2, 3, ... until one download gets
// through. Each failed run reports its failure, leaves the older file as it was and keeps in the
// temporary file only bytes of the right file at the right place; a second Start then finishes
// with the whole file.
TEST_F(DownloaderJovexTest, AFullDiskAtAnyWriteIsReportedAndNeverCorruptsTheFile) {
  t_.http->setHandler(servingFile(file_));
  makeDlc();
  // The recorder is passed in because a sweep through reports_ would stop waiting after its first
  // final report.
  const auto download = [&](Reports& reports) {
    auto d = std::make_shared<DownloaderJovex>(t_.services);
    d->setUrl("http://127.0.0.1:1/files/pack1.bin");
    d->setPath("data/levels/pack1.bin");
    d->setPlayer("p");
    d->setOnFail([&reports](int32_t, int32_t error) { reports.failed(error, ""); });
    d->setOnProgress([&reports](int32_t id, uint64_t c, uint64_t total) { reports.progress(id, c, total); });
    d->setOnFinish([&reports](int32_t id) { reports.finished(std::to_string(id)); });
    d->Start();
    EXPECT_TRUE(reports.waitDone()) << "no final report";
    EXPECT_TRUE(t_.scheduler->waitIdle());
  };
  bool passed = false, sawFailure = false;
  // The cap ends the sweep if no download gets through: `passed` is then still false and the last
  // check fails.
  for (uint64_t n = 1; n <= 500 && !passed; ++n) {
    SCOPED_TRACE(n);
    // Both files are reset each round, because the second download of the round before left the
    // new content under the final name.
    writeFile(dlc("pack1.bin"), "an older version");
    std::filesystem::remove(dlc("pack1.bin.tmp"));
    Reports reports;
    t_.storage->failWritesFrom(n);
    download(reports);
    t_.storage->failWritesFrom(0);
    if (!reports.finishes().empty()) {
      passed = true;
      EXPECT_TRUE(reports.failures().empty());
      EXPECT_EQ(readFile(dlc("pack1.bin")), file_);
      continue;
    }
    sawFailure = true;
    EXPECT_EQ(reports.failures().size(), 1u) << "one failure report";
    if (!reports.failures().empty()) {
      EXPECT_EQ(reports.failures()[0].first, kUnknown);
    }
    EXPECT_EQ(readFile(dlc("pack1.bin")), "an older version") << "the older file is untouched";
    // A missing temporary file reads as "", which is a prefix of any string, so a failure before
    // anything was written passes too.
    const std::string partial = readFile(dlc("pack1.bin.tmp"));
    EXPECT_TRUE(file_.starts_with(partial)) << "the temporary file holds the file's first bytes only";

    Reports again;
    download(again);
    EXPECT_EQ(again.finishes().size(), 1u) << "a second Start finishes";
    EXPECT_EQ(readFile(dlc("pack1.bin")), file_);
  }
  // Without this check, a write limit that had no effect would let the sweep pass at n = 1 with
  // the failure branch unrun.
  EXPECT_TRUE(sawFailure) << "the countdown reaches the download's writes";
  EXPECT_TRUE(passed) << "some run downloads the whole file";
}

TEST_F(DownloaderJovexTest, IdsCountUpAcrossObjectsAndStayUniqueUnderConcurrentStarts) {
  t_.http->setHandler([](const platform::HttpRequest&) { return platform::HttpResponse{404, "", {}, "", false}; });
  auto a = downloader();
  auto b = downloader();
  const int32_t first = a->Start();
  EXPECT_EQ(b->Start(), first + 1);

  std::vector<std::shared_ptr<DownloaderJovex>> objects;
  for (int i = 0; i < 8; ++i) objects.push_back(downloader());
  std::vector<std::vector<int32_t>> ids(8);
  // A starting gate: the threads spin until all eight have arrived, so that their Start calls
  // overlap.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < 8) std::this_thread::yield();
      // Each thread appends to its own inner vector, so the lists need no lock.
      for (int n = 0; n < 50; ++n) ids[i].push_back(objects[i]->Start());
    });
  for (auto& t : threads) t.join();
  std::set<int32_t> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  // 8 threads times 50 starts give 400 ids. With first and first + 1 already taken, 400 distinct
  // values from first + 2 to first + 401 leave neither gaps nor repeats.
  EXPECT_EQ(all.size(), 400u);
  EXPECT_EQ(*all.begin(), first + 2);
  EXPECT_EQ(*all.rbegin(), first + 401);
  EXPECT_TRUE(t_.scheduler->waitIdle());
}

TEST_F(DownloaderJovexTest, StartWithoutPathFailsAsACallAndTakesNoId) {
  t_.http->setHandler([](const platform::HttpRequest&) { return platform::HttpResponse{404, "", {}, "", false}; });
  auto d = downloader();
  const int32_t before = d->Start();
  d->setPath(std::nullopt);
  EXPECT_THROW(d->Start(), platform::Error);
  d->setPath("x");
  EXPECT_EQ(d->Start(), before + 1);
  EXPECT_TRUE(t_.scheduler->waitIdle());
  // Two reports for the two accepted starts; the call that threw made none.
  EXPECT_EQ(reports_.failures().size(), 2u);
}

TEST_F(DownloaderJovexTest, EngineFailuresAreLoggedAndMappedToNoInternetWhileOffline) {
  t_.http->fail(platform::hr::WININET_E_NAME_NOT_RESOLVED_);
  t_.http->fail(platform::hr::WININET_E_NAME_NOT_RESOLVED_);
  auto d = downloader();
  runStart(*d);
  EXPECT_EQ(reports_.failures()[0].first, 4) << "online: the engine's own code";
  EXPECT_EQ(loggedWith("Unable to download file: File Size can not be 0"), 1u);

  // A fresh recorder, because reports_ already holds the online failure: waiting on it would
  // return at once and entry 0 would still be 4.
  Reports offline;
  d->setOnFail([&](int32_t, int32_t error) { offline.failed(error, ""); });
  UtilsJovex::setConnectedToInternet(false);
  d->Start();
  ASSERT_TRUE(offline.waitDone());
  UtilsJovex::setConnectedToInternet(true);
  EXPECT_EQ(offline.failures()[0].first, kNoInternet);
}

TEST_F(DownloaderJovexTest, UnusableUrlReachesOnFailBeforeStartReturns) {
  auto d = downloader();
  d->setUrl("not absolute");
  d->Start();
  // No wait comes first: the report has to be made inside Start itself.
  ASSERT_EQ(reports_.failures().size(), 1u);
  EXPECT_EQ(reports_.failures()[0].first, kUnknown);
  // Unlike an unset path, an unset URL does not throw from Start but is reported through onFail.
  d->setUrl(std::nullopt);
  d->Start();
  EXPECT_EQ(reports_.failures().size(), 2u);
}

TEST_F(DownloaderJovexTest, PathEndingInASeparatorFailsTheRenameWithUnknownEvenOffline) {
  t_.http->setHandler(servingFile(file_));
  // The last component is empty, so the temporary file is just ".tmp" and there is no file name to
  // rename it to.
  auto d = downloader("data/");
  // Goes offline once bytes are arriving, so the rename fails while offline and must still give
  // kUnknown, not kNoInternet.
  d->setOnProgress([](int32_t, uint64_t, uint64_t) { UtilsJovex::setConnectedToInternet(false); });
  runStart(*d);
  UtilsJovex::setConnectedToInternet(true);
  ASSERT_EQ(reports_.failures().size(), 1u);
  EXPECT_EQ(reports_.failures()[0].first, kUnknown);
  EXPECT_EQ(readFile(dlc(".tmp")), file_) << "the .tmp stays";
  EXPECT_EQ(loggedWith("Unable to download file: "), 1u);
}

TEST_F(DownloaderJovexTest, UnsetOrFailingOnFinishIsReportedAsUnknownAfterTheRename) {
  t_.http->setHandler(servingFile(file_));
  auto d = downloader();
  d->setOnFinish(nullptr);
  runStart(*d);
  ASSERT_EQ(reports_.failures().size(), 1u);
  EXPECT_EQ(reports_.failures()[0].first, kUnknown);
  // The finish callback comes after the rename, so a failure report here does not mean the file is
  // absent.
  EXPECT_EQ(readFile(dlc("pack1.bin")), file_);
}

TEST_F(DownloaderJovexTest, UnsetOnProgressFailsTheChunk) {
  t_.http->setHandler(servingFile(file_));
  auto d = downloader();
  d->setOnProgress(nullptr);
  runStart(*d);
  EXPECT_EQ(reports_.failures()[0].first, kUnknown);
  // Progress is reported as part of handling a chunk, so a missing callback shows up in the log as
  // a failed append.
  EXPECT_EQ(loggedWith("Unable to download file: File append failed"), 1u);
}

TEST_F(DownloaderJovexTest, ReportsWithoutOrFailingOnFailAreDroppedWithoutEndingTheProcess) {
  t_.http->setHandler([](const platform::HttpRequest&) { return platform::HttpResponse{404, "", {}, "", false}; });
  auto d = downloader();
  d->setOnFail(nullptr);
  d->Start();
  d->setOnFail([](int32_t, int32_t) { throw platform::Error(platform::ErrorKind::Failure, "host onFail failed"); });
  // An empty URL is reported on the calling thread, where the handler's exception would come
  // straight out of Start if it were not caught.
  d->setUrl("");
  EXPECT_NO_THROW(d->Start()) << "even a report made before Start returns";
  d->setUrl("http://127.0.0.1:1/files/pack1.bin");
  d->Start();
  EXPECT_TRUE(t_.scheduler->waitIdle());
  // One line for each of the three starts: logging does not depend on a report reaching the host.
  EXPECT_EQ(loggedWith("Unable to download file: "), 3u);
}

}  // namespace
}  // namespace GCS::test
