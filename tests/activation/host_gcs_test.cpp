// The network and device services as a host game sees them: UtilsJovex, DownloaderJovex,
// RequestJovex, PingHostsJovex, AsyncHashJovex and TaskJovex activated by name from the dlopen'ed library,
// delegates implemented here, a real download, signed requests and host checks against the dev
// server on 127.0.0.1.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "content_hash.h"
#include "dev_server.h"
#include "tessera/host.h"
#include "host_delegates.h"
#include "host_fixture.h"
#include "support/temp_dir.h"
#include "tessera/gcs.h"

namespace {

using namespace GCS;
using tessera::host::Library;
using tessera::host::Ref;

// A host delegate: counts its references and records its calls.
template <class Interface>
using HostDelegate = testhost::CountedDelegate<Interface>;
using testhost::released;

// Drives the library as a host would, against a dev server on this machine: download, signed
// requests, host checks, hashes, cache and tasks. Delegates defined here are called by the
// library, often on its own threads; they record each call under a mutex in Events, Texts or
// OnTaskEnd, and the test waits on the condition variable before it checks. Many calls go by slot
// number instead of by method name, which pins the binary layout of the interfaces. Delegates live
// on the test's stack, so the library must let go of them before they leave scope, either by being
// handed null or by the death of the object that holds them.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int32_t> failCodes;
  std::vector<int32_t> finished;
  uint64_t lastCurrent = 0, lastTotal = 0;
  int progressCalls = 0;
  std::vector<bool> network;

  // True once a download has failed or finished, false when the time runs out. Progress does not
  // count as an end, so a caller still has to check which of the two lists was filled.
  bool waitEnd(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return !failCodes.empty() || !finished.empty(); });
  }
};

// Keeps the error code and drops the first argument. It holds the Events by reference, so the
// Events must be declared before the delegate.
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
    // Keeps the number of calls and the latest pair only. Nobody is notified, because waitEnd does
    // not look at progress.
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
// Does not notify: the test reads the list directly after Init, which has to raise the delegate
// before it returns.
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

using testhost::ascii;

using platform::test::readFile;

// Passes "local" to the base, so the library's folder lies beside the served "files" folder, and
// what the library writes does not mix with what the server hands out.
class HostGcsTest : public testhost::HostFolderTest {
 protected:
  HostGcsTest() : HostFolderTest("local") {}

  void SetUp() override {
    // Must come first: it creates folder_, on which the paths below are built.
    HostFolderTest::SetUp();
    // The lib_ member is constructed before SetUp runs, so this is set before the first activation
    // but after the Library object exists.
    setenv("TESSERA_PACKAGE_VERSION", "3.4.5.6", 1);
    std::filesystem::create_directories(folder_ / "files" / "levels");
    // Gives the file varying bytes, so that lost or misplaced parts show in the comparison: byte 1
    // is 131 >> 3 = 16, byte 2 is 262 >> 3 = 32. The pattern repeats after 2048 bytes.
    for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>((i * 131) >> 3);
    std::ofstream(folder_ / "files" / "levels" / "pack1.bin", std::ios::binary) << body_;
    devserver::Options options;
    options.filesRoot = folder_ / "files";
    server_ = std::make_unique<devserver::DevServer>(options);
    server_->start();
  }
  void TearDown() override {
    // The server goes before the folder it serves files from is removed.
    server_.reset();
    HostFolderTest::TearDown();
  }

  std::string body_ = std::string(70000, '\0');
  std::unique_ptr<devserver::DevServer> server_;
  // A test's Refs are locals of its body, so they are gone before this member is destroyed.
  Library lib_;
};

TEST_F(HostGcsTest, DownloadsAFileThroughTheAbi) {
  Ref<IUtilsJovexClass> utils(lib_.activate<IUtilsJovexClass>(u"GCS.UtilsJovex"));
  Events events;
  OnNetwork onNetwork(events);
  // Has to be set before Init, since the call that Init makes is what the check two lines down
  // looks for.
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
  // The count starts at 1 for the test's own hold, so anything above 1 is a reference held by the
  // library.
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
    // With 70000 bytes in all, 69 calls mean that one call covers about 1014 bytes or fewer on
    // average.
    EXPECT_GE(events.progressCalls, 69);
  }
  // The path put above was levels/pack1.bin, but the file lands directly in DLC: the folder part
  // is dropped on disk, while get_path below still returns it, with a backslash.
  EXPECT_EQ(readFile(folder_ / "local" / "DLC" / "pack1.bin"), body_);
  HSTRING normalised = nullptr;
  ASSERT_EQ(downloader->get_path(&normalised), S_OK);
  EXPECT_EQ(lib_.text(normalised), u"levels\\pack1.bin");
  lib_.deleteString(normalised);
  EXPECT_EQ(server_->requests().front().header("Player"), std::optional<std::string>("host player"));

  DownloaderJovexOnFinish* back = nullptr;
  ASSERT_EQ(downloader->get_onFinish(&back), S_OK);
  EXPECT_EQ(back, &onFinish);
  // The getter handed out a reference of its own. Left unreleased, it would keep the count above 1
  // and make the released check below fail after its full wait.
  back->Release();

  const std::string log = readFile(folder_ / "local" / "Logs" / "channel.log");
  EXPECT_NE(log.find("activity INIT\n"), std::string::npos) << log;
  downloader->put_onFail(nullptr);
  downloader->put_onProgress(nullptr);
  downloader->put_onFinish(nullptr);
  // Waits, because a library thread may still hold a copy for a moment after the delegate was
  // replaced.
  EXPECT_TRUE(released(onFinish)) << "released when replaced";
  // The instance's state stays subscribed for the life of the process; this delegate does not.
  utils->put_onNetworkStatusChange(nullptr);
  // Checked at once, without a wait: the reference must be gone by the time the put with null
  // returns.
  EXPECT_EQ(onNetwork.refs.load(), 1u);
}

TEST_F(HostGcsTest, FailuresReachTheHostAsCodesOrCallResults) {
  Ref<IUtilsJovexClass> utils(lib_.activate<IUtilsJovexClass>(u"GCS.UtilsJovex"));
  ASSERT_EQ(utils->Init(), S_OK);
  Ref<IUtilsJovexStatic> statics(lib_.factoryAs<IUtilsJovexStatic>(u"GCS.UtilsJovex"));
  // Before the downloader: the library's reference to the delegate goes with the downloader.
  Events events;
  OnFail onFail(events);
  Ref<IDownloaderJovexClass> downloader(lib_.activate<IDownloaderJovexClass>(u"GCS.DownloaderJovex"));

  // Starts at -1, which is no valid id, so the check after the failed Start shows that the out
  // value was left alone.
  int32_t id = -1;
  EXPECT_TRUE(FAILED(downloader->Start(&id))) << "no path";
  EXPECT_EQ(id, -1);

  downloader->put_onFail(&onFail);
  HSTRING path = lib_.string(u"x.bin");
  downloader->put_path(path);
  lib_.deleteString(path);
  // Set through the factory's static interface, not on the downloader, and yet it decides how the
  // downloader's next Start ends.
  ASSERT_EQ(statics->put_connectedToInternet(false), S_OK);
  bool connected = true;
  ASSERT_EQ(statics->get_connectedToInternet(&connected), S_OK);
  EXPECT_FALSE(connected);
  // Unlike the missing path, this failure does not show in the result: Start returns S_OK and the
  // delegate gets the code.
  ASSERT_EQ(downloader->Start(&id), S_OK);
  {
    std::lock_guard lock(events.mutex);
    ASSERT_EQ(events.failCodes.size(), 1u) << "no url: reported before Start returned";
    EXPECT_EQ(events.failCodes[0], static_cast<int32_t>(DownloaderErrorCode::NoInternetConnection));
  }
  // Puts the flag back, as it belongs to the class and would otherwise stay off for whatever runs
  // next in this process.
  statics->put_connectedToInternet(true);

  HSTRING message = lib_.string(u"host says\nhello");
  EXPECT_EQ(statics->LogError(message), S_OK);
  lib_.deleteString(message);
  const std::string log = readFile(folder_ / "local" / "Logs" / "channel.log");
  // No size was put on this downloader. The log tells of that, although the code the delegate
  // received was the one for the connection.
  EXPECT_NE(log.find("message Unable to download file: File Size can not be 0\n"), std::string::npos) << log;
  // The newline inside the message is written as a backslash and an n, so one message stays on one
  // line of the log.
  EXPECT_NE(log.find("message host says\\nhello\n"), std::string::npos) << log;
}

TEST_F(HostGcsTest, OperationsSitAtTheirSlots) {
  Ref<IUtilsJovexClass> utils(lib_.activate<IUtilsJovexClass>(u"GCS.UtilsJovex"));
  using NoArgs = HRESULT (*)(IUtilsJovexClass*);
  // Takes the function at a position of the object's table and passes the object as an explicit
  // first argument. IUnknown and IInspectable fill slots 0 to 5 with three methods each, so an
  // interface's own methods start at 6. Moving a method in the interface shifts these numbers and
  // breaks hosts that were built against them.
  EXPECT_EQ(tessera::host::slot<NoArgs>(utils.p, 20)(utils.p), S_OK) << "Init";
  using GetInt = HRESULT (*)(IUtilsJovexClass*, int32_t*);
  int32_t build = 0;
  EXPECT_EQ(tessera::host::slot<GetInt>(utils.p, 7)(utils.p, &build), S_OK) << "GetBuild";
  EXPECT_EQ(build, 5);
  using GetText = HRESULT (*)(IUtilsJovexClass*, HSTRING*);
  // Calls a getter by slot, checks its result and frees the string. Narrowing each UTF-16 unit to
  // a char is enough here, because the texts that are compared are expected to be ASCII.
  auto text = [&](int slot) {
    HSTRING s = nullptr;
    EXPECT_EQ(tessera::host::slot<GetText>(utils.p, slot)(utils.p, &s), S_OK) << slot;
    const std::u16string value = lib_.text(s);
    lib_.deleteString(s);
    return std::string(value.begin(), value.end());
  };
  EXPECT_EQ(text(19), "3.4") << "GetVersion";
  // The library adds the closing slash, which the folder's own path does not have.
  EXPECT_EQ(text(17), (folder_ / "local").string() + "/") << "GetPathToRootFolder";
  EXPECT_TRUE(std::regex_match(text(16), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"))) << "GetOSVersion";
  EXPECT_TRUE(std::regex_match(text(9), std::regex("[0-9a-f]{8}-([0-9a-f]{4}-){3}[0-9a-f]{12}"))) << "GetDeviceIdentifier";
  EXPECT_TRUE(std::regex_match(text(10), std::regex("[A-Z]{2,3}"))) << "GetDeviceLanguage";
  EXPECT_TRUE(std::regex_match(text(12), std::regex("[A-Z0-9]{2,3}"))) << "GetDeviceRegion";
  text(11);  // GetDeviceModel: whatever the machine says, possibly nothing
  using GetU64 = HRESULT (*)(IUtilsJovexClass*, uint64_t*);
  uint64_t number = 0;
  EXPECT_EQ(tessera::host::slot<GetU64>(utils.p, 15)(utils.p, &number), S_OK) << "GetFreeSpaceOnDevice";
  EXPECT_GT(number, 0u);
  // Cleared so that the free space left in it cannot make the uptime check pass.
  number = 0;
  EXPECT_EQ(tessera::host::slot<GetU64>(utils.p, 18)(utils.p, &number), S_OK) << "GetUpTime";
  EXPECT_GT(number, 0u);
  EXPECT_EQ(tessera::host::slot<GetU64>(utils.p, 18)(utils.p, nullptr), E_POINTER);
  using HashText = HRESULT (*)(IUtilsJovexClass*, HSTRING, HSTRING*);
  HSTRING abc = lib_.string(u"abc");
  HSTRING digest = nullptr;
  EXPECT_EQ(tessera::host::slot<HashText>(utils.p, 8)(utils.p, abc, &digest), S_OK) << "GetDataHash";
  // The SHA-1 of the three bytes abc, in lower-case hex.
  EXPECT_EQ(lib_.text(digest), u"a9993e364706816aba3e25717850c26c9cd0d89d");
  lib_.deleteString(digest);
  lib_.deleteString(abc);

  Ref<IUtilsJovexStatic> statics(lib_.factoryAs<IUtilsJovexStatic>(u"GCS.UtilsJovex"));
  using PutBool = HRESULT (*)(IUtilsJovexStatic*, bool);
  using GetBool = HRESULT (*)(IUtilsJovexStatic*, bool*);
  // Slots count per interface, so 8 here has nothing to do with slot 8 of the instance interface
  // above. Writing at 8 and reading at 6 shows that both reach the same flag.
  ASSERT_EQ(tessera::host::slot<PutBool>(statics.p, 8)(statics.p, false), S_OK);
  // Starts as the opposite of the expected value, so a getter that writes nothing fails the check.
  bool value = true;
  ASSERT_EQ(tessera::host::slot<GetBool>(statics.p, 6)(statics.p, &value), S_OK);
  EXPECT_FALSE(value);
  tessera::host::slot<PutBool>(statics.p, 8)(statics.p, true);

  Ref<IDownloaderJovexClass> downloader(lib_.activate<IDownloaderJovexClass>(u"GCS.DownloaderJovex"));
  using PutInt = HRESULT (*)(IDownloaderJovexClass*, int32_t);
  using GetSize = HRESULT (*)(IDownloaderJovexClass*, int32_t*);
  // Written at one slot and read back at another: getting 99 again shows that both numbers belong
  // to the same property.
  ASSERT_EQ(tessera::host::slot<PutInt>(downloader.p, 13)(downloader.p, 99), S_OK);
  int32_t size = 0;
  ASSERT_EQ(tessera::host::slot<GetSize>(downloader.p, 6)(downloader.p, &size), S_OK);
  EXPECT_EQ(size, 99);
  HSTRING name = nullptr;
  ASSERT_EQ(downloader->GetRuntimeClassName(&name), S_OK);
  EXPECT_EQ(lib_.text(name), u"GCS.DownloaderJovex");
  lib_.deleteString(name);
}

// Collects what several kinds of delegate report, as text in order of arrival. Tests read items
// without the mutex, so they may do so only when no further delegate call is due.
struct Texts {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::u16string> items;

  void push(std::u16string item) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(item));
    changed.notify_all();
  }
  // The count is the total since the start, not the number of new items: a test waits for 1 after
  // its first request and for 2 after its second.
  bool waitFor(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return items.size() >= count; });
  }
};

class OnSuccess final : public HostDelegate<RequestJovexOnSuccess> {
 public:
  OnSuccess(const Library& lib, Texts& t) : lib_(lib), t_(t) {}
  HRESULT Invoke(HSTRING data, HSTRING hash) override {
    // One text holds both arguments, as in "ok {body} hash", so a single comparison covers the
    // kind of outcome, the data and the hash.
    t_.push(u"ok " + lib_.text(data) + u" " + lib_.text(hash));
    return S_OK;
  }
  const Library& lib_;
  Texts& t_;
};
class OnRequestFail final : public HostDelegate<RequestJovexOnFail> {
 public:
  OnRequestFail(const Library& lib, Texts& t) : lib_(lib), t_(t) {}
  HRESULT Invoke(HSTRING message, int32_t code) override {
    // Goes through a narrow string because the standard library has no to_string for UTF-16. A 404
    // ends up as "fail Not Found 404".
    const std::string number = std::to_string(code);
    t_.push(u"fail " + lib_.text(message) + u" " + std::u16string(number.begin(), number.end()));
    return S_OK;
  }
  const Library& lib_;
  Texts& t_;
};
class OnPingFinish final : public HostDelegate<PingHostsJovexOnFinish> {
 public:
  explicit OnPingFinish(Texts& t) : t_(t) {}
  HRESULT Invoke(bool connected) override {
    t_.push(connected ? u"true" : u"false");
    return S_OK;
  }
  Texts& t_;
};
class OnHash final : public HostDelegate<AsyncHashJovexFinish> {
 public:
  OnHash(const Library& lib, Texts& t) : lib_(lib), t_(t) {}
  HRESULT Invoke(HSTRING hash) override {
    t_.push(lib_.text(hash));
    return S_OK;
  }
  const Library& lib_;
  Texts& t_;
};

TEST_F(HostGcsTest, SignedRequestsAndHostChecksThroughTheAbi) {
  server_->setSecret("host-key");
  // Queued under "ss", the value that the request's cm field carries, so this is the answer that
  // the signed request below receives.
  server_->enqueue("ss", {.text = "{\"Stamp\":1}"});
  Ref<IUtilsJovexClass> utils(lib_.activate<IUtilsJovexClass>(u"GCS.UtilsJovex"));
  ASSERT_EQ(utils->Init(), S_OK);
  Ref<IRequestJovexClass> request(lib_.activate<IRequestJovexClass>(u"GCS.RequestJovex"));
  Texts outcomes;
  OnSuccess onSuccess(lib_, outcomes);
  OnRequestFail onFail(lib_, outcomes);
  const std::string body = "{\"cm\":\"ss\"}";
  using PutText = HRESULT (*)(IRequestJovexClass*, HSTRING);
  auto put = [&](int slot, const std::string& value) {
    HSTRING s = lib_.string(ascii(value));
    EXPECT_EQ(tessera::host::slot<PutText>(request.p, slot)(request.p, s), S_OK) << slot;
    lib_.deleteString(s);
  };
  put(15, server_->adUrl());
  put(11, body);
  // The hash covers the exact bytes of body under the server's secret. Changing either one without
  // the other makes signatureValid false further down.
  put(12, devserver::contentHash("host-key", body));
  using PutSuccess = HRESULT (*)(IRequestJovexClass*, RequestJovexOnSuccess*);
  using PutFail = HRESULT (*)(IRequestJovexClass*, RequestJovexOnFail*);
  ASSERT_EQ(tessera::host::slot<PutSuccess>(request.p, 14)(request.p, &onSuccess), S_OK);
  ASSERT_EQ(tessera::host::slot<PutFail>(request.p, 13)(request.p, &onFail), S_OK);
  using GetText = HRESULT (*)(IRequestJovexClass*, HSTRING*);
  HSTRING url = nullptr;
  // Slot 10 reads what slot 15 wrote, which ties the two numbers to the url.
  ASSERT_EQ(tessera::host::slot<GetText>(request.p, 10)(request.p, &url), S_OK);
  EXPECT_EQ(lib_.text(url), ascii(server_->adUrl()));
  lib_.deleteString(url);
  RequestJovexOnFail* back = nullptr;
  ASSERT_EQ(tessera::host::slot<HRESULT (*)(IRequestJovexClass*, RequestJovexOnFail**)>(request.p, 8)(request.p, &back), S_OK);
  EXPECT_EQ(back, &onFail);
  back->Release();

  using Post = HRESULT (*)(IUtilsJovexClass*, IRequestJovexClass*);
  ASSERT_EQ(tessera::host::slot<Post>(utils.p, 22)(utils.p, request.p), S_OK) << "PostRequest";
  ASSERT_TRUE(outcomes.waitFor(1));
  // The hash the host receives is that of the answer, not of the request, made with the same key.
  EXPECT_EQ(outcomes.items[0], u"ok {\"Stamp\":1} " + ascii(devserver::contentHash("host-key", "{\"Stamp\":1}")));
  EXPECT_TRUE(server_->requests().at(0).signatureValid);

  // Only the address changes. Body and hash stay as they were, so the failure comes from the
  // address alone.
  put(15, server_->url("/no/such/api"));
  ASSERT_EQ(utils->PostRequest(request.p), S_OK);
  ASSERT_TRUE(outcomes.waitFor(2));
  EXPECT_EQ(outcomes.items[1], u"fail Not Found 404");
  put(15, "relative/address");
  ASSERT_EQ(utils->PostRequest(request.p), S_OK);
  // No wait here: an address that cannot be used is reported inside the PostRequest call, which
  // itself still returns S_OK.
  EXPECT_EQ(outcomes.items.size(), 3u) << "reported before PostRequest returned";
  // Checks only the closing code 0, where the failure before it had the HTTP status, and leaves
  // the wording of the message open.
  EXPECT_EQ(outcomes.items[2].substr(outcomes.items[2].size() - 2), u" 0");

  EXPECT_EQ(utils->PostRequest(nullptr), E_INVALIDARG);
  Ref<IAsyncHashJovexClass> other(lib_.activate<IAsyncHashJovexClass>(u"GCS.AsyncHashJovex"));
  // The cast passes an object of another class under the wrong type, so PostRequest has to find
  // out from the object itself that it is no request.
  EXPECT_EQ(utils->PostRequest(reinterpret_cast<IRequestJovexClass*>(other.p)), E_INVALIDARG) << "not a RequestJovex";

  Ref<IPingHostsJovexClass> ping(lib_.activate<IPingHostsJovexClass>(u"GCS.PingHostsJovex"));
  Texts results;
  OnPingFinish onFinish(results);
  using AddHost = HRESULT (*)(IPingHostsJovexClass*, HSTRING);
  // One entry that is no address and one that the server answers. The expected "true" shows that a
  // bad entry does not spoil the result for a good one.
  for (const std::string& host : {std::string("not an address"), server_->url("/files/levels/pack1.bin")}) {
    HSTRING s = lib_.string(ascii(host));
    ASSERT_EQ(tessera::host::slot<AddHost>(ping.p, 6)(ping.p, s), S_OK);
    lib_.deleteString(s);
  }
  ASSERT_EQ(tessera::host::slot<HRESULT (*)(IPingHostsJovexClass*, PingHostsJovexOnFinish*)>(ping.p, 9)(ping.p, &onFinish), S_OK);
  ASSERT_EQ(tessera::host::slot<HRESULT (*)(IPingHostsJovexClass*)>(ping.p, 7)(ping.p), S_OK) << "Check";
  ASSERT_TRUE(results.waitFor(1));
  EXPECT_EQ(results.items[0], u"true");
  EXPECT_EQ(server_->requests().back().method, "HEAD");
  HSTRING name = nullptr;
  ASSERT_EQ(ping->GetRuntimeClassName(&name), S_OK);
  EXPECT_EQ(lib_.text(name), u"GCS.PingHostsJovex");
  lib_.deleteString(name);

  // The delegates were declared after request and ping and are destroyed before them, so those
  // objects must not hold them any longer.
  request->put_onSuccessDelegate(nullptr);
  request->put_onFailDelegate(nullptr);
  ping->put_onFinish(nullptr);
  EXPECT_TRUE(released(onSuccess) && released(onFail) && released(onFinish));
}

// Text leaves as UTF-8 (an unpaired surrogate as U+FFFD) where it is hashed, posted or written
// to the log file, and bytes from the server that are not UTF-8 reach the host as U+FFFD.
TEST_F(HostGcsTest, TextLeavesAsUtf8AndArrivesFromOutsideAsUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  Ref<IUtilsJovexClass> utils(lib_.activate<IUtilsJovexClass>(u"GCS.UtilsJovex"));
  ASSERT_EQ(utils->Init(), S_OK);
  auto dataHash = [&](const std::u16string& text) {
    HSTRING in = lib_.string(text), out = nullptr;
    EXPECT_EQ(utils->GetDataHash(in, &out), S_OK);
    const std::u16string digest = lib_.text(out);
    lib_.deleteString(in);
    lib_.deleteString(out);
    return std::string(digest.begin(), digest.end());
  };
  struct HashCase {
    std::u16string text;
    const char* sha1;  // of the text's UTF-8
  };
  // The second and third rows share a digest because a lone surrogate is replaced before hashing
  // and so equals a real U+FFFD. The fourth has two surrogates in the wrong order, which form no
  // pair and count as two replacements.
  const HashCase hashes[] = {
      {u"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {std::u16string(u"x") + char16_t(0xD83D) + u"y", "419cc488e3cd672a7d886103f20bfe21ebc0c5a4"},  // x EF BF BD y
      {u"x\uFFFDy", "419cc488e3cd672a7d886103f20bfe21ebc0c5a4"},
      {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "8750ec9ddfe293cd1dc39b4245c21c270f8f52b7"},
      {u"x\U0001F600y", "83dcfabe3ea94d89e8af8cb6323312106b99a683"},  // a pair stays itself
  };
  for (const auto& c : hashes) EXPECT_EQ(dataHash(c.text), c.sha1) << c.sha1;

  server_->setSecret("host-key");
  Ref<IRequestJovexClass> request(lib_.activate<IRequestJovexClass>(u"GCS.RequestJovex"));
  Texts outcomes;
  OnSuccess onSuccess(lib_, outcomes);
  ASSERT_EQ(request->put_onSuccessDelegate(&onSuccess), S_OK);
  auto put = [&](HRESULT (IRequestJovexClass::*setter)(HSTRING), const std::u16string& value) {
    HSTRING s = lib_.string(value);
    EXPECT_EQ((request.p->*setter)(s), S_OK);
    lib_.deleteString(s);
  };
  put(&IRequestJovexClass::put_url, ascii(server_->adUrl()));
  struct PostCase {
    const char* name;
    std::u16string value;  // the host's text inside the body
    std::string sent;      // its bytes on the wire
    std::string answered;  // bytes of the server's answer inside its body
    std::u16string read;   // what the host reads of them
  };
  // The first answer holds ED A0 BD, the surrogate D83D written as three bytes; that is not valid
  // UTF-8 and is read as one U+FFFD. In the last one, FF and the cut-off C3 become one U+FFFD
  // each, and the quote after C3 must survive. Its literal is split because the b would otherwise
  // be read as part of the hex escape.
  const PostCase posts[] = {
      {"lone high surrogate", std::u16string(u"x") + char16_t(0xD83D) + u"y", "x" + fffd + "y", "x\xED\xA0\xBDy",
       u"x\uFFFDy"},
      {"lone low surrogate", std::u16string{char16_t(0xDE00)}, fffd, "\xED\xB8\x80", u"\uFFFD"},
      {"a pair", u"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"bytes that are no UTF-8", u"\u00e9", "\xC3\xA9", "a\xFF" "b\xC3", u"a\uFFFDb\uFFFD"},
  };
  // Outcomes pile up over the rows, so each row waits for one more than the row before.
  size_t done = 0;
  for (const auto& c : posts) {
    SCOPED_TRACE(c.name);
    // Makes this row's request the only one on record, as the size check and index 0 below expect.
    server_->clearRequests();
    const std::string answer = "{\"t\":\"" + c.answered + "\"}";
    server_->enqueue("ss", {.text = answer});
    // The body as bytes after replacement. The host has to sign these and not its own UTF-16 text,
    // otherwise the signature does not match what is sent.
    const std::string wire = "{\"cm\":\"ss\",\"t\":\"" + c.sent + "\"}";
    put(&IRequestJovexClass::put_data, u"{\"cm\":\"ss\",\"t\":\"" + c.value + u"\"}");
    put(&IRequestJovexClass::put_hash, ascii(devserver::contentHash("host-key", wire)));
    ASSERT_EQ(utils->PostRequest(request.p), S_OK);
    ASSERT_TRUE(outcomes.waitFor(++done));
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(server_->requests()[0].body, wire);
    EXPECT_TRUE(server_->requests()[0].signatureValid);
    // The text shows the replacements, but the hash is that of the answer's bytes as the server
    // sent them.
    EXPECT_EQ(outcomes.items.back(),
              u"ok {\"t\":\"" + c.read + u"\"} " + ascii(devserver::contentHash("host-key", answer)));
  }

  Ref<IUtilsJovexStatic> statics(lib_.factoryAs<IUtilsJovexStatic>(u"GCS.UtilsJovex"));
  HSTRING message = lib_.string(std::u16string(u"lone ") + char16_t(0xD83D) + u" unit");
  EXPECT_EQ(statics->LogError(message), S_OK);
  lib_.deleteString(message);
  const std::string log = readFile(folder_ / "local" / "Logs" / "channel.log");
  EXPECT_NE(log.find("message lone " + fffd + " unit\n"), std::string::npos) << log;

  request->put_onSuccessDelegate(nullptr);
  EXPECT_TRUE(released(onSuccess));
}

TEST_F(HostGcsTest, HashesAndTheSettingsCacheThroughTheAbi) {
  // Nothing is downloaded in this test, so the folder and the file to be hashed are made by hand.
  std::filesystem::create_directories(folder_ / "local" / "DLC");
  std::ofstream(folder_ / "local" / "DLC" / "a.bin", std::ios::binary) << "abc";
  Ref<IUtilsJovexClass> utils(lib_.activate<IUtilsJovexClass>(u"GCS.UtilsJovex"));
  ASSERT_EQ(utils->Init(), S_OK);
  const std::u16string md5 = u"900150983cd24fb0d6963f7d28e17f72";

  Ref<IAsyncHashJovexClass> hash(lib_.activate<IAsyncHashJovexClass>(u"GCS.AsyncHashJovex"));
  Texts hashes;
  OnHash onHash(lib_, hashes);
  HSTRING path = lib_.string(u"DLC/a.bin");
  ASSERT_EQ(tessera::host::slot<HRESULT (*)(IAsyncHashJovexClass*, HSTRING)>(hash.p, 9)(hash.p, path), S_OK) << "put_path";
  ASSERT_EQ(tessera::host::slot<HRESULT (*)(IAsyncHashJovexClass*, AsyncHashJovexFinish*)>(hash.p, 8)(hash.p, &onHash), S_OK);
  // The hash object only carries the path and the delegate; the work is started by passing it to
  // UtilsJovex, and the digest arrives through the delegate.
  ASSERT_EQ(tessera::host::slot<HRESULT (*)(IUtilsJovexClass*, IAsyncHashJovexClass*)>(utils.p, 13)(utils.p, hash.p), S_OK)
      << "GetFileHashAsync";
  ASSERT_TRUE(hashes.waitFor(1));
  EXPECT_EQ(hashes.items[0], md5);
  HSTRING direct = nullptr;
  // The direct call returns the digest itself and must agree with the one from the delegate for
  // the same path.
  ASSERT_EQ(tessera::host::slot<HRESULT (*)(IUtilsJovexClass*, HSTRING, HSTRING*)>(utils.p, 14)(utils.p, path, &direct), S_OK)
      << "GetFileHash";
  EXPECT_EQ(lib_.text(direct), md5);
  lib_.deleteString(direct);
  lib_.deleteString(path);
  EXPECT_EQ(utils->GetFileHashAsync(nullptr), E_INVALIDARG);

  std::u16string long_text;
  // Makes 9000 letters that run through the alphabet, so a lost or shifted part would show. The
  // emoji adds a surrogate pair, 9002 units in all, which must come back unbroken at the very end.
  for (int i = 0; i < 9000; ++i) long_text += static_cast<char16_t>(u'a' + i % 26);
  long_text += u"\U0001F600";
  HSTRING key = lib_.string(u"profile");
  HSTRING value = lib_.string(long_text);
  ASSERT_EQ(tessera::host::slot<HRESULT (*)(IUtilsJovexClass*, HSTRING, HSTRING)>(utils.p, 24)(utils.p, key, value), S_OK)
      << "SaveCache";
  HSTRING loaded = nullptr;
  ASSERT_EQ(tessera::host::slot<HRESULT (*)(IUtilsJovexClass*, HSTRING, HSTRING*)>(utils.p, 21)(utils.p, key, &loaded), S_OK)
      << "LoadCache";
  EXPECT_EQ(lib_.text(loaded), long_text);
  lib_.deleteString(loaded);
  EXPECT_EQ(utils->SaveCache(nullptr, value), S_OK) << "a null key stores nothing";
  HSTRING none = lib_.string(u"never saved");
  // A key that was not saved is no error: the call succeeds and gives an empty text, which the
  // host still has to delete.
  ASSERT_EQ(utils->LoadCache(none, &loaded), S_OK);
  EXPECT_EQ(lib_.text(loaded), u"");
  EXPECT_NE(loaded, nullptr) << "the empty text, not null";
  lib_.deleteString(loaded);
  for (HSTRING s : {key, value, none}) lib_.deleteString(s);
  hash->put_onFinish(nullptr);
  EXPECT_TRUE(released(onHash));
}

// A TaskJovexTaskEnd that records the threads it was invoked on.
class OnTaskEnd final : public HostDelegate<TaskJovexTaskEnd> {
 public:
  // Notes the calling thread, since the tests check where the end was raised as well as how often.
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
  // For a test that expects no call and therefore has nothing to wait for; the lock is needed as a
  // call could come in at the same time.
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
  // The library's own hold has to go first, otherwise the count could not fall to 1. The loop then
  // waits at least 30 seconds (30000 times 1 ms) before it gives up and returns false.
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
  // Waiting for the first end before the second Start keeps the two recorded threads in the order
  // of the starts.
  ASSERT_TRUE(onEnd.waitCalls(1, std::chrono::seconds(30)));
  // The same task is started again after it has ended, so one instance can be used more than once,
  // and a time out of 0 still goes through the delegate.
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
  // Declared before the tasks, so both delegates outlive them even when an assertion leaves the
  // test early.
  OnTaskEnd cancelledEnd, otherEnd;
  Ref<ITaskJovexClass> cancelled(lib_.activate<ITaskJovexClass>(u"GCS.TaskJovex"));
  ASSERT_EQ(cancelled->put_onEnd(&cancelledEnd), S_OK);
  using NoArgs = HRESULT (*)(ITaskJovexClass*);
  using StartAt = HRESULT (*)(ITaskJovexClass*, int32_t);
  ASSERT_EQ(tessera::host::slot<NoArgs>(cancelled.p, 6)(cancelled.p), S_OK) << "Cancel";
  // Start after Cancel still reports S_OK. The host learns of the refusal only by the end that
  // does not come.
  ASSERT_EQ(tessera::host::slot<StartAt>(cancelled.p, 9)(cancelled.p, 0), S_OK) << "Start";

  // A task started later on another instance ends; the cancelled one was dropped before it.
  Ref<ITaskJovexClass> other(lib_.activate<ITaskJovexClass>(u"GCS.TaskJovex"));
  ASSERT_EQ(other->put_onEnd(&otherEnd), S_OK);
  ASSERT_EQ(other->Start(0), S_OK);
  ASSERT_TRUE(otherEnd.waitCalls(1, std::chrono::seconds(30)));
  EXPECT_EQ(cancelledEnd.calls(), 0u);
  // A cancelled task holds its delegate like any other, so it has to be let go of as well.
  EXPECT_TRUE(releaseEnd(cancelled.p, cancelledEnd));
  EXPECT_TRUE(releaseEnd(other.p, otherEnd));

  HSTRING name = nullptr;
  ASSERT_EQ(cancelled->GetRuntimeClassName(&name), S_OK);
  EXPECT_EQ(lib_.text(name), u"GCS.TaskJovex");
  lib_.deleteString(name);
}
TEST(GcsInterfaceIds, FollowTheNameBasedRule) {
  EXPECT_TRUE(ITaskJovexClass::IID == tessera::iidOf("GCS.ITaskJovexClass"));
  EXPECT_TRUE(TaskJovexTaskEnd::IID == tessera::iidOf("GCS.TaskJovexTaskEnd"));
  EXPECT_TRUE(IUtilsJovexClass::IID == tessera::iidOf("GCS.IUtilsJovexClass"));
  EXPECT_TRUE(DownloaderJovexOnFail::IID == tessera::iidOf("GCS.DownloaderJovexOnFail"));
  // Written out as a literal to pin the rule itself: the comparisons above would still hold if
  // iidOf and the declared ids changed together, while this one would fail.
  const GUID onFail = {0x2f92a78d, 0x1977, 0x5f0a, {0x9a, 0x93, 0xf1, 0x29, 0x0f, 0x1b, 0x71, 0xa9}};
  EXPECT_TRUE(DownloaderJovexOnFail::IID == onFail);
}

}  // namespace
