// tessera-bench-download: the downloader's throughput over loopback and its peak memory.
//
// A generated file is served by the dev server on 127.0.0.1 and downloaded with the production
// protocol (HEAD, then a fresh connection per 24 KiB range). Each download runs in a child process
// of its own, so its peak resident memory (ru_maxrss) is its own; the bare libcurl loop fetches the
// same ranges with a fresh easy handle per range for comparison.
//
//   tessera-bench-download [throughput MiB, default 64] [memory sizes MiB..., default 16 256]
#include <curl/curl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "GCS/downloader_jovex.h"
#include "GCS/utils_jovex.h"
#include "dev_server.h"
#include "platform/services.h"
#include "platform/testing/network_fake.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kChunk = GCS::Downloader::DOWNLOAD_CHUNK_SIZE;

struct Result {
  double seconds = 0;
  long peakKiB = 0;
  bool ok = false;
};

void writeServedFile(const std::filesystem::path& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(kMiB, '\0');
  uint32_t x = 1;
  for (auto& b : block) b = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  for (uint64_t done = 0; done < size; done += block.size()) out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - done)));
}

// In the child: one download of `url` with the library's engine; returns 0 when it finished.
int downloadChild(const std::string& url, const std::string& folder) {
  auto services = std::make_shared<platform::Services>();
  services->log = platform::makeStderrLog();
  services->storage = platform::makeLinuxStorage(folder);
  services->http = platform::makeCurlHttpClient();
  services->scheduler = platform::makeThreadPoolScheduler(2, services->log);
  services->network = std::make_shared<platform::FakeNetworkStatus>();
  std::mutex mutex;
  std::condition_variable ended;
  int outcome = -1;
  auto end = [&](int code) {
    std::lock_guard lock(mutex);
    outcome = code;
    ended.notify_all();
  };
  auto d = std::make_shared<GCS::DownloaderJovex>(services);
  d->setUrl(url);
  d->setPath("bench.bin");
  d->setOnProgress([](int32_t, uint64_t, uint64_t) {});
  d->setOnFail([&](int32_t, int32_t error) { end(10 + error); });
  d->setOnFinish([&](int32_t) { end(0); });
  d->Start();
  std::unique_lock lock(mutex);
  ended.wait(lock, [&] { return outcome >= 0; });
  return outcome;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The same ranges with a bare libcurl loop, a fresh handle per range.
bool bareCurl(const std::string& url, uint64_t size) {
  for (uint64_t first = 0; first < size; first += kChunk) {
    CURL* c = curl_easy_init();
    const std::string range = std::to_string(first) + "-" + std::to_string(std::min(first + kChunk, size) - 1);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode code = curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (code != CURLE_OK) return false;
  }
  return true;
}

// Runs this program afresh with `args` (so the child's memory is its own, not the server's); its
// wall time, its peak resident memory and its success.
Result inChild(std::vector<std::string> args) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  args.insert(args.begin(), self);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Result r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peakKiB = usage.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

}  // namespace


int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--download-child") return downloadChild(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--curl-child") {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return bareCurl(argv[2], std::strtoull(argv[3], nullptr, 10)) ? 0 : 1;
  }
  uint64_t throughputMiB = 64;
  std::vector<uint64_t> memoryMiB = {16, 256};
  if (argc > 1) throughputMiB = std::strtoull(argv[1], nullptr, 10);
  if (argc > 2) memoryMiB.assign({});
  for (int i = 2; i < argc; ++i) memoryMiB.push_back(std::strtoull(argv[i], nullptr, 10));

  curl_global_init(CURL_GLOBAL_DEFAULT);
  const auto root = std::filesystem::temp_directory_path() / ("tessera-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "files");
  devserver::Options options;
  options.filesRoot = root / "files";
  devserver::DevServer server(options);
  server.start();

  auto run = [&](uint64_t mib, bool withCurl) {
    const uint64_t size = mib * kMiB;
    writeServedFile(root / "files" / "bench.bin", size);
    const std::string url = server.url("/files/bench.bin");
    const auto local = root / "local";
    std::filesystem::remove_all(local);
    const Result ours = inChild({"--download-child", url, local.string()});
    const bool same = std::filesystem::exists(local / "DLC" / "bench.bin") &&
                      std::filesystem::file_size(local / "DLC" / "bench.bin") == size;
    std::printf("%5llu MiB  DownloaderJovex  %7.1f MB/s  peak RSS %6ld KiB  %s\n",
                static_cast<unsigned long long>(mib), size / 1e6 / ours.seconds, ours.peakKiB,
                ours.ok && same ? "ok" : "FAILED");
    if (withCurl) {
      const Result bare = inChild({"--curl-child", url, std::to_string(size)});
      std::printf("%5llu MiB  bare libcurl     %7.1f MB/s  peak RSS %6ld KiB  %s\n",
                  static_cast<unsigned long long>(mib), size / 1e6 / bare.seconds, bare.peakKiB,
                  bare.ok ? "ok" : "FAILED");
    }
    std::filesystem::remove_all(local);
    return ours.ok && same;
  };

  std::printf("loopback download, a new connection per %llu-byte range\n", static_cast<unsigned long long>(kChunk));
  bool ok = run(throughputMiB, true);
  for (uint64_t mib : memoryMiB) ok = run(mib, false) && ok;
  server.stop();
  std::filesystem::remove_all(root);
  return ok ? 0 : 1;
}
