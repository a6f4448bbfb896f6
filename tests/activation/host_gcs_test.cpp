// The network and device services as a host game sees them: UtilsJovex, DownloaderJovex and
// TaskJovex activated by name from the dlopen'ed library, delegates implemented here, a real
// download from the dev server on 127.0.0.1.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dev_server.h"
#include "host/host.h"
#include "tessera/gcs.h"

namespace {

using namespace GCS;
using testhost::Library;
using testhost::Ref;

// A host delegate: counts its references and records its calls.
template <class Interface>
class HostDelegate : public Interface {
 public:
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (iid == IUnknown::IID || iid == Interface::IID) {
      *object = this;
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }  // lives on the test's stack
  std::atomic<uint32_t> refs{1};
};

struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int32_t> failCodes;
  std::vector<int32_t> finished;
  uint64_t lastCurrent = 0, lastTotal = 0;
  int progressCalls = 0;
  std::vector<bool> network;

  bool waitEnd(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return !failCodes.empty() || !finished.empty(); });
  }
};

class OnFail final : public HostDelegate<DownloaderJovexOnFail> {
 public:
  explicit OnFail(Events& e) : e_(e) {}
  HRESULT Invoke(int32_t, int32_t error) override {
    std::lock_guard lock(e_.mutex);
    e_.failCodes.push_back(error);
    e_.changed.notify_all();
    return S_OK;
  }
  Events& e_;
};
class OnProgress final : public HostDelegate<DownloaderJovexOnProgress> {
 public:
  explicit OnProgress(Events& e) : e_(e) {}
  HRESULT Invoke(int32_t, uint64_t current, uint64_t total) override {
    std::lock_guard lock(e_.mutex);
    ++e_.progressCalls;
    e_.lastCurrent = current;
    e_.lastTotal = total;
    return S_OK;
  }
  Events& e_;
};
class OnFinish final : public HostDelegate<DownloaderJovexOnFinish> {
 public:
  explicit OnFinish(Events& e) : e_(e) {}
  HRESULT Invoke(int32_t id) override {
    std::lock_guard lock(e_.mutex);
    e_.finished.push_back(id);
    e_.changed.notify_all();
    return S_OK;
  }
  Events& e_;
};
class OnNetwork final : public HostDelegate<UtilsJovexNetworkStatusChanged> {
 public:
  explicit OnNetwork(Events& e) : e_(e) {}
  HRESULT Invoke(bool connected) override {
    std::lock_guard lock(e_.mutex);
    e_.network.push_back(connected);
    return S_OK;
  }
  Events& e_;
};

std::u16string ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HostGcsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tessera-host-gcs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    setenv("TESSERA_LOCAL_FOLDER", (folder_ / "local").c_str(), 1);
    std::filesystem::create_directories(folder_ / "files" / "levels");
    for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>((i * 131) >> 3);
    std::ofstream(folder_ / "files" / "levels" / "pack1.bin", std::ios::binary) << body_;
    devserver::Options options;
    options.filesRoot = folder_ / "files";
    server_ = std::make_unique<devserver::DevServer>(options);
    server_->start();
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(folder_);
  }

  std::filesystem::path folder_;
  std::string body_ = std::string(70000, '\0');
  std::unique_ptr<devserver::DevServer> server_;
  Library lib_;
};

TEST_F(HostGcsTest, DownloadsAFileThroughTheAbi) {
  Ref<IUtilsJovexClass> utils(lib_.activate<IUtilsJovexClass>(u"GCS.UtilsJovex"));
  Events events;
  OnNetwork onNetwork(events);
  ASSERT_EQ(utils->put_onNetworkStatusChange(&onNetwork), S_OK);
  ASSERT_EQ(utils->Init(), S_OK);
  EXPECT_FALSE(events.network.empty()) << "Init raises the delegate";

  Ref<IDownloaderJovexClass> downloader(lib_.activate<IDownloaderJovexClass>(u"GCS.DownloaderJovex"));
  OnFail onFail(events);
  OnProgress onProgress(events);
  OnFinish onFinish(events);
  HSTRING url = lib_.string(ascii(server_->url("/files/levels/pack1.bin")));
  HSTRING path = lib_.string(u"levels/pack1.bin");
  HSTRING player = lib_.string(u"host player");
  ASSERT_EQ(downloader->put_url(url), S_OK);
  ASSERT_EQ(downloader->put_path(path), S_OK);
  ASSERT_EQ(downloader->put_player(player), S_OK);
  ASSERT_EQ(downloader->put_onFail(&onFail), S_OK);
  ASSERT_EQ(downloader->put_onProgress(&onProgress), S_OK);
  ASSERT_EQ(downloader->put_onFinish(&onFinish), S_OK);
  for (HSTRING s : {url, path, player}) lib_.deleteString(s);
  EXPECT_GT(onFinish.refs.load(), 1u) << "the library keeps a reference";

  int32_t id = 0;
  ASSERT_EQ(downloader->Start(&id), S_OK);
  EXPECT_GE(id, 1);
  ASSERT_TRUE(events.waitEnd(std::chrono::seconds(30)));
  {
    std::lock_guard lock(events.mutex);
    EXPECT_EQ(events.finished, std::vector<int32_t>{id});
    EXPECT_TRUE(events.failCodes.empty());
    EXPECT_EQ(events.lastCurrent, 70000u);
    EXPECT_EQ(events.lastTotal, 70000u);
    EXPECT_GE(events.progressCalls, 69);
  }
  EXPECT_EQ(readFile(folder_ / "local" / "DLC" / "pack1.bin"), body_);
  HSTRING normalised = nullptr;
  ASSERT_EQ(downloader->get_path(&normalised), S_OK);
  EXPECT_EQ(lib_.text(normalised), u"levels\\pack1.bin");
  lib_.deleteString(normalised);
  EXPECT_EQ(server_->requests().front().header("Player"), std::optional<std::string>("host player"));

  DownloaderJovexOnFinish* back = nullptr;
  ASSERT_EQ(downloader->get_onFinish(&back), S_OK);
  EXPECT_EQ(back, &onFinish);
  back->Release();

  const std::string log = readFile(folder_ / "local" / "Logs" / "channel.log");
  EXPECT_NE(log.find("activity INIT\n"), std::string::npos) << log;
  downloader->put_onFail(nullptr);
  downloader->put_onProgress(nullptr);
  downloader->put_onFinish(nullptr);
  EXPECT_EQ(onFinish.refs.load(), 1u) << "released when replaced";
  // The instance's state stays subscribed for the life of the process; this delegate does not.
  utils->put_onNetworkStatusChange(nullptr);
  EXPECT_EQ(onNetwork.refs.load(), 1u);
}

TEST_F(HostGcsTest, FailuresReachTheHostAsCodesOrCallResults) {
  Ref<IUtilsJovexClass> utils(lib_.activate<IUtilsJovexClass>(u"GCS.UtilsJovex"));
  ASSERT_EQ(utils->Init(), S_OK);
  Ref<IUtilsJovexStatic> statics(lib_.factoryAs<IUtilsJovexStatic>(u"GCS.UtilsJovex"));
  Ref<IDownloaderJovexClass> downloader(lib_.activate<IDownloaderJovexClass>(u"GCS.DownloaderJovex"));

  int32_t id = -1;
  EXPECT_TRUE(FAILED(downloader->Start(&id))) << "no path";
  EXPECT_EQ(id, -1);

  Events events;
  OnFail onFail(events);
  downloader->put_onFail(&onFail);
  HSTRING path = lib_.string(u"x.bin");
  downloader->put_path(path);
  lib_.deleteString(path);
  ASSERT_EQ(statics->put_connectedToInternet(false), S_OK);
  bool connected = true;
  ASSERT_EQ(statics->get_connectedToInternet(&connected), S_OK);
  EXPECT_FALSE(connected);
  ASSERT_EQ(downloader->Start(&id), S_OK);
  {
    std::lock_guard lock(events.mutex);
    ASSERT_EQ(events.failCodes.size(), 1u) << "no url: reported before Start returned";
    EXPECT_EQ(events.failCodes[0], static_cast<int32_t>(DownloaderErrorCode::NoInternetConnection));
  }
  statics->put_connectedToInternet(true);

  HSTRING message = lib_.string(u"host says\nhello");
  EXPECT_EQ(statics->LogError(message), S_OK);
  lib_.deleteString(message);
  const std::string log = readFile(folder_ / "local" / "Logs" / "channel.log");
  EXPECT_NE(log.find("message Unable to download file: File Size can not be 0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("message host says\\nhello\n"), std::string::npos) << log;
}

TEST_F(HostGcsTest, OperationsSitAtTheirSlotsAndLaterOnesAreNotImplemented) {
  Ref<IUtilsJovexClass> utils(lib_.activate<IUtilsJovexClass>(u"GCS.UtilsJovex"));
  using NoArgs = HRESULT (*)(IUtilsJovexClass*);
  EXPECT_EQ(testhost::slot<NoArgs>(utils.p, 20)(utils.p), S_OK) << "Init";
  using GetInt = HRESULT (*)(IUtilsJovexClass*, int32_t*);
  int32_t untouched = 42;
  EXPECT_EQ(testhost::slot<GetInt>(utils.p, 7)(utils.p, &untouched), E_NOTIMPL) << "GetBuild";
  EXPECT_EQ(untouched, 42);
  using SaveCache = HRESULT (*)(IUtilsJovexClass*, HSTRING, HSTRING);
  EXPECT_EQ(testhost::slot<SaveCache>(utils.p, 24)(utils.p, nullptr, nullptr), E_NOTIMPL);

  Ref<IUtilsJovexStatic> statics(lib_.factoryAs<IUtilsJovexStatic>(u"GCS.UtilsJovex"));
  using PutBool = HRESULT (*)(IUtilsJovexStatic*, bool);
  using GetBool = HRESULT (*)(IUtilsJovexStatic*, bool*);
  ASSERT_EQ(testhost::slot<PutBool>(statics.p, 8)(statics.p, false), S_OK);
  bool value = true;
  ASSERT_EQ(testhost::slot<GetBool>(statics.p, 6)(statics.p, &value), S_OK);
  EXPECT_FALSE(value);
  testhost::slot<PutBool>(statics.p, 8)(statics.p, true);

  Ref<IDownloaderJovexClass> downloader(lib_.activate<IDownloaderJovexClass>(u"GCS.DownloaderJovex"));
  using PutInt = HRESULT (*)(IDownloaderJovexClass*, int32_t);
  using GetSize = HRESULT (*)(IDownloaderJovexClass*, int32_t*);
  ASSERT_EQ(testhost::slot<PutInt>(downloader.p, 13)(downloader.p, 99), S_OK);
  int32_t size = 0;
  ASSERT_EQ(testhost::slot<GetSize>(downloader.p, 6)(downloader.p, &size), S_OK);
  EXPECT_EQ(size, 99);
  HSTRING name = nullptr;
  ASSERT_EQ(downloader->GetRuntimeClassName(&name), S_OK);
  EXPECT_EQ(lib_.text(name), u"GCS.DownloaderJovex");
  lib_.deleteString(name);
}

// A TaskJovexTaskEnd that records the threads it was invoked on.
class OnTaskEnd final : public HostDelegate<TaskJovexTaskEnd> {
 public:
  HRESULT Invoke() override {
    std::lock_guard lock(mutex);
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
    return S_OK;
  }
  bool waitCalls(size_t n, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return threads.size() >= n; });
  }
  size_t calls() {
    std::lock_guard lock(mutex);
    return threads.size();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread::id> threads;
};

// Lets go of `onEnd` and waits until the library has dropped every reference to it: the end may
// still hold a copy for a moment after it was invoked.
bool releaseEnd(ITaskJovexClass* task, OnTaskEnd& onEnd) {
  if (FAILED(task->put_onEnd(nullptr))) return false;
  for (int i = 0; i < 30000 && onEnd.refs.load() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return onEnd.refs.load() == 1;
}

TEST_F(HostGcsTest, ATaskEndsOnTheUiThreadAfterItsTimeOut) {
  OnTaskEnd onEnd;  // declared first: it outlives the task
  Ref<ITaskJovexClass> task(lib_.activate<ITaskJovexClass>(u"GCS.TaskJovex"));
  ASSERT_EQ(task->put_onEnd(&onEnd), S_OK);
  EXPECT_GT(onEnd.refs.load(), 1u) << "the library keeps a reference";
  TaskJovexTaskEnd* back = nullptr;
  ASSERT_EQ(task->get_onEnd(&back), S_OK);
  EXPECT_EQ(back, &onEnd);
  back->Release();

  ASSERT_EQ(task->Start(20), S_OK);
  ASSERT_TRUE(onEnd.waitCalls(1, std::chrono::seconds(30)));
  ASSERT_EQ(task->Start(0), S_OK);
  ASSERT_TRUE(onEnd.waitCalls(2, std::chrono::seconds(30)));
  {
    std::lock_guard lock(onEnd.mutex);
    EXPECT_NE(onEnd.threads[0], std::this_thread::get_id());
    EXPECT_EQ(onEnd.threads[0], onEnd.threads[1]) << "one UI thread";
  }
  EXPECT_TRUE(releaseEnd(task.p, onEnd));
}

TEST_F(HostGcsTest, ACancelledTaskNeverStarts) {
  OnTaskEnd cancelledEnd, otherEnd;
  Ref<ITaskJovexClass> cancelled(lib_.activate<ITaskJovexClass>(u"GCS.TaskJovex"));
  ASSERT_EQ(cancelled->put_onEnd(&cancelledEnd), S_OK);
  using NoArgs = HRESULT (*)(ITaskJovexClass*);
  using StartAt = HRESULT (*)(ITaskJovexClass*, int32_t);
  ASSERT_EQ(testhost::slot<NoArgs>(cancelled.p, 6)(cancelled.p), S_OK) << "Cancel";
  ASSERT_EQ(testhost::slot<StartAt>(cancelled.p, 9)(cancelled.p, 0), S_OK) << "Start";

  // A task started later on another instance ends; the cancelled one was dropped before it.
  Ref<ITaskJovexClass> other(lib_.activate<ITaskJovexClass>(u"GCS.TaskJovex"));
  ASSERT_EQ(other->put_onEnd(&otherEnd), S_OK);
  ASSERT_EQ(other->Start(0), S_OK);
  ASSERT_TRUE(otherEnd.waitCalls(1, std::chrono::seconds(30)));
  EXPECT_EQ(cancelledEnd.calls(), 0u);
  EXPECT_TRUE(releaseEnd(cancelled.p, cancelledEnd));
  EXPECT_TRUE(releaseEnd(other.p, otherEnd));

  HSTRING name = nullptr;
  ASSERT_EQ(cancelled->GetRuntimeClassName(&name), S_OK);
  EXPECT_EQ(lib_.text(name), u"GCS.TaskJovex");
  lib_.deleteString(name);
}

TEST(GcsInterfaceIds, FollowTheNameBasedRule) {
  EXPECT_TRUE(IUtilsJovexClass::IID == tessera::iidOf("GCS.IUtilsJovexClass"));
  EXPECT_TRUE(DownloaderJovexOnFail::IID == tessera::iidOf("GCS.DownloaderJovexOnFail"));
  const GUID onFail = {0x2f92a78d, 0x1977, 0x5f0a, {0x9a, 0x93, 0xf1, 0x29, 0x0f, 0x1b, 0x71, 0xa9}};
  EXPECT_TRUE(DownloaderJovexOnFail::IID == onFail);
  EXPECT_TRUE(ITaskJovexClass::IID == tessera::iidOf("GCS.ITaskJovexClass"));
  EXPECT_TRUE(TaskJovexTaskEnd::IID == tessera::iidOf("GCS.TaskJovexTaskEnd"));
}

}  // namespace
