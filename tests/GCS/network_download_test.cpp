// Downloads over real HTTP: the libcurl client against the dev server on 127.0.0.1.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <atomic>
#include <functional>

#include "GCS/downloader_jovex.h"
#include "dev_server.h"
#include "download_fixture.h"
#include "platform/crypto.h"
#include "platform/testing/network_fake.h"
#include "support/loopback_server.h"

extern char** environ;

namespace GCS::test {
namespace {

using devserver::FileFault;
using devserver::FileFaultKind;

constexpr int32_t kUnknown = 5;

class NetworkDownloadTest : public DownloadTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(files_.path() / "files");
    writeFile((files_.path() / "files" / "a.bin").string(), file_);
    devserver::Options options;
    options.filesRoot = files_.path() / "files";
    server_ = std::make_unique<devserver::DevServer>(options);
    server_->start();
    DownloadTest::SetUp();
    useCurl(std::chrono::seconds(20));
  }
  void useCurl(std::chrono::milliseconds timeout) { t_.services->http = platform::makeCurlHttpClient(timeout); }

  // Starts a download of `url` into "DLC\a.bin" and waits for its report; `onProgress` (when set)
  // runs after each progress report (the next range may already be on its way; the end of a pass
  // waits for it).
  int32_t download(const std::string& url, Reports& reports,
                   std::function<void(uint64_t current, uint64_t total)> onProgress = {}) {
    auto d = std::make_shared<DownloaderJovex>(t_.services);
    d->setUrl(url);
    d->setPath("a.bin");
    d->setPlayer("demo player");
    d->setOnFail([&](int32_t, int32_t error) { reports.failed(error, ""); });
    d->setOnProgress([&reports, onProgress](int32_t id, uint64_t c, uint64_t total) {
      reports.progress(id, c, total);
      if (onProgress) onProgress(c, total);
    });
    d->setOnFinish([&](int32_t id) { reports.finished(std::to_string(id)); });
    const int32_t id = d->Start();
    EXPECT_TRUE(reports.waitDone(std::chrono::seconds(30)));
    EXPECT_TRUE(t_.scheduler->waitIdle());
    return id;
  }
  std::vector<std::string> serverRanges() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests())
      if (r.method == "GET") out.push_back(r.header("Range").value_or(""));
    return out;
  }

  // Puts a new version of the served file in place at once (the old one stays readable for an
  // answer that already opened it).
  void replaceServedFile(const std::string& bytes) {
    const auto path = files_.path() / "files" / "a.bin";
    writeFile(path.string() + ".new", bytes);
    std::filesystem::rename(path.string() + ".new", path);
  }

  platform::test::TempDir files_;
  std::string file_ = patternBytes(50000, 11);
  std::unique_ptr<devserver::DevServer> server_;
};

TEST_F(NetworkDownloadTest, FreshDownloadOverLoopback) {
  Reports reports;
  download(server_->url("/files/a.bin"), reports);
  ASSERT_EQ(reports.finishes().size(), 1u);
  EXPECT_EQ(readFile(dlc("a.bin")), file_);
  EXPECT_EQ(serverRanges(), (std::vector<std::string>{"bytes=0-24575", "bytes=24576-49151", "bytes=49152-49999"}));
  const auto requests = server_->requests();
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].header("Player"), std::optional<std::string>("demo player"));
  EXPECT_EQ(requests[1].headerCount("Player"), 0u);
  EXPECT_EQ(requests[1].header("Cache-Control"), std::optional<std::string>("no-cache"));
  EXPECT_EQ(requests[1].header("Pragma"), std::optional<std::string>("no-cache"));
}

TEST_F(NetworkDownloadTest, TransportFailuresOfTheSizeRequestCarryTheirCodes) {
  struct Case {
    const char* what;
    std::string url;
    int32_t code;
  };
  const Case cases[] = {
      {"unresolvable host", "http://tessera-download-test.invalid/files/a.bin", 4},
      {"refused connection",
       "http://127.0.0.1:" + std::to_string(tessera_test::closedLoopbackPort()) + "/files/a.bin", 3},
      {"404", server_->url("/files/missing.bin"), kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reports reports;
    download(c.url, reports);
    ASSERT_EQ(reports.failures().size(), 1u);
    EXPECT_EQ(reports.failures()[0].first, c.code);
  }
  EXPECT_EQ(loggedWith("Downloader::ReceiveFileSize "), 3u);
  EXPECT_EQ(loggedWith("Unable to download file: File Size can not be 0"), 3u);
}

TEST_F(NetworkDownloadTest, StalledSizeRequestTimesOut) {
  useCurl(std::chrono::milliseconds(300));
  server_->setFileFault(FileFault{FileFaultKind::Stall, 0, std::chrono::seconds(5)});
  Reports reports;
  download(server_->url("/files/a.bin"), reports);
  ASSERT_EQ(reports.failures().size(), 1u);
  EXPECT_EQ(reports.failures()[0].first, 2);
}

TEST_F(NetworkDownloadTest, FailedChunkKeepsEarlierBytesAndTheNextStartResumes) {
  struct Case {
    const char* what;
    FileFault fault;
    const char* logPrefix;
  };
  const Case cases[] = {
      {"500 on the second GET", {FileFaultKind::ServerError, 3, {}}, "Downloader::DowloadChunk "},
      {"closed mid-body", {FileFaultKind::CloseMidBody, 3, {}}, "Downloader::SaveChunk "},
      {"empty body", {FileFaultKind::EmptyBody, 3, {}}, "Downloader::DowloadChunk "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dlc("a.bin"));
    server_->clearFileFaults();
    server_->setFileFault("a.bin", c.fault);
    Reports failed;
    const size_t before = loggedWith(c.logPrefix);
    download(server_->url("/files/a.bin"), failed);
    ASSERT_EQ(failed.failures().size(), 1u);
    EXPECT_EQ(failed.failures()[0].first, kUnknown);
    EXPECT_EQ(loggedWith(c.logPrefix), before + 1);
    const std::string partial = readFile(dlc("a.bin.tmp"));
    EXPECT_GE(partial.size(), 24576u);
    EXPECT_LT(partial.size(), 50000u);
    EXPECT_EQ(partial, file_.substr(0, partial.size()));

    server_->clearFileFaults();
    server_->clearRequests();
    Reports resumed;
    download(server_->url("/files/a.bin"), resumed);
    ASSERT_EQ(resumed.finishes().size(), 1u);
    const size_t last = std::min<size_t>(partial.size() + 24575, 49999);
    EXPECT_EQ(serverRanges().front(), "bytes=" + std::to_string(partial.size()) + "-" + std::to_string(last));
    EXPECT_EQ(platform::md5Hex(readFile(dlc("a.bin"))), platform::md5Hex(file_));
  }
}

TEST_F(NetworkDownloadTest, ServerIgnoringRangeCannotCorruptAResume) {
  t_.storage->createFolder("DLC");
  writeFile(dlc("a.bin.tmp"), file_.substr(0, 30000));
  server_->setFileFault(FileFault{FileFaultKind::IgnoreRange, 0, {}});
  Reports reports;
  download(server_->url("/files/a.bin"), reports);
  ASSERT_EQ(reports.failures().size(), 1u);
  EXPECT_EQ(readFile(dlc("a.bin.tmp")), file_.substr(0, 30000)) << "nothing of the whole-file answer is written";
}

// A host whose progress delegate is slower than the network: its reports still come one at a time,
// in order, each after its bytes are in the file, all before the finish, and the download runs at
// most one range ahead of them.
TEST_F(NetworkDownloadTest, ASlowProgressDelegateGetsItsReportsInOrderAndHoldsTheDownloadBack) {
  constexpr uint64_t kSize = 10 * 24576 + 100;
  file_ = patternBytes(kSize, 31);
  writeFile((files_.path() / "files" / "a.bin").string(), file_);
  std::atomic<int> inside{0};
  bool overlapped = false, outOfOrder = false, ranAhead = false, afterFinish = false, notWritten = false;
  uint64_t previous = 0;
  Reports reports;
  download(server_->url("/files/a.bin"), reports, [&](uint64_t current, uint64_t) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    outOfOrder = outOfOrder || current <= previous;
    previous = current;
    const size_t range = (current - 1) / 24576;
    ranAhead = ranAhead || serverRanges().size() > range + 2;
    std::error_code ec;
    notWritten = notWritten || std::filesystem::file_size(dlc("a.bin.tmp"), ec) < current || ec;
    afterFinish = afterFinish || !reports.finishes().empty();
    if (current % 24576 == 1024) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a slow host
    inside.fetch_sub(1);
  });
  ASSERT_EQ(reports.finishes().size(), 1u);
  EXPECT_FALSE(overlapped) << "two progress reports ran at once";
  EXPECT_FALSE(outOfOrder);
  EXPECT_FALSE(ranAhead) << "the download ran more than one range ahead of its reports";
  EXPECT_FALSE(notWritten) << "a report came before its bytes were in the file";
  EXPECT_FALSE(afterFinish) << "a progress report came after the finish";
  EXPECT_EQ(reports.progressReports().back().current, kSize);
  EXPECT_TRUE(readFile(dlc("a.bin")) == file_);
}

// The file is replaced on the server between two GETs: the answer of the new version (its
// Content-Range total is not the HEAD's size) is refused, and the next Start measures it afresh
// and ends with the whole new version, its tail from the append pass and its head from the replace
// pass.
TEST_F(NetworkDownloadTest, FileChangedOnTheServerBetweenChunksIsRefusedAndTheNextStartGetsTheNewVersion) {
  const std::string next = patternBytes(60000, 23);
  // The second GET (after the HEAD and the first) waits until the file is replaced.
  server_->setFileFault(FileFault{FileFaultKind::Hold, 3, {}});
  Reports failed;
  bool replaced = false;
  download(server_->url("/files/a.bin"), failed, [&](uint64_t current, uint64_t) {
    if (current != 24576 || replaced) return;
    replaced = true;
    replaceServedFile(next);
    server_->releaseHeld();
  });
  ASSERT_TRUE(replaced);
  ASSERT_EQ(failed.failures().size(), 1u);
  EXPECT_EQ(failed.failures()[0].first, kUnknown);
  EXPECT_TRUE(failed.finishes().empty());
  EXPECT_EQ(failed.progressReports().back().current, 24576u) << "nothing of the new version's answer";
  EXPECT_EQ(loggedWith("Downloader::DowloadChunk the file changed on the server"), 1u);
  EXPECT_EQ(loggedWith("Unable to download file: File append failed"), 1u);
  EXPECT_TRUE(readFile(dlc("a.bin.tmp")) == file_.substr(0, 24576)) << "only the first range is written";
  EXPECT_FALSE(std::filesystem::exists(dlc("a.bin")));

  server_->clearFileFaults();
  server_->clearRequests();
  Reports resumed;
  download(server_->url("/files/a.bin"), resumed);
  ASSERT_EQ(resumed.finishes().size(), 1u);
  EXPECT_EQ(serverRanges(), (std::vector<std::string>{"bytes=24576-49151", "bytes=49152-59999", "bytes=0-24575"}));
  EXPECT_EQ(platform::md5Hex(readFile(dlc("a.bin"))), platform::md5Hex(next));
  EXPECT_FALSE(std::filesystem::exists(dlc("a.bin.tmp")));
}

// A server that ignores "Range" answers the replace pass's first GET (offset 0) with 200 and the
// whole file, which has grown since the HEAD: its Content-Length gives it away before a byte is
// written.
TEST_F(NetworkDownloadTest, WholeFileAnswerLongerThanTheMeasuredSizeIsRefusedAndTheNextStartGetsTheNewVersion) {
  const std::string next = patternBytes(60000, 29);
  t_.storage->createFolder("DLC");
  writeFile(dlc("a.bin.tmp"), file_.substr(0, 30000));
  Reports failed;
  bool replaced = false;
  download(server_->url("/files/a.bin"), failed, [&](uint64_t current, uint64_t) {
    if (current != 50000 || replaced) return;  // the end of the append pass
    replaced = true;
    replaceServedFile(next);
    server_->setFileFault(FileFault{FileFaultKind::IgnoreRange, 0, {}});
  });
  ASSERT_TRUE(replaced);
  ASSERT_EQ(failed.failures().size(), 1u);
  EXPECT_EQ(failed.failures()[0].first, kUnknown);
  EXPECT_EQ(loggedWith("Downloader::DowloadChunk the file changed on the server"), 1u);
  EXPECT_EQ(loggedWith("Unable to download file: File replace failed"), 1u);
  EXPECT_EQ(failed.progressReports().back().total, 50000u) << "no progress of the replace pass";
  EXPECT_EQ(readFile(dlc("a.bin.tmp")), file_) << "the append pass's tail is written, nothing of the 200";

  server_->clearFileFaults();
  server_->clearRequests();
  Reports resumed;
  download(server_->url("/files/a.bin"), resumed);
  ASSERT_EQ(resumed.finishes().size(), 1u);
  EXPECT_EQ(serverRanges(), (std::vector<std::string>{"bytes=50000-59999", "bytes=0-24575", "bytes=24576-49151", "bytes=49152-49999"}));
  EXPECT_EQ(platform::md5Hex(readFile(dlc("a.bin"))), platform::md5Hex(next));
}

// The child's side of the kill test: downloads `url` into the local folder `folder` and waits.
int downloadChildMain(const std::string& url, const std::string& folder) {
  auto services = std::make_shared<platform::Services>();
  services->log = platform::makeStderrLog();
  services->storage = platform::makeLinuxStorage(folder);
  services->http = platform::makeCurlHttpClient();
  services->scheduler = platform::makeThreadPoolScheduler(2, services->log);
  services->network = std::make_shared<platform::FakeNetworkStatus>();
  auto d = std::make_shared<DownloaderJovex>(services);
  d->setUrl(url);
  d->setPath("a.bin");
  d->setOnProgress([](int32_t, uint64_t, uint64_t) {});
  d->Start();
  std::this_thread::sleep_for(std::chrono::seconds(60));  // killed long before
  return 3;
}

TEST_F(NetworkDownloadTest, DownloadKilledMidwayResumesToTheSameDigest) {
  const std::string big = patternBytes(200000, 5);
  writeFile((files_.path() / "files" / "a.bin").string(), big);
  // The fifth request (HEAD, then the fourth GET) stalls, so the child is caught mid-download.
  server_->setFileFault("a.bin", FileFault{FileFaultKind::Stall, 5, std::chrono::seconds(30)});
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string url = server_->url("/files/a.bin");
  const std::string folder = t_.storage->localFolderPath();
  const char* argv[] = {self.c_str(), "--download-child", url.c_str(), folder.c_str(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  const bool caught = server_->waitForRequests(5, std::chrono::seconds(20));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(caught);
  ASSERT_TRUE(WIFSIGNALED(status));
  // The first bytes of the file only. The third range may still have been on its way to the disk
  // when the fourth was asked for; the two before it were written by then.
  const std::string written = readFile(dlc("a.bin.tmp"));
  EXPECT_TRUE(big.starts_with(written));
  EXPECT_GE(written.size(), 2u * 24576u);
  EXPECT_LE(written.size(), 3u * 24576u);

  server_->clearFileFaults();
  Reports reports;
  download(url, reports);
  ASSERT_EQ(reports.finishes().size(), 1u);
  EXPECT_EQ(platform::sha1Hex(readFile(dlc("a.bin"))), platform::sha1Hex(big));
}

// Eight downloads that end together are made durable on the blocking-work pool, not where host
// callbacks run: with their eight fsyncs held, another object's download still reports all its
// progress, in order, and no host callback ever runs on a thread that a sync held. Once the syncs
// go on, all nine finish.
TEST_F(NetworkDownloadTest, HeldFsyncsOfEightDownloadsHoldUpNoOtherObjectsCallbacks) {
  auto log = std::make_shared<platform::MemoryLog>();
  t_.services->scheduler = platform::makeThreadPoolScheduler(platform::PoolOptions{}, log);  // the library's
  t_.services->blocking =
      platform::makeThreadPoolScheduler(platform::PoolOptions{.minThreads = 0, .maxThreads = 8, .growAfter = {}}, log);
  t_.services->http = platform::makeCurlHttpClient(t_.services->scheduler, std::chrono::seconds(20), 0);
  const std::string other = patternBytes(300000, 13);
  writeFile((files_.path() / "files" / "other.bin").string(), other);

  std::mutex mutex;
  std::set<std::thread::id> callbackThreads;
  auto start = [&](const std::string& url, const std::string& name, Reports& reports) {
    auto d = std::make_shared<DownloaderJovex>(t_.services);
    d->setUrl(url);
    d->setPath(name);
    auto noteThread = [&] {
      std::lock_guard lock(mutex);
      callbackThreads.insert(std::this_thread::get_id());
    };
    d->setOnFail([&reports, noteThread](int32_t, int32_t error) { noteThread(), reports.failed(error, ""); });
    d->setOnProgress([&reports, noteThread](int32_t id, uint64_t c, uint64_t total) {
      noteThread();
      reports.progress(id, c, total);
    });
    d->setOnFinish([&reports, noteThread](int32_t id) { noteThread(), reports.finished(std::to_string(id)); });
    d->Start();
  };

  t_.storage->holdSyncs();
  std::vector<Reports> eight(8);
  for (int i = 0; i < 8; ++i) start(server_->url("/files/a.bin"), "p" + std::to_string(i) + ".bin", eight[i]);
  ASSERT_EQ(t_.storage->waitForHeldSyncs(8).size(), 8u) << "all eight are being made durable at once";

  Reports ninth;
  start(server_->url("/files/other.bin"), "other.bin", ninth);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until &&
         (ninth.progressReports().empty() || ninth.progressReports().back().current != other.size()))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto held = t_.storage->waitForHeldSyncs(8);
  EXPECT_EQ(held.size(), 8u) << "the eight syncs are still held";
  const auto progress = ninth.progressReports();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().current, other.size()) << "the other download reported all its progress meanwhile";
  for (size_t i = 1; i < progress.size(); ++i) ASSERT_LT(progress[i - 1].current, progress[i].current) << i;
  for (const auto& r : eight) EXPECT_TRUE(r.finishes().empty() && r.failures().empty());
  {
    std::lock_guard lock(mutex);
    for (const auto& thread : held) EXPECT_EQ(callbackThreads.count(thread), 0u) << "a host callback ran on a sync's thread";
  }

  t_.storage->releaseSyncs();
  for (auto& r : eight) {
    ASSERT_TRUE(r.waitDone(std::chrono::seconds(30)));
    EXPECT_EQ(r.finishes().size(), 1u);
    EXPECT_EQ(r.progressReports().back().current, file_.size()) << "the last progress comes before onFinish";
  }
  ASSERT_TRUE(ninth.waitDone(std::chrono::seconds(30)));
  EXPECT_EQ(ninth.finishes().size(), 1u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(readFile(dlc("p" + std::to_string(i) + ".bin")), file_) << i;
  EXPECT_EQ(readFile(dlc("other.bin")), other);
}

}  // namespace

int childMain(int argc, char** argv) { return downloadChildMain(argv[0], argv[1]) + 0 * argc; }

}  // namespace GCS::test
