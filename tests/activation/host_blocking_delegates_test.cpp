// Host delegates that block hold up only their own object's callbacks: with four request delegates
// (or eight download delegates) blocked, a fresh request and another download complete and report
// in their order, through the ABI as a host game calls it. The blocked delegates are released only
// after the check.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "content_hash.h"
#include "dev_server.h"
#include "host_delegates.h"
#include "host_fixture.h"
#include "tessera/gcs.h"
#include "tessera/host.h"

namespace {

using tessera::host::Library;
using tessera::host::Ref;

constexpr auto kPatience = std::chrono::seconds(60);  // bounds every wait; never reached when things work

// What the host hears, in order, and a gate its blocking delegates wait at.
struct Host : testhost::Heard {
  Host() : Heard(kPatience) {}

  // Records `entered`, waits (bounded) for the gate, records `left`.
  void block(const std::string& entered, const std::string& left) {
    std::unique_lock lock(mutex_);
    items_.push_back(entered);
    changed_.notify_all();
    changed_.wait_for(lock, patience_, [&] { return open; });
    items_.push_back(left);
    changed_.notify_all();
  }
  void openGate() {
    std::lock_guard lock(mutex_);
    open = true;
    changed_.notify_all();
  }

  bool open = false;
};

// A host delegate that lives to the end of the process: the library drops its last copies on its
// own threads just after the calls a test waits for.
template <class Interface>
using Delegate = testhost::StaticDelegate<Interface>;

struct PostOk final : Delegate<GCS::RequestJovexOnSuccess> {
  PostOk(Host& h, std::string n, bool blocks) : host(h), name(std::move(n)), blocking(blocks) {}
  HRESULT Invoke(HSTRING, HSTRING) override {
    if (blocking) return host.block(name + " entered", name + " left"), S_OK;
    return host.add(name), S_OK;
  }
  Host& host;
  std::string name;
  bool blocking;
};
struct PostFail final : Delegate<GCS::RequestJovexOnFail> {
  explicit PostFail(Host& h) : host(h) {}
  HRESULT Invoke(HSTRING, int32_t code) override { return host.add("post failed " + std::to_string(code)), S_OK; }
  Host& host;
};
// A download's reports as "<name> progress <current>", "<name> finish" or "<name> fail <code>".
struct DownloadFail final : Delegate<GCS::DownloaderJovexOnFail> {
  DownloadFail(Host& h, std::string n) : host(h), name(std::move(n)) {}
  HRESULT Invoke(int32_t, int32_t code) override { return host.add(name + " fail " + std::to_string(code)), S_OK; }
  Host& host;
  std::string name;
};
struct DownloadProgress final : Delegate<GCS::DownloaderJovexOnProgress> {
  DownloadProgress(Host& h, std::string n) : host(h), name(std::move(n)) {}
  HRESULT Invoke(int32_t, uint64_t current, uint64_t) override {
    return host.add(name + " progress " + std::to_string(current)), S_OK;
  }
  Host& host;
  std::string name;
};
struct DownloadFinish final : Delegate<GCS::DownloaderJovexOnFinish> {
  DownloadFinish(Host& h, std::string n, bool blocks) : host(h), name(std::move(n)), blocking(blocks) {}
  HRESULT Invoke(int32_t) override {
    if (blocking) return host.block(name + " finish", name + " left"), S_OK;
    return host.add(name + " finish"), S_OK;
  }
  Host& host;
  std::string name;
  bool blocking;
};

using testhost::ascii;

constexpr size_t kFileSize = 100000;

class HostBlockingDelegatesTest : public testhost::HostFolderTest {
 protected:
  HostBlockingDelegatesTest() : HostFolderTest("local") {}

  void SetUp() override {
    HostFolderTest::SetUp();
    std::filesystem::create_directories(folder_ / "files");
    std::ofstream(folder_ / "files" / "pack.bin", std::ios::binary) << std::string(kFileSize, 'p');
    server_ = std::make_unique<devserver::DevServer>(devserver::Options{.secret = "post-key", .filesRoot = folder_ / "files"});
    server_->start();
    lib_ = std::make_unique<Library>();
    utils_ = lib_->activate<GCS::IUtilsJovexClass>(u"GCS.UtilsJovex");
    ASSERT_EQ(utils_->Init(), S_OK);
  }
  void TearDown() override {
    if (utils_) utils_->Release();
    HostFolderTest::TearDown();
  }

  // Posts a signed request to the server's ad address with `ok` and `failed` as its delegates.
  void post(PostOk& ok, PostFail& failed) {
    server_->enqueue("ss", {.text = "{\"Stamp\":1}"});
    const std::string body = "{\"cm\":\"ss\"}";
    Ref<GCS::IRequestJovexClass> r(
        testhost::makeRequest(*lib_, server_->adUrl(), body, devserver::contentHash("post-key", body), &ok, &failed));
    EXPECT_EQ(utils_->PostRequest(r.p), S_OK);
  }

  // Starts a download of the served file into DLC/<name>.bin on a new DownloaderJovex.
  void download(const std::string& name, DownloadFail& failed, DownloadProgress& progress, DownloadFinish& finished) {
    Ref<GCS::IDownloaderJovexClass> d(lib_->activate<GCS::IDownloaderJovexClass>(u"GCS.DownloaderJovex"));
    HSTRING url = lib_->string(ascii(server_->url("/files/pack.bin")));
    HSTRING path = lib_->string(ascii(name + ".bin"));
    EXPECT_EQ(d->put_url(url), S_OK);
    EXPECT_EQ(d->put_path(path), S_OK);
    lib_->deleteString(url);
    lib_->deleteString(path);
    EXPECT_EQ(d->put_onFail(&failed), S_OK);
    EXPECT_EQ(d->put_onProgress(&progress), S_OK);
    EXPECT_EQ(d->put_onFinish(&finished), S_OK);
    int32_t id = 0;
    EXPECT_EQ(d->Start(&id), S_OK);
  }

  // The reports of download `name` that `host` heard, in order, as each came.
  static std::vector<std::string> reportsOf(Host& host, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& item : host.items())
      if (item.starts_with(name + " ")) out.push_back(item.substr(name.size() + 1));
    return out;
  }

  // Each progress report counts up, the last is the whole file, and onFinish comes after it.
  static void expectInOrder(const std::vector<std::string>& reports) {
    ASSERT_GE(reports.size(), 2u);
    uint64_t last = 0;
    for (size_t i = 0; i + 1 < reports.size(); ++i) {
      ASSERT_TRUE(reports[i].starts_with("progress ")) << reports[i];
      const uint64_t current = std::stoull(reports[i].substr(9));
      EXPECT_GT(current, last) << i;
      last = current;
    }
    EXPECT_EQ(last, kFileSize);
    EXPECT_EQ(reports.back(), "finish");
  }

  std::unique_ptr<devserver::DevServer> server_;
  std::unique_ptr<Library> lib_;
  GCS::IUtilsJovexClass* utils_ = nullptr;  // released before the library goes
};

// More blocked request delegates than the pool keeps threads: a fresh request and a download
// still complete, and all while the four are still blocked.
TEST_F(HostBlockingDelegatesTest, FourBlockedRequestDelegatesHoldUpNoOtherRequestOrDownload) {
  static Host host;
  static PostOk blocked(host, "blocked", true), fresh(host, "fresh", false);
  static PostFail failed(host);
  static DownloadFail downloadFailed(host, "pack");
  static DownloadProgress progress(host, "pack");
  static DownloadFinish finished(host, "pack", false);
  for (int i = 0; i < 4; ++i) post(blocked, failed);
  ASSERT_TRUE(host.waitFor("blocked entered", 4));

  post(fresh, failed);
  download("pack", downloadFailed, progress, finished);
  EXPECT_TRUE(host.waitFor("fresh", 1)) << "the fresh request completes";
  EXPECT_TRUE(host.waitFor("pack finish", 1)) << "the download completes";
  EXPECT_EQ(host.count("blocked left"), 0u) << "while the four delegates are still blocked";
  expectInOrder(reportsOf(host, "pack"));

  host.openGate();
  EXPECT_TRUE(host.waitFor("blocked left", 4));
  EXPECT_EQ(host.count("post failed 0"), 0u);
}

// Eight downloads whose onFinish delegates block: another object's download still reports every
// range in order and finishes meanwhile; each blocked download had its reports in order too.
TEST_F(HostBlockingDelegatesTest, EightBlockedFinishDelegatesHoldUpNoOtherDownload) {
  static Host host;
  static std::vector<std::unique_ptr<DownloadFail>> fails;
  static std::vector<std::unique_ptr<DownloadProgress>> progress;
  static std::vector<std::unique_ptr<DownloadFinish>> finishes;
  for (int i = 0; i <= 8; ++i) {
    const std::string name = i < 8 ? "slow" + std::to_string(i) : "other";
    fails.push_back(std::make_unique<DownloadFail>(host, name));
    progress.push_back(std::make_unique<DownloadProgress>(host, name));
    finishes.push_back(std::make_unique<DownloadFinish>(host, name, i < 8));
  }
  for (int i = 0; i < 8; ++i) download("slow" + std::to_string(i), *fails[i], *progress[i], *finishes[i]);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(host.waitFor("slow" + std::to_string(i) + " finish", 1)) << i;

  download("other", *fails[8], *progress[8], *finishes[8]);
  EXPECT_TRUE(host.waitFor("other finish", 1)) << "the other download completes";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(host.count("slow" + std::to_string(i) + " left"), 0u) << "while all eight block";
  expectInOrder(reportsOf(host, "other"));
  for (int i = 0; i < 8; ++i) expectInOrder(reportsOf(host, "slow" + std::to_string(i)));

  host.openGate();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(host.waitFor("slow" + std::to_string(i) + " left", 1)) << i;
}

}  // namespace
