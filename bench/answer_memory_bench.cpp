// tessera-bench-answer-memory: the peak memory an ad-server answer costs the library, against a bare
// libcurl process that only receives the same answer.
//
// The answer comes from the dev server, in this process, signed with the run's key, in two shapes:
// many small objects (the parsed tree costs most) and entries with long texts. Each size runs
// two whole processes in turn, alternating which goes first, several times:
//   A: a host process that dlopens libtessera.so, builds the AdSystem singleton, its Parameters and
//      a Communicator through the ABI, starts the session and waits until the answer is accepted;
//   B: a process that posts once with libcurl and keeps the answer's body in a string.
// Each process reports how far its peak resident memory (VmHWM) rose above its resident memory just
// before the exchange. The figures printed are the medians of that growth, as a multiple of the
// answer's size, and the median of the paired ratios A/B.
//
//   tessera-bench-answer-memory [--reps N] [--mib M ...]   (default: 5 pairs of an 8 MiB answer)
//
// Never run by ctest: a figure of memory, not a check.
#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "content_hash.h"
#include "dev_server.h"
#include "tessera/adsystem.h"
#include "tessera/host.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr const char* kSecret = "bench-secret";

// "VmRSS" or "VmHWM" of this process, in KiB.
long statusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

// The shapes of answer measured: many small objects of short texts and numbers, the way offers and
// their parameters come (the tree costs most), and fewer entries with long texts (the text does).
enum class Shape { Small, Long };

// An "ss" answer of about `bytes` bytes in `shape`.
std::string makeAnswer(size_t bytes, Shape shape) {
  std::string out = "{\"Stamp\":1,\"Refresh\":600,\"TestMode\":false,\"Pad\":[";
  const std::string longText(2000, 'x');
  for (size_t i = 0; out.size() + 2200 < bytes; ++i) {
    if (i) out += ',';
    const std::string text = shape == Shape::Small ? "abcdefghijklmnopqrstuvwxyz" : longText;
    out += "{\"AppID\":" + std::to_string(i) + ",\"Name\":\"entry " + std::to_string(i) + "\",\"Text\":\"" + text +
           "\",\"Weight\":" + std::to_string(i % 97) + ".5}";
  }
  out += "]}";
  return out;
}

// --- child A: the library through the ABI ---------------------------------------------------------

using namespace adsystem::impl;
using tessera::host::Ref;

class Listener final : public tessera::host::Implements<ICommunicator> {
 public:
  HRESULT OnCommunicatorResponseReceived() override {
    done = 1;
    return S_OK;
  }
  HRESULT OnCommunicatorResponseReceiveFailed() override {
    done = -1;
    return S_OK;
  }
  HRESULT OnCommunicatorDeviceIdLoaded() override { return S_OK; }
  int done = 0;  // the loop's thread only
};

int runLibrary() {
  tessera::host::Library lib(TESSERA_LIBRARY_PATH);
  Ref<IAdSystemStatic> statics(lib.factoryAs<IAdSystemStatic>(u"adsystem.impl.AdSystem"));
  Ref<IAdSystemClass> system;
  if (FAILED(statics->CreateAdSystemInstance(-1, system.put()))) return 2;
  Ref<IParametersClass> parameters(lib.activate<IParametersClass>(u"adsystem.impl.Parameters"));
  HSTRING secret = lib.string(u"bench-secret");
  parameters->Set(EKey::COMMUNICATOR_SECRET_KEY, secret);
  lib.deleteString(secret);
  Ref<ICommunicatorFactory> factory(lib.factoryAs<ICommunicatorFactory>(u"adsystem.impl.Communicator"));
  Ref<Listener> listener(new Listener());
  Ref<ICommunicatorClass> communicator;
  if (FAILED(factory->CreateInstance(listener.p, parameters.p, communicator.put()))) return 2;

  const long before = statusKib("VmRSS");
  communicator->Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (listener->done == 0 && std::chrono::steady_clock::now() < deadline) {
    int32_t ran = 0;
    system->ExecuteCallbacks(&ran);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (listener->done != 1) {
    std::fprintf(stderr, "the library did not accept the answer\n");
    return 3;
  }
  std::printf("growth_kib %ld\n", statusKib("VmHWM") - before);
  communicator->ReleaseCommunicator();
  return 0;
}

// --- child B: bare libcurl -------------------------------------------------------------------------

size_t keep(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

int runCurl(const std::string& url) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  const std::string request = "{\"cm\":\"ss\"}";
  const std::string signature = "Content-Hash: " + devserver::contentHash(kSecret, request);
  curl_slist* headers = curl_slist_append(nullptr, signature.c_str());
  std::string body;
  const long before = statusKib("VmRSS");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  if (code != CURLE_OK || body.size() < 1024) return 3;
  std::printf("growth_kib %ld\n", statusKib("VmHWM") - before);
  return 0;
}

// --- the parent ------------------------------------------------------------------------------------

// Runs this program again with `args` and the extra environment; returns its "growth_kib", or -1.
long runChild(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  if (failed) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const auto at = text.find("growth_kib ");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + 11, nullptr, 10);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--child-library") == 0) return runLibrary();
  if (argc >= 3 && std::strcmp(argv[1], "--child-curl") == 0) return runCurl(argv[2]);

  int reps = 5;
  std::vector<double> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      sizes.push_back(std::atof(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--reps N] [--mib M ...]\n", argv[0]);
      return 2;
    }
  }
  if (sizes.empty()) sizes.push_back(8);

  std::printf("%-22s %14s %14s %10s %10s %8s\n", "answer", "A: library", "B: bare curl", "A/size", "B/size", "A/B");
  for (const auto& [shape, shapeName] : {std::pair{Shape::Small, "small members"}, std::pair{Shape::Long, "long texts"}})
  for (const double mib : sizes) {
    // Just under the size, so that an 8 MiB answer stays within the library's default cap.
    const size_t bytes = static_cast<size_t>(mib * 1024 * 1024) - 64;
    const std::string answer = makeAnswer(bytes, shape);
    devserver::DevServer server({.secret = kSecret});
    for (int i = 0; i < 2 * reps + 2; ++i) server.enqueue("ss", {.text = answer});
    server.start();
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const std::string url = server.url("/UDS/update_hd.php");

    std::vector<double> a, b, ratios;
    for (int rep = 0; rep < reps; ++rep) {
      const fs::path folder = fs::temp_directory_path() / ("tessera-bench-answer-" + std::to_string(getpid()));
      fs::remove_all(folder);
      fs::create_directories(folder);
      const std::vector<std::string> env = {"TESSERA_AD_SERVER_HOST=" + host, "TESSERA_LOCAL_FOLDER=" + folder.string(),
                                            "TESSERA_AD_SERVER_MAX_ANSWER_BYTES=" + std::to_string(answer.size() + 1024)};
      long ka = -1, kb = -1;
      const auto runA = [&] { ka = runChild({argv[0], "--child-library"}, env); };
      const auto runB = [&] { kb = runChild({argv[0], "--child-curl", url}, env); };
      if (rep % 2) {
        runB();
        runA();
      } else {
        runA();
        runB();
      }
      fs::remove_all(folder);
      if (ka < 0 || kb <= 0) {
        std::fprintf(stderr, "a child failed (library %ld, curl %ld)\n", ka, kb);
        return 1;
      }
      a.push_back(static_cast<double>(ka));
      b.push_back(static_cast<double>(kb));
      ratios.push_back(static_cast<double>(ka) / static_cast<double>(kb));
    }
    const double kib = static_cast<double>(answer.size()) / 1024;
    std::printf("%6.1f MiB %-13s %11.0f KiB %11.0f KiB %9.2fx %9.2fx %8.2f\n", mib, shapeName, median(a), median(b),
                median(a) / kib,
                median(b) / kib, median(ratios));
  }
  return 0;
}
