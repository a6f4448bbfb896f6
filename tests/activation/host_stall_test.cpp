// Exchanges that wait on the network hold no thread of the library: with 16 exchanges held by a
// server that never answers, the other work of every component still completes, through the ABI
// as a host game calls it. The held exchanges then end with their time-out.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "content_hash.h"
#include "dev_server.h"
#include "host_delegates.h"
#include "host_fixture.h"
#include "host_parameters.h"
#include "silent_server.h"
#include "support/loopback_server.h"
#include "tessera/adsystem.h"
#include "tessera/gcs.h"
#include "tessera/host.h"
#include "tessera/mirelonjovex.h"

namespace {

using tessera::host::Library;
using tessera::host::Ref;

// Held exchanges in all. The test waits for this many connections before starting other work and
// for this many time-outs at the end.
constexpr int kHeld = 16;

constexpr auto kPatience = std::chrono::seconds(60);  // bounds every wait; never reached when things work

// A host delegate of an IUnknown-based interface that lives to the end of the process.
template <class Interface>
using Delegate = testhost::StaticDelegate<Interface>;
using testhost::Heard;

// The name tells apart the instances that share one Heard: the held request and the healthy one
// record under different words.
struct PostOk final : Delegate<GCS::RequestJovexOnSuccess> {
  explicit PostOk(Heard& h, const char* n) : heard(h), name(n) {}
  HRESULT Invoke(HSTRING, HSTRING) override { return heard.add(name), S_OK; }
  Heard& heard;
  std::string name;
};
// The code is added to the name, so a held request that ends with 603 is recorded as "held failed
// 603", the text the test waits for.
struct PostFail final : Delegate<GCS::RequestJovexOnFail> {
  explicit PostFail(Heard& h, const char* n) : heard(h), name(n) {}
  HRESULT Invoke(HSTRING, int32_t code) override { return heard.add(name + " " + std::to_string(code)), S_OK; }
  Heard& heard;
  std::string name;
};
struct DownloadFail final : Delegate<GCS::DownloaderJovexOnFail> {
  explicit DownloadFail(Heard& h) : heard(h) {}
  HRESULT Invoke(int32_t, int32_t code) override { return heard.add("download failed " + std::to_string(code)), S_OK; }
  Heard& heard;
};
// Progress is not recorded. The delegate is there only so that the downloader has one to call.
struct DownloadProgress final : Delegate<GCS::DownloaderJovexOnProgress> {
  HRESULT Invoke(int32_t, uint64_t, uint64_t) override { return S_OK; }
};
struct DownloadFinish final : Delegate<GCS::DownloaderJovexOnFinish> {
  explicit DownloadFinish(Heard& h) : heard(h) {}
  HRESULT Invoke(int32_t) override { return heard.add("download"), S_OK; }
  Heard& heard;
};
struct TaskEnd final : Delegate<GCS::TaskJovexTaskEnd> {
  explicit TaskEnd(Heard& h) : heard(h) {}
  HRESULT Invoke() override { return heard.add("task"), S_OK; }
  Heard& heard;
};
// Unlike the static delegates, this listener is created with new and held through a Ref. Success
// and failure are recorded under separate words, and the device id event is ignored because the
// test does not wait on it.
class Session final : public tessera::host::Implements<adsystem::impl::ICommunicator> {
 public:
  explicit Session(Heard& h) : heard_(h) {}
  HRESULT OnCommunicatorResponseReceived() override { return heard_.add("refresh"), S_OK; }
  HRESULT OnCommunicatorResponseReceiveFailed() override { return heard_.add("refresh failed"), S_OK; }
  HRESULT OnCommunicatorDeviceIdLoaded() override { return S_OK; }

 private:
  Heard& heard_;
};
// The verdict is dropped on purpose: what counts here is that the check completes, not whether an
// update was found.
class UpdateCheck final : public tessera::host::Implements<MirelonJovex::ICheckForUpdate> {
 public:
  explicit UpdateCheck(Heard& h) : heard_(h) {}
  HRESULT OnUpdateChecked(bool) override { return heard_.add("update check"), S_OK; }

 private:
  Heard& heard_;
};

using testhost::ascii;

class HostStallTest : public testhost::HostFolderTest {
 protected:
  HostStallTest() : HostFolderTest("local") {}

  void SetUp() override {
    HostFolderTest::SetUp();
    std::filesystem::create_directories(folder_ / "files");
    std::ofstream(folder_ / "files" / "pack.bin", std::ios::binary) << std::string(100000, 'p');
    // The post server and the ad server have different keys, so each request must be signed with
    // the key of the server it goes to.
    posts_ = std::make_unique<devserver::DevServer>(devserver::Options{.secret = "post-key", .filesRoot = folder_ / "files"});
    posts_->start();
    ads_ = std::make_unique<devserver::DevServer>(devserver::Options{.secret = "ad-key"});
    // Queued before the server starts, so the answer is waiting when the session sends its first
    // "ss" request.
    ads_->enqueue("ss", {.body = devserver::Json{{"Refresh", 300}}, .stamp = 1700000000});
    ads_->start();
    store_ = std::make_unique<tessera_test::LoopbackServer>([](httplib::Server& s) {
      s.Get("/store/apps/details", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<div itemprop=\"softwareVersion\">9.0.0.0</div>", "text/html");
      });
    });
    // Read when the library makes its services, at the first activation of this process.
    setenv("TESSERA_HTTP_TIMEOUT_MS", "8000", 1);
    setenv("TESSERA_AD_SERVER_HOST", ("127.0.0.1:" + std::to_string(ads_->port())).c_str(), 1);
    setenv("TESSERA_STORE_SERVER_HOST", ("127.0.0.1:" + std::to_string(store_->port())).c_str(), 1);
  }

  // A RequestJovex to `url` with its delegates set.
  Ref<GCS::IRequestJovexClass> request(const std::string& url, PostOk& ok, PostFail& failed) {
    // The hash is taken over exactly the body that is sent, with the key given to posts_. Changing
    // either one alone would break the signature.
    const std::string body = "{\"cm\":\"ss\"}";
    return testhost::makeRequest(*lib_, url, body, devserver::contentHash("post-key", body), &ok, &failed);
  }

  std::unique_ptr<devserver::DevServer> posts_, ads_;
  std::unique_ptr<tessera_test::LoopbackServer> store_;
  testhost::SilentServer silent_;
  // Declared last and therefore destroyed first, while the servers its exchanges talk to still
  // exist.
  std::unique_ptr<Library> lib_;
};

TEST_F(HostStallTest, HeldExchangesStallNothingElseAndEndWithTheirTimeOut) {
  // Everything the library may call, or release, lives to the end of the process: the library
  // drops its last copies on its own threads just after the calls this test waits for.
  static Heard heard(kPatience);
  // Held and healthy requests get their own pair of delegates, since the test needs to show that
  // one group has finished while the other has not.
  static PostOk heldOk(heard, "held answered"), ok(heard, "post");
  static PostFail heldFailed(heard, "held failed"), failed(heard, "post failed");
  static DownloadFail downloadFailed(heard);
  static DownloadProgress progress;
  static DownloadFinish downloaded(heard);
  static TaskEnd ended(heard);
  lib_ = std::make_unique<Library>();
  Ref<GCS::IUtilsJovexClass> utils(lib_->activate<GCS::IUtilsJovexClass>(u"GCS.UtilsJovex"));
  ASSERT_EQ(utils->Init(), S_OK);

  Ref<GCS::IRequestJovexClass> held(request(silent_.url("/never"), heldOk, heldFailed));
  // One request object is posted 16 times, and each post must open an exchange of its own, as the
  // connection count below confirms.
  for (int i = 0; i < kHeld; ++i) ASSERT_EQ(utils->PostRequest(held.p), S_OK);
  // Bounded: the connections are made before the healthy work starts.
  for (int i = 0; i < 2000 && silent_.accepted() < kHeld; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above gives up after 2000 waits of 5 ms, about 10 seconds. Without this check the
  // healthy work could start before all 16 exchanges were waiting, and finishing it would prove
  // nothing.
  ASSERT_EQ(silent_.accepted(), static_cast<size_t>(kHeld));

  // PostRequest.
  posts_->enqueue("ss", {.text = "{\"Stamp\":1}"});
  // Goes to the answering server with the other delegate pair, so its success is recorded as
  // "post".
  Ref<GCS::IRequestJovexClass> healthy(request(posts_->adUrl(), ok, failed));
  ASSERT_EQ(utils->PostRequest(healthy.p), S_OK);

  // A download.
  Ref<GCS::IDownloaderJovexClass> downloader(lib_->activate<GCS::IDownloaderJovexClass>(u"GCS.DownloaderJovex"));
  HSTRING url = lib_->string(ascii(posts_->url("/files/pack.bin")));
  HSTRING path = lib_->string(u"pack.bin");
  ASSERT_EQ(downloader->put_url(url), S_OK);
  ASSERT_EQ(downloader->put_path(path), S_OK);
  lib_->deleteString(url);
  lib_->deleteString(path);
  // All three delegates are set before Start, because a download may report as soon as it is
  // running.
  ASSERT_EQ(downloader->put_onFail(&downloadFailed), S_OK);
  ASSERT_EQ(downloader->put_onProgress(&progress), S_OK);
  ASSERT_EQ(downloader->put_onFinish(&downloaded), S_OK);
  int32_t id = 0;
  ASSERT_EQ(downloader->Start(&id), S_OK);

  // TaskJovex.Start(0).
  Ref<GCS::ITaskJovexClass> task(lib_->activate<GCS::ITaskJovexClass>(u"GCS.TaskJovex"));
  ASSERT_EQ(task->put_onEnd(&ended), S_OK);
  ASSERT_EQ(task->Start(0), S_OK);

  // An ad refresh.
  Ref<adsystem::impl::IAdSystemStatic> statics(
      lib_->factoryAs<adsystem::impl::IAdSystemStatic>(u"adsystem.impl.AdSystem"));
  Ref<adsystem::impl::IAdSystemClass> system;
  ASSERT_EQ(statics->CreateAdSystemInstance(0, system.put()), S_OK);
  Ref<adsystem::impl::IParametersClass> params(
      lib_->activate<adsystem::impl::IParametersClass>(u"adsystem.impl.Parameters"));
  // setParameters gives the first failure, so one check covers all three keys. The secret must be
  // the one ads_ was made with.
  ASSERT_EQ(testhost::setParameters(*lib_, params.p,
                                    {{adsystem::impl::EKey::COMMUNICATOR_SECRET_KEY, u"ad-key"},
                                     {adsystem::impl::EKey::COMMUNICATOR_APP_ID, u"77"},
                                     {adsystem::impl::EKey::COMMUNICATOR_LANGUAGE, u"en-US"}}),
            S_OK);
  Ref<Session> session(new Session(heard));
  Ref<adsystem::impl::ICommunicatorFactory> communicators(
      lib_->factoryAs<adsystem::impl::ICommunicatorFactory>(u"adsystem.impl.Communicator"));
  Ref<adsystem::impl::ICommunicatorClass> communicator;
  ASSERT_EQ(communicators->CreateInstance(session.p, params.p, communicator.put()), S_OK);
  // Starting the communicator sends the session request, and its answer reaches Session as
  // "refresh".
  ASSERT_EQ(communicator->Start(), S_OK);

  // An update check.
  Ref<UpdateCheck> listener(new UpdateCheck(heard));
  Ref<MirelonJovex::ICheckForUpdateFactory> checks(
      lib_->factoryAs<MirelonJovex::ICheckForUpdateFactory>(u"MirelonJovex.CheckForUpdate"));
  Ref<MirelonJovex::ICheckForUpdateClass> check;
  ASSERT_EQ(checks->CreateInstance(listener.p, check.put()), S_OK);
  ASSERT_EQ(check->CheckVersions(), S_OK);

  // Each word is the one recorded by the delegate or listener of that piece of work. EXPECT lets
  // the loop go on after a miss, so one run names every piece that stalled.
  for (const char* done : {"post", "download", "task", "refresh", "update check"})
    EXPECT_TRUE(heard.waitFor(done, 1)) << done;
  // This is the heart of the test: all five pieces are done while not one held exchange has timed
  // out. It needs the healthy work to finish within the 8000 ms that SetUp allows an exchange.
  EXPECT_EQ(heard.count("held failed 603"), 0u) << "the healthy work waited for the held exchanges";

  // Now the held exchanges must all end by themselves, with one failure call for each of the 16
  // posts, though they share a single request object.
  EXPECT_TRUE(heard.waitFor("held failed 603", kHeld));
  EXPECT_EQ(heard.count("held answered"), 0u);
  EXPECT_EQ(heard.count("post failed"), 0u);
  EXPECT_EQ(heard.count("refresh failed"), 0u);
  system->ApplicationClosing();
  // Takes the end delegate off the task while the library is still loaded and the task still held.
  ASSERT_EQ(task->put_onEnd(nullptr), S_OK);
}

}  // namespace
