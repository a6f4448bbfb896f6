// A host game that loads and unloads the library again and again, with a session each time: the
// AdSystem singleton, Parameters and a Communicator whose Start gets its first answer from the ad
// server (TESSERA_AD_SERVER_HOST), and a download of the third argument's URL to its end; then
// dlclose. How it lets go of its objects first is its first
// argument:
//   release  drops every reference and calls the Communicator's own Release;
//   drop     drops every reference but never calls that Release (the Communicator keeps itself);
//   keep     keeps every reference it had, as a host that never cleans up does.
// The second argument is the number of cycles. After each dlclose the process's descriptors
// (/proc/self/fd) and threads (/proc/self/task) must be what they were before the first dlopen,
// and the library must be gone from the address space (libsecret and GLib are never loaded, as
// where they are not installed); each cycle's counts go to stdout. Exits 0
// when every cycle came back to the start, 2 when one did not, 1 when a call failed.
#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "host_delegates.h"
#include "host_parameters.h"
#include "tessera/adsystem.h"
#include "tessera/gcs.h"
#include "tessera/host.h"

namespace {

using tessera::host::Library;
using tessera::host::Ref;
namespace ad = adsystem::impl;

class Session final : public tessera::host::Implements<ad::ICommunicator> {
 public:
  HRESULT OnCommunicatorResponseReceived() override {
    answered = true;
    return S_OK;
  }
  HRESULT OnCommunicatorResponseReceiveFailed() override {
    failed = true;
    return S_OK;
  }
  HRESULT OnCommunicatorDeviceIdLoaded() override { return S_OK; }
  std::atomic<bool> answered{false}, failed{false};
};

// A delegate that lives as long as the process: the library may hold it past its unload.
template <class Interface>
using Static = testhost::StaticDelegate<Interface>;
std::atomic<int> downloadsEnded{0}, downloadsFailed{0};
struct Finished final : Static<GCS::DownloaderJovexOnFinish> {
  HRESULT Invoke(int32_t) override {
    ++downloadsEnded;
    return S_OK;
  }
} finished;
struct Progress final : Static<GCS::DownloaderJovexOnProgress> {
  HRESULT Invoke(int32_t, uint64_t, uint64_t) override { return S_OK; }
} progress;
struct Failed final : Static<GCS::DownloaderJovexOnFail> {
  HRESULT Invoke(int32_t, int32_t error) override {
    std::fprintf(stderr, "reload host: the download failed with code %d\n", static_cast<int>(error));
    ++downloadsFailed;
    ++downloadsEnded;
    return S_OK;
  }
} failed;

int entries(const char* folder) {
  DIR* dir = opendir(folder);
  if (!dir) return -1;
  int n = 0;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  closedir(dir);
  return n - (std::string(folder) == "/proc/self/fd" ? 1 : 0);  // the one opendir holds
}

bool mapped(const char* name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

int fail(const char* what) {
  std::fprintf(stderr, "reload host: %s\n", what);
  return 1;
}

// One session; false when a call failed or no answer came.
const char* session(const std::string& mode, const std::string& downloadUrl) {
  Library lib(TESSERA_LIBRARY_PATH);
  Ref<ad::IAdSystemStatic> statics(lib.factoryAs<ad::IAdSystemStatic>(u"adsystem.impl.AdSystem"));
  Ref<ad::IAdSystemClass> system;
  if (FAILED(statics->CreateAdSystemInstance(0, system.put()))) return "CreateAdSystemInstance";
  Ref<ad::IParametersClass> params(lib.activate<ad::IParametersClass>(u"adsystem.impl.Parameters"));
  if (FAILED(testhost::setParameters(lib, params.p,
                                     {{ad::EKey::COMMUNICATOR_SECRET_KEY, u"reload-key"},
                                      {ad::EKey::COMMUNICATOR_APP_ID, u"77"},
                                      {ad::EKey::COMMUNICATOR_LANGUAGE, u"en-US"}})))
    return "Parameters.Set";
  Ref<Session> host(new Session());
  Ref<ad::ICommunicatorFactory> factory(lib.factoryAs<ad::ICommunicatorFactory>(u"adsystem.impl.Communicator"));
  Ref<ad::ICommunicatorClass> communicator;
  if (FAILED(factory->CreateInstance(host.p, params.p, communicator.put()))) return "Communicator";
  if (FAILED(communicator->Start())) return "Start";

  Ref<GCS::IDownloaderJovexClass> downloader(lib.activate<GCS::IDownloaderJovexClass>(u"GCS.DownloaderJovex"));
  const int ended = downloadsEnded;
  HSTRING url = lib.string(std::u16string(downloadUrl.begin(), downloadUrl.end()));
  HSTRING path = lib.string(u"reload.bin");
  HSTRING player = lib.string(u"reload player");
  const bool set = SUCCEEDED(downloader->put_url(url)) && SUCCEEDED(downloader->put_path(path)) &&
                   SUCCEEDED(downloader->put_player(player)) &&
                   SUCCEEDED(downloader->put_onFinish(&finished)) && SUCCEEDED(downloader->put_onFail(&failed)) &&
                   SUCCEEDED(downloader->put_onProgress(&progress));
  lib.deleteString(url);
  lib.deleteString(path);
  lib.deleteString(player);
  int32_t id = 0;
  if (!set || FAILED(downloader->Start(&id))) return "the download's Start";

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((!(host->answered || host->failed) || downloadsEnded == ended) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!host->answered) return "no answer from the ad server";
  if (downloadsEnded == ended || downloadsFailed > 0) return "the download did not finish";
  if (mode == "release" && FAILED(communicator->ReleaseCommunicator())) return "Release";
  if (mode == "keep") {
    // Never released: the pointers go stale with the library, as a careless host's would.
    system.p = nullptr, params.p = nullptr, communicator.p = nullptr, factory.p = nullptr, statics.p = nullptr;
    downloader.p = nullptr;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: reload_host release|drop|keep cycles download-url");
  const std::string mode = argv[1];
  if (mode != "release" && mode != "drop" && mode != "keep") return fail("unknown mode");
  const int cycles = std::atoi(argv[2]);
  // A host that has run a thread before: what a first thread brings (a sanitizer's own background
  // thread, say) is there before the count.
  std::thread([] {}).join();
  const int fds = entries("/proc/self/fd"), threads = entries("/proc/self/task");
  std::printf("start: %d descriptors, %d threads\n", fds, threads);
  bool flat = true;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    if (const char* failure = session(mode, argv[3])) return fail(failure);
    // A session without sign-in works on a machine without libsecret: nothing loads it, or GLib.
    if (mapped("libsecret-1") || mapped("libglib-2.0")) return fail("libsecret or GLib was loaded");
    void* handle = dlopen(TESSERA_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return fail("the library is not loaded");
    dlclose(handle);
    if (dlclose(handle) != 0) return fail("dlclose");
    const int nowFds = entries("/proc/self/fd"), nowThreads = entries("/proc/self/task");
    const bool stillMapped = mapped("libtessera.so");
    std::printf("cycle %d: %d descriptors, %d threads%s\n", cycle, nowFds, nowThreads, stillMapped ? ", still mapped" : "");
    flat = flat && nowFds == fds && nowThreads == threads && !stillMapped;
  }
  std::fflush(stdout);
  return flat ? 0 : 2;
}
