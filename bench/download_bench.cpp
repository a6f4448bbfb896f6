// tessera-bench-download: a download through the library's ABI against a bare libcurl loop doing
// the same work, both as whole processes, over loopback from a real web server.
//
// The served files come from nginx, started here with a configuration of its own in a temporary
// folder on free 127.0.0.1 ports (plain and TLS, with a certificate made for the run by openssl);
// without /usr/sbin/nginx the dev server serves them over plain HTTP and the https case is skipped.
//
//   A: a host process that dlopens libtessera.so, activates "GCS.DownloaderJovex" by name through
//      DllGetActivationFactory and downloads through its interface (over https told to trust the
//      run's certificate through SSL_CERT_FILE);
//   B: a process whose bare libcurl loop fetches the same 24,576-byte ranges, each with a fresh
//      easy handle on a new connection, writes every delivery at its offset into a temporary
//      file, syncs it at the end and renames it, as the library does (over https the certificate
//      is read once and handed to every handle). Several downloads at once are that many such
//      processes side by side.
//
// A also checks the host's progress reports: each download's count up, and the range being
// reported is at most one behind the last range in the file.
//
// Each case runs A and B in turn, alternating which goes first, several times; it prints the median
// times and the median of the paired ratios (B's time over A's: 1.0 means the library downloads at
// the speed of the bare loop). Every process reports its own peak resident memory (VmHWM, read from
// /proc/self/status just before it exits; a spawned child inherits its parent's ru_maxrss, so that
// figure would be wrong).
//
//   tessera-bench-download [--reps N] [--no-nginx] [--only TEXT]   (TEXT: run only the cases named so)
//
// Never run by ctest: the figures need a quiet machine.
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dev_server.h"
#include "tessera/gcs.h"
#include "tessera/host.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kRange = 24576;  // the downloader's range size
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kOpenssl = "/usr/bin/openssl";

// ---------------------------------------------------------------------------------------------
// Child side

long ownPeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Ends the child without running the library's static destructors: the figure is the download's,
// and the process-exit path of a library with work out is not what this measures.
[[noreturn]] void finish(int code, const std::string& report) {
  std::printf("%s vmhwm %ld\n", report.c_str(), ownPeakKiB());
  std::fflush(stdout);
  _exit(code);
}

struct Outcome {
  std::mutex mutex;
  std::condition_variable changed;
  int finished = 0;
  int failed = 0;
  int lastError = -1;
};

// A host delegate that lives as long as the child process.
template <class Interface>
class Delegate : public Interface {
 public:
  explicit Delegate(Outcome& outcome) : outcome_(outcome) {}
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(iid == IUnknown::IID || iid == Interface::IID)) return E_NOINTERFACE;
    *object = this;
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }

 protected:
  Outcome& outcome_;
};

class OnFail final : public Delegate<GCS::DownloaderJovexOnFail> {
 public:
  using Delegate::Delegate;
  HRESULT Invoke(int32_t, int32_t error) override {
    std::lock_guard lock(outcome_.mutex);
    ++outcome_.failed;
    outcome_.lastError = error;
    outcome_.changed.notify_all();
    return S_OK;
  }
};

// Checks that each download's reports count up, and how far they trail the bytes on disk: once per
// range it compares the range being reported with the last range in the temporary file
// (DLC/bench-<id - 1>.bin.tmp: the first download gets id 1).
class OnProgress final : public Delegate<GCS::DownloaderJovexOnProgress> {
 public:
  OnProgress(Outcome& outcome, std::string folder, int count)
      : Delegate(outcome), folder_(std::move(folder)), last_(static_cast<size_t>(count)) {}
  HRESULT Invoke(int32_t id, uint64_t current, uint64_t) override {
    if (id < 1 || static_cast<size_t>(id) > last_.size()) return S_OK;
    auto& last = last_[static_cast<size_t>(id - 1)];  // one download's reports never overlap
    if (current <= last.current) disorder_.fetch_add(1);
    const uint64_t range = (current - 1) / kRange;
    if (last.current == 0 || (last.current - 1) / kRange != range) {
      struct stat info {};
      const std::string file = folder_ + "/DLC/bench-" + std::to_string(id - 1) + ".bin.tmp";
      if (::stat(file.c_str(), &info) == 0 && info.st_size > 0) {
        const uint64_t written = (static_cast<uint64_t>(info.st_size) - 1) / kRange;
        const int behind = written > range ? static_cast<int>(written - range) : 0;
        for (int seen = maxBehind_.load(); behind > seen && !maxBehind_.compare_exchange_weak(seen, behind);) {
        }
      }
    }
    last.current = current;
    return S_OK;
  }
  std::string report() const {
    return "disorder " + std::to_string(disorder_.load()) + " behind " + std::to_string(maxBehind_.load());
  }

 private:
  struct Last {
    uint64_t current = 0;
  };
  std::string folder_;
  std::vector<Last> last_;
  std::atomic<int> disorder_{0};
  std::atomic<int> maxBehind_{0};
};

class OnFinish final : public Delegate<GCS::DownloaderJovexOnFinish> {
 public:
  using Delegate::Delegate;
  HRESULT Invoke(int32_t) override {
    std::lock_guard lock(outcome_.mutex);
    ++outcome_.finished;
    outcome_.changed.notify_all();
    return S_OK;
  }
};

// A: `count` downloads of `url` at once through the ABI into DLC/bench-<i>.bin under `folder`.
int abiChild(const std::string& library, const std::string& url, const std::string& folder, int count) {
  setenv("TESSERA_LOCAL_FOLDER", folder.c_str(), 1);
  tessera::host::Library lib(library.c_str());
  // The log channel tells the parent why a download failed (Logs/channel.log).
  auto* utils = lib.activate<GCS::IUtilsJovexClass>(u"GCS.UtilsJovex");
  if (FAILED(utils->Init())) finish(3, "UtilsJovex.Init failed");
  Outcome outcome;
  OnFail onFail(outcome);
  OnProgress onProgress(outcome, folder, count);
  OnFinish onFinish(outcome);
  std::vector<GCS::IDownloaderJovexClass*> downloaders;
  const std::u16string wideUrl(url.begin(), url.end());
  for (int i = 0; i < count; ++i) {
    auto* d = lib.activate<GCS::IDownloaderJovexClass>(u"GCS.DownloaderJovex");
    const std::string name = "bench-" + std::to_string(i) + ".bin";
    HSTRING u = lib.string(wideUrl);
    HSTRING p = lib.string(std::u16string(name.begin(), name.end()));
    HSTRING player = lib.string(u"bench");
    if (FAILED(d->put_url(u)) || FAILED(d->put_path(p)) || FAILED(d->put_player(player)) ||
        FAILED(d->put_onFail(&onFail)) || FAILED(d->put_onProgress(&onProgress)) || FAILED(d->put_onFinish(&onFinish)))
      finish(3, "failed to set the properties");
    for (HSTRING s : {u, p, player}) lib.deleteString(s);
    downloaders.push_back(d);
  }
  for (auto* d : downloaders) {
    int32_t id = 0;
    if (FAILED(d->Start(&id))) finish(3, "Start failed");
  }
  std::unique_lock lock(outcome.mutex);
  const bool ended = outcome.changed.wait_for(lock, std::chrono::minutes(10),
                                              [&] { return outcome.finished + outcome.failed == count; });
  const std::string report = "finished " + std::to_string(outcome.finished) + " failed " +
                             std::to_string(outcome.failed) + " error " + std::to_string(outcome.lastError) + " " +
                             onProgress.report();
  finish(ended && outcome.failed == 0 ? 0 : 2, report);
}

struct Sink {
  int fd = -1;
  uint64_t offset = 0;
  bool failed = false;
};

size_t writeDelivery(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t left = size * count;
  while (left != 0) {
    const ssize_t n = ::pwrite(sink->fd, data, left, static_cast<off_t>(sink->offset));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      sink->failed = true;
      return 0;
    }
    data += n;
    left -= static_cast<size_t>(n);
    sink->offset += static_cast<uint64_t>(n);
  }
  return size * count;
}

// One bare loop: the ranges of `url` in turn, a fresh handle (and connection) each, written to
// `path`.tmp, which is synced and then renamed to `path`, as the library makes a download durable.
bool bareLoop(const std::string& url, uint64_t size, const std::string& path, const std::string* caPem) {
  Sink sink;
  const std::string temporary = path + ".tmp";
  sink.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (sink.fd < 0) return false;
  bool ok = true;
  for (uint64_t first = 0; ok && first < size; first += kRange) {
    CURL* c = curl_easy_init();
    const std::string range = std::to_string(first) + "-" + std::to_string(std::min(first + kRange, size) - 1);
    sink.offset = first;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 100000L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeDelivery);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (caPem) {
      curl_blob blob{const_cast<char*>(caPem->data()), caPem->size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }
    long status = 0;
    ok = curl_easy_perform(c) == CURLE_OK && !sink.failed;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    ok = ok && status == 206;
    curl_easy_cleanup(c);
  }
  ok = ok && ::fsync(sink.fd) == 0;
  ::close(sink.fd);
  return ok && ::rename(temporary.c_str(), path.c_str()) == 0;
}

// B: `count` bare loops at once, one thread each, into bare-<i>.bin under `folder`.
int bareChild(const std::string& url, uint64_t size, const std::string& folder, int count, const std::string& caFile) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::optional<std::string> caPem;
  if (!caFile.empty()) {  // read once, handed to every handle
    std::ifstream in(caFile, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    caPem = s.str();
  }
  fs::create_directories(folder);
  std::atomic<int> failed{0};
  std::vector<std::thread> loops;
  for (int i = 0; i < count; ++i)
    loops.emplace_back([&, i] {
      const std::string path = folder + "/bare-" + std::to_string(i) + ".bin";
      if (!bareLoop(url, size, path, caPem ? &*caPem : nullptr)) failed.fetch_add(1);
    });
  for (auto& t : loops) t.join();
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  finish(failed.load() == 0 ? 0 : 2, "failed " + std::to_string(failed.load()));
}

// ---------------------------------------------------------------------------------------------
// Parent side

struct Run {
  bool ok = false;
  double seconds = 0;
  long peakKiB = -1;
  std::string report;
};

// Runs `argv` (argv[0] the program) with `extraEnv` added, its stdout captured; wall time from
// spawn to exit.
Run runProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv = {},
               bool quiet = false) {
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!extraEnv.count(entry.substr(0, entry.find('=')))) envStore.push_back(entry);
  }
  for (const auto& [k, v] : extraEnv) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = args;
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Run run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return run;
  }
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.report.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const size_t at = run.report.find("vmhwm ");
  if (at != std::string::npos) run.peakKiB = std::strtol(run.report.c_str() + at + 6, nullptr, 10);
  while (!run.report.empty() && run.report.back() == '\n') run.report.pop_back();
  return run;
}

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

bool accepting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// nginx in the foreground with everything under `prefix`; stopped (by its pid) in the destructor.
class Nginx {
 public:
  Nginx(const fs::path& prefix, const fs::path& www, const fs::path& cert, const fs::path& key)
      : httpPort_(freeLoopbackPort()), httpsPort_(freeLoopbackPort()) {
    fs::create_directories(prefix / "logs");
    const fs::path conf = prefix / "nginx.conf";
    std::ofstream out(conf);
    out << "daemon off;\nmaster_process on;\nworker_processes 8;\n"
        << "pid " << (prefix / "nginx.pid").string() << ";\n"
        << "error_log " << (prefix / "logs" / "error.log").string() << " warn;\n";
    if (::geteuid() == 0) out << "user root;\n";  // workers must read the temporary folder
    out << "events { worker_connections 4096; }\n"
        << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
        << "  types { application/octet-stream bin; }\n"
        << "  client_body_temp_path " << (prefix / "body").string() << ";\n"
        << "  proxy_temp_path " << (prefix / "proxy").string() << ";\n"
        << "  fastcgi_temp_path " << (prefix / "fastcgi").string() << ";\n"
        << "  uwsgi_temp_path " << (prefix / "uwsgi").string() << ";\n"
        << "  scgi_temp_path " << (prefix / "scgi").string() << ";\n"
        << "  server { listen 127.0.0.1:" << httpPort_ << "; root " << www.string() << "; }\n"
        << "  server { listen 127.0.0.1:" << httpsPort_ << " ssl; root " << www.string() << ";\n"
        << "    ssl_certificate " << cert.string() << "; ssl_certificate_key " << key.string() << "; }\n"
        << "}\n";
    out.close();
    std::vector<std::string> args = {kNginx, "-p", prefix.string() + "/", "-c", conf.string(),
                                      "-e", (prefix / "logs" / "error.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kNginx, nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    for (int i = 0; pid_ != 0 && i < 500 && !(accepting(httpPort_) && accepting(httpsPort_)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ready_ = pid_ != 0 && accepting(httpPort_) && accepting(httpsPort_);
  }
  ~Nginx() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool ready() const { return ready_; }
  std::string url(const std::string& path, bool https) const {
    return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(https ? httpsPort_ : httpPort_) + path;
  }

 private:
  int httpPort_;
  int httpsPort_;
  pid_t pid_ = 0;
  bool ready_ = false;
};

void writeServedFile(const fs::path& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(kMiB, '\0');
  uint32_t x = 1;
  for (auto& b : block) b = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  for (uint64_t done = 0; done < size; done += block.size()) {
    block[0] = static_cast<char>(done / kMiB);  // no two MiB alike, so a misplaced range shows
    out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - done)));
  }
}

bool sameBytes(const fs::path& a, const fs::path& b) {
  if (!fs::exists(a) || !fs::exists(b) || fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(kMiB), q(kMiB);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0) return false;
  }
  return true;
}

// The last lines of the library's log channel, to say why a download failed.
std::string logTail(const fs::path& log) {
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("message ", 0) == 0) lines.push_back(line.substr(8));
  std::string tail;
  for (size_t i = lines.size() > 2 ? lines.size() - 2 : 0; i < lines.size(); ++i) tail += "\n    " + lines[i];
  return tail;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// The number after `key` in a child's report, or 0.
long reported(const std::string& report, const std::string& key) {
  const size_t at = report.find(key);
  return at == std::string::npos ? 0 : std::strtol(report.c_str() + at + key.size(), nullptr, 10);
}

struct Case {
  std::string name;
  uint64_t mib;
  int count;  // downloads at once
  bool https;
  double goal;
};

struct Bench {
  std::string self;
  std::string library;
  fs::path root;
  fs::path www;
  fs::path cert;
  std::function<std::string(const std::string& path, bool https)> url;
  int reps = 5;
  bool allOk = true;
  std::map<uint64_t, long> abiPeakByMiB;  // single downloads
  std::map<uint64_t, long> barePeakByMiB;

  Run abi(const Case& c, const fs::path& local) {
    fs::remove_all(local);
    std::map<std::string, std::string> env;
    if (c.https) env["SSL_CERT_FILE"] = cert.string();
    return runProcess({self, "--abi-child", library, url("/bench-" + std::to_string(c.mib) + ".bin", c.https),
                       local.string(), std::to_string(c.count)},
                      env, true);
  }
  // B: one bare loop per process, `c.count` processes at once; the time is until the last ends.
  Run bare(const Case& c, const fs::path& local) {
    fs::remove_all(local);
    std::vector<Run> runs(static_cast<size_t>(c.count));
    std::vector<std::thread> waiters;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < c.count; ++i)
      waiters.emplace_back([&, i] {
        runs[static_cast<size_t>(i)] =
            runProcess({self, "--curl-child", url("/bench-" + std::to_string(c.mib) + ".bin", c.https),
                        std::to_string(c.mib * kMiB), (local / std::to_string(i)).string(), "1",
                        c.https ? cert.string() : ""});
      });
    for (auto& w : waiters) w.join();
    Run all = runs.front();
    all.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& r : runs) {
      all.ok = all.ok && r.ok;
      all.peakKiB = std::max(all.peakKiB, r.peakKiB);
      if (!r.ok) all.report = r.report;
    }
    return all;
  }

  void run(const Case& c) {
    const fs::path local = root / "local";
    const fs::path served = www / ("bench-" + std::to_string(c.mib) + ".bin");
    std::vector<double> abiTimes, bareTimes, ratios;
    long abiPeak = -1, barePeak = -1;
    long disorder = 0, behind = 0;  // over every run of A
    std::string failure;
    for (int rep = 0; rep < reps && failure.empty(); ++rep) {
      Run a, b;
      if (rep % 2 == 0) {
        a = abi(c, local);
        b = bare(c, local / "bare");
      } else {
        b = bare(c, local / "bare");
        a = abi(c, local);
      }
      if (!a.ok) failure = "the library's download failed (" + a.report + ")" + logTail(local / "Logs" / "channel.log");
      else if (!b.ok) failure = "the bare loop failed (" + b.report + ")";
      if (!failure.empty()) break;
      if (rep == 0)  // checked once per case: every downloaded file is the served one
        for (int i = 0; i < c.count && failure.empty(); ++i)
          if (!sameBytes(local / "DLC" / ("bench-" + std::to_string(i) + ".bin"), served))
            failure = "the library's file " + std::to_string(i) + " differs from the served one";
      abiTimes.push_back(a.seconds);
      bareTimes.push_back(b.seconds);
      ratios.push_back(b.seconds / a.seconds);
      abiPeak = std::max(abiPeak, a.peakKiB);
      disorder += reported(a.report, "disorder ");
      behind = std::max(behind, reported(a.report, "behind "));
      barePeak = std::max(barePeak, b.peakKiB);
    }
    fs::remove_all(local);
    if (!failure.empty()) {
      allOk = false;
      std::printf("%-28s FAILED: %s\n", c.name.c_str(), failure.c_str());
      return;
    }
    const double bytes = static_cast<double>(c.mib * kMiB) * c.count;
    const double ta = median(abiTimes), tb = median(bareTimes);
    const bool progressOk = disorder == 0 && behind <= 1;
    std::printf("%-28s %8.3f s %7.1f MB/s   %8.3f s %7.1f MB/s   %5.2f [%4.2f-%4.2f]  >= %.2f %-7s  %s, <= %ld behind %s\n",
                c.name.c_str(), ta, bytes / 1e6 / ta, tb, bytes / 1e6 / tb, median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                c.goal, median(ratios) >= c.goal ? "met" : "NOT MET", disorder == 0 ? "in order" : "OUT OF ORDER",
                behind, progressOk ? "met" : "NOT MET");
    if (!progressOk) allOk = false;
    if (c.count == 1 && !c.https) {
      abiPeakByMiB[c.mib] = abiPeak;
      barePeakByMiB[c.mib] = barePeak;
    }
  }
};

std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--abi-child") return abiChild(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  if (argc == 7 && std::string(argv[1]) == "--curl-child")
    return bareChild(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4], std::atoi(argv[5]), argv[6]);

  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each case's line as soon as it is measured
  Bench bench;
  bool useNginx = true;
  std::string only;  // run only the cases whose name holds this, without the memory run
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      bench.reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--no-nginx") {
      useNginx = false;
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--reps N] [--no-nginx] [--only TEXT]\n", argv[0]);
      return 2;
    }
  }
  bench.self = selfPath();
  bench.library = TESSERA_LIBRARY_PATH;
  char pattern[] = "/tmp/tessera-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 2;
  bench.root = pattern;
  bench.www = bench.root / "www";
  fs::create_directories(bench.www);
  for (uint64_t mib : {16, 64, 256}) writeServedFile(bench.www / ("bench-" + std::to_string(mib) + ".bin"), mib * kMiB);

  std::unique_ptr<Nginx> nginx;
  std::unique_ptr<devserver::DevServer> devServer;
  std::string server;
  useNginx = useNginx && fs::exists(kNginx) && fs::exists(kOpenssl);
  if (useNginx) {
    bench.cert = bench.root / "cert.pem";
    const fs::path key = bench.root / "key.pem";
    const Run made = runProcess({kOpenssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(),
                                 "-out", bench.cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                 "subjectAltName=IP:127.0.0.1"},
                                {}, true);
    if (made.ok) nginx = std::make_unique<Nginx>(bench.root / "nginx", bench.www, bench.cert, key);
    if (nginx && nginx->ready()) {
      bench.url = [&](const std::string& path, bool https) { return nginx->url(path, https); };
      server = "nginx (" + std::string(kNginx) + ")";
    } else {
      std::printf("nginx did not start (see %s); falling back to the dev server\n",
                  (bench.root / "nginx" / "logs" / "error.log").c_str());
      nginx.reset();
      useNginx = false;
    }
  }
  if (!useNginx) {
    devserver::Options options;
    options.filesRoot = bench.www;
    devServer = std::make_unique<devserver::DevServer>(options);
    devServer->start();
    bench.url = [&](const std::string& path, bool) { return devServer->url("/files" + path); };
    server = "the dev server (plain HTTP only)";
  }

  std::printf("downloads from %s on 127.0.0.1, a new connection per %llu-byte range; %d paired runs, medians\n",
              server.c_str(), static_cast<unsigned long long>(kRange), bench.reps);
  std::printf("A: DownloaderJovex through the ABI (dlopen %s)\nB: bare libcurl loop, fresh handle per range, "
              "writing each delivery,\n   syncing the file and renaming it; several at once run as that many processes\nratio: B's time / A's time (1.00: the library at the bare loop's speed)\n\n",
              bench.library.c_str());
  std::printf("%-28s %-25s %-25s %-19s %-15s %s\n", "case", "A (library)", "B (bare loop)", "ratio [min-max]", "goal",
              "progress (ranges behind the disk, goal <= 1)");
  const std::vector<Case> cases = {
      {"64 MiB http", 64, 1, false, 0.95},
      {"256 MiB http", 256, 1, false, 0.95},
      {"16 MiB http", 16, 1, false, 1.00},
      {"8 x 16 MiB http at once", 16, 8, false, 0.90},
      {"8 x 64 MiB http at once", 64, 8, false, 0.90},
      {"64 MiB https", 64, 1, true, 0.95},
  };
  for (const auto& c : cases) {
    if (c.name.find(only) == std::string::npos) continue;
    if (c.https && !useNginx) {
      std::printf("%-28s skipped: needs nginx\n", c.name.c_str());
      continue;
    }
    bench.run(c);
  }

  // Peak memory of one download process, from 16 to 256 MiB: it should not grow with the file.
  if (only.empty()) {
    const fs::path local = bench.root / "local";
    Case small{"16 MiB", 16, 1, false, 0};
    const Run a = bench.abi(small, local);
    const Run b = bench.bare(small, local / "bare");
    fs::remove_all(local);
    if (a.ok && b.ok) {
      bench.abiPeakByMiB[16] = a.peakKiB;
      bench.barePeakByMiB[16] = b.peakKiB;
    } else {
      bench.allOk = false;
      std::printf("16 MiB memory run FAILED: %s / %s\n", a.report.c_str(), b.report.c_str());
    }
  }
  if (only.empty())
    std::printf("\npeak resident memory of the process (VmHWM)\n%-10s %14s %14s\n", "file", "A (library)", "B (bare)");
  for (const auto& [mib, peak] : bench.abiPeakByMiB)
    std::printf("%4llu MiB   %10ld KiB %10ld KiB\n", static_cast<unsigned long long>(mib), peak, bench.barePeakByMiB[mib]);
  if (bench.abiPeakByMiB.count(16) && bench.abiPeakByMiB.count(256))
    std::printf("library growth from 16 to 256 MiB: %+ld KiB\n", bench.abiPeakByMiB[256] - bench.abiPeakByMiB[16]);

  nginx.reset();
  if (devServer) devServer->stop();
  fs::remove_all(bench.root);
  return bench.allOk ? 0 : 1;
}
