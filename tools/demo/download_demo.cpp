// The demo's download part: serves a generated file from the embedded dev server on 127.0.0.1,
// downloads it into the local folder's "DLC" through GCS.DownloaderJovex with a text progress
// bar, once interrupted (the server closes a connection mid-body) and then resumed by a second
// Start, and checks the final file's digest. The file stays in the local folder.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "dev_server.h"
#include "tessera/host.h"
#include "platform/crypto.h"
#include "platform/deployment.h"
#include "tessera/gcs.h"

namespace {

using namespace GCS;
using tessera::host::Library;
using tessera::host::Ref;

// What the download reported; the delegates below share it.
struct Outcome {
  // Guards the fields below, which the delegates write and runOnce resets and reads.
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool finished = false;
  int32_t error = -1;
  int lastPercent = -1;
  uint64_t lastTotal = 0;

  // Stores the result and done under one lock, so a waiter that sees done also sees the matching
  // code.
  void end(bool ok, int32_t code) {
    std::lock_guard lock(mutex);
    done = true;
    finished = ok;
    error = code;
    ended.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex);
    // The predicate covers both a report that came before the wait began and a spurious wakeup.
    // Returns false if 60 seconds pass without a report.
    return ended.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
  }
};

// The demo's delegates live as long as the demo; reference counts are kept honest all the same.
template <class Interface>
class Delegate : public Interface {
 public:
  explicit Delegate(Outcome& outcome) : outcome_(outcome) {}
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    *object = (iid == IUnknown::IID || iid == Interface::IID) ? this : nullptr;
    // The out pointer is already null at this point, so a refused caller is not left with a stale
    // one.
    if (!*object) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs_; }
  // Only counts and never deletes, because the delegates are local variables of runDownloadDemo.
  uint32_t Release() override { return --refs_; }

 protected:
  Outcome& outcome_;

 private:
  // Starts at 1 for the owner's own reference.
  std::atomic<uint32_t> refs_{1};
};

class ProgressBar final : public Delegate<DownloaderJovexOnProgress> {
 public:
  using Delegate::Delegate;
  HRESULT Invoke(int32_t id, uint64_t current, uint64_t total) override {
    // Rounds down: 1579036 of 3158073 bytes is 49%, which draws 12 of the 25 marks. A total of 0
    // counts as complete and avoids a division by zero. current must not exceed total, because 25
    // - filled below becomes a string length.
    const int percent = total ? static_cast<int>(current * 100 / total) : 100;
    std::lock_guard lock(outcome_.mutex);
    // Redraws only when the percentage or the total changes, so frequent reports do not flood the
    // terminal.
    if (percent == outcome_.lastPercent && total == outcome_.lastTotal) return S_OK;
    // A different total means a new bar, so the old one is left on its own line. A lastPercent of
    // -1 means nothing has been drawn yet.
    if (total != outcome_.lastTotal && outcome_.lastPercent >= 0) std::printf("\n");  // the next pass
    outcome_.lastPercent = percent;
    outcome_.lastTotal = total;
    const int filled = percent / 4;
    std::printf("\r[demo]   download %d [%s%s] %3d%% %llu/%llu", id, std::string(filled, '#').c_str(),
                std::string(25 - filled, '.').c_str(), percent, static_cast<unsigned long long>(current),
                static_cast<unsigned long long>(total));
    // The line ends without a newline, so it would otherwise stay in the output buffer.
    std::fflush(stdout);
    return S_OK;
  }
};

class Failed final : public Delegate<DownloaderJovexOnFail> {
 public:
  using Delegate::Delegate;
  HRESULT Invoke(int32_t, int32_t error) override {
    outcome_.end(false, error);
    return S_OK;
  }
};

class Finished final : public Delegate<DownloaderJovexOnFinish> {
 public:
  using Delegate::Delegate;
  HRESULT Invoke(int32_t) override {
    // The -1 stands for no error, the same value Outcome starts with.
    outcome_.end(true, -1);
    return S_OK;
  }
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Widens each char on its own, so the text must be ASCII, as the server's URL is.
std::u16string ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// One Start and its report; true when it finished.
bool runOnce(IDownloaderJovexClass* downloader, Outcome& outcome, const char* what) {
  {
    // Resets before Start, since a report may arrive before Start returns and must not be wiped
    // afterwards. The inner block releases the mutex first; held across Start, it would block the
    // delegates. finished and error need no reset because end() sets both.
    std::lock_guard lock(outcome.mutex);
    outcome.done = false;
    outcome.lastPercent = -1;
    outcome.lastTotal = 0;
  }
  int32_t id = 0;
  const HRESULT hr = downloader->Start(&id);
  std::printf("[demo] DownloaderJovex.Start (%s) -> 0x%08x, id %d\n", what, static_cast<unsigned>(hr), id);
  // A failed Start skips the wait, as no report would follow and the demo would sit for 60
  // seconds.
  if (FAILED(hr) || !outcome.wait()) {
    std::printf("[demo]   no report in time\n");
    return false;
  }
  std::lock_guard lock(outcome.mutex);
  if (outcome.finished)
    std::printf("\n[demo]   onFinish\n");
  else
    std::printf("\n[demo]   onFail with code %d\n", outcome.error);
  return outcome.finished;
}

}  // namespace

// Returns 0 when the resumed download's digest matches the served file.
int runDownloadDemo(const Library& lib) {
  std::printf("[demo] --- download ---\n");
  const std::filesystem::path served =
      std::filesystem::temp_directory_path() / ("tessera-demo-files-" + std::to_string(::getpid()));
  std::filesystem::create_directories(served);
  std::string body(3 * 1024 * 1024 + 12345, '\0');
  uint32_t x = 12345;
  for (auto& b : body) b = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  std::ofstream(served / "demo-pack.bin", std::ios::binary) << body;
  const std::string digest = platform::sha1Hex(body);

  devserver::Options options;
  options.filesRoot = served;
  devserver::DevServer server(options);
  server.start();
  // The 40th request (HEAD, then the 39th chunk) is cut off in the middle of its body.
  server.setFileFault("demo-pack.bin", devserver::FileFault{devserver::FileFaultKind::CloseMidBody, 40, {}});
  std::printf("[demo] serving %zu bytes (sha1 %s) at %s\n", body.size(), digest.c_str(),
              server.url("/files/demo-pack.bin").c_str());

  // A part left by an earlier run that was stopped would be resumed and spoil the interruption.
  const auto folder = std::filesystem::path(platform::Deployment::fromEnvironment()->localFolder()) / "DLC";
  std::error_code ignored;
  std::filesystem::remove(folder / "demo-pack.bin.tmp", ignored);

  Ref<IUtilsJovexClass> utils(lib.activate<IUtilsJovexClass>(u"GCS.UtilsJovex"));
  std::printf("[demo] UtilsJovex.Init -> 0x%08x\n", static_cast<unsigned>(utils->Init()));
  Ref<IDownloaderJovexClass> downloader(lib.activate<IDownloaderJovexClass>(u"GCS.DownloaderJovex"));
  Outcome outcome;
  ProgressBar onProgress(outcome);
  Failed onFail(outcome);
  Finished onFinish(outcome);
  HSTRING url = lib.string(ascii(server.url("/files/demo-pack.bin")));
  HSTRING path = lib.string(u"packs/demo-pack.bin");
  HSTRING player = lib.string(u"demo-player");
  downloader->put_url(url);
  downloader->put_path(path);
  downloader->put_player(player);
  for (HSTRING s : {url, path, player}) lib.deleteString(s);
  downloader->put_onProgress(&onProgress);
  downloader->put_onFail(&onFail);
  downloader->put_onFinish(&onFinish);

  runOnce(downloader.p, outcome, "interrupted by the server");
  server.clearFileFaults();
  const bool finished = runOnce(downloader.p, outcome, "resumed");
  downloader->put_onProgress(nullptr);
  downloader->put_onFail(nullptr);
  downloader->put_onFinish(nullptr);

  size_t gets = 0;
  for (const auto& r : server.requests()) gets += r.method == "GET";
  std::printf("[demo] %zu requests in all, %zu ranged GETs\n", server.requests().size(), gets);

  const auto file = folder / "demo-pack.bin";
  const std::string got = finished ? platform::sha1Hex(readFile(file)) : "";
  const bool same = finished && got == digest;
  std::printf("[demo] %s: sha1 %s -> %s\n", file.c_str(), got.c_str(), same ? "matches" : "DOES NOT MATCH");
  // The finished file stays in the local folder, as a game's download would.
  std::filesystem::remove_all(served);
  return same ? 0 : 1;
}
