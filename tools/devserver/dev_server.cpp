#include "dev_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>

#include "content_hash.h"
#include "file_access.h"

namespace devserver {
namespace {

constexpr std::string_view kAdPath = "/UDS/update_hd.php";
constexpr std::string_view kFilesPrefix = "/files/";
constexpr std::string_view kPortPlaceholder = "${PORT}";
// Connections served at once; more wait for one of them to end.
constexpr size_t kMaxConnections = 256;
constexpr size_t kStreamPiece = 64 * 1024;

bool equalNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The socket stream of one connection. It reads each request's head itself before httplib
// does: httplib's header map is sorted by name and loses the order on the wire, and httplib
// would answer or rewrite some requests on its own (ranges, compression), while this server
// must answer exactly what a test scripted. Such headers reach httplib under another name.
//
// Every wait also watches `stopFd`: once it is readable, reads and writes fail at once. Receiving
// a request has a deadline from its first byte (head and body), so a client that drips its bytes
// cannot keep a connection by sending one just before each read time-out.
class Connection final : public httplib::Stream {
 public:
  struct Limits {
    int readTimeoutMs;
    int writeTimeoutMs;
    std::chrono::milliseconds requestTimeLimit;
    std::uint64_t maxBodyBytes;  // for bodies without "Content-Length"; httplib checks the others
  };
  Connection(int sock, int stopFd, Limits limits) : sock_(sock), stopFd_(stopFd), limits_(limits) {}

  bool is_readable() const override { return buffered() > 0 || waitFor(POLLIN, limits_.readTimeoutMs); }
  bool is_writable() const override { return !aborted_ && waitFor(POLLOUT, limits_.writeTimeoutMs); }

  ssize_t read(char* ptr, size_t size) override {
    if (buffered() == 0 && fill() <= 0) return -1;
    size_t n = std::min(size, buffered());
    if (pos_ + n > bodyEnd_) {
      // A body without a length that runs past the limit: answered 413 (see the error handler).
      if (pos_ >= bodyEnd_) {
        overLimit_ = true;
        return -1;
      }
      n = bodyEnd_ - pos_;
    }
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  // Never blocks in send(), so that a client that stops reading cannot hold up a stop.
  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (aborted_ || !waitFor(POLLOUT, limits_.writeTimeoutMs)) return -1;
      ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(&::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(&::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

  // Waits for the next request of a kept-alive connection and starts its deadline; false when
  // it stays idle or the server stops.
  bool awaitRequest(int idleMs) {
    if (buffered() == 0 && !waitFor(POLLIN, idleMs)) return false;
    deadline_ = std::chrono::steady_clock::now() + limits_.requestTimeLimit;
    return true;
  }

  // Reads the next request's head, keeps its header lines in order and hides from httplib the
  // headers it must not act on. A head that never completes is left to httplib to refuse.
  void readHead() {
    in_.erase(0, pos_);
    pos_ = 0;
    bodyEnd_ = std::string::npos;
    overLimit_ = false;
    headers_.clear();
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (in_.size() > kMaxHead || fill() <= 0) return;
    }
    std::string head;
    std::string_view rest(in_.data(), end + 2);
    for (bool requestLine = true; !rest.empty(); requestLine = false) {
      size_t eol = rest.find("\r\n");
      std::string_view line = rest.substr(0, eol);
      rest.remove_prefix(eol + 2);
      size_t colon = line.find(':');
      if (!requestLine && colon != std::string_view::npos) {
        std::string_view name = trim(line.substr(0, colon));
        headers_.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
        if (equalNoCase(name, "Range") || equalNoCase(name, "Accept-Encoding")) head += "X-Devserver-Hidden-";
      }
      head.append(line).append("\r\n");
    }
    in_.replace(0, end + 2, head);
    const bool hasLength = std::any_of(headers_.begin(), headers_.end(),
                                       [](const auto& h) { return equalNoCase(h.first, "Content-Length"); });
    // A chunked body counts with its framing: the limit is on the bytes that arrive.
    if (!hasLength) bodyEnd_ = head.size() + 2 + static_cast<size_t>(limits_.maxBodyBytes);
  }

  // True when the last request's body (one without "Content-Length") ran past the limit.
  bool overLimit() const { return overLimit_; }

  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  // Drops the connection: the peer sees it closed and nothing more is written.
  void abort() {
    aborted_ = true;
    ::shutdown(sock_, SHUT_RDWR);
  }
  bool aborted() const { return aborted_; }

 private:
  static constexpr size_t kMaxHead = 64 * 1024;

  size_t buffered() const { return in_.size() - pos_; }

  // Appends what the socket has within the read time-out and the request's deadline; the count,
  // 0 at its end, -1 on failure.
  ssize_t fill() {
    if (pos_ == in_.size()) {
      // Everything received was handed on: a body streams through instead of piling up here.
      if (bodyEnd_ != std::string::npos) bodyEnd_ -= pos_;
      in_.clear();
      pos_ = 0;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    if (!waitFor(POLLIN, static_cast<int>(std::min<std::int64_t>(limits_.readTimeoutMs, left.count())))) return -1;
    char chunk[16 * 1024];
    ssize_t n;
    do {
      n = ::recv(sock_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) in_.append(chunk, static_cast<size_t>(n));
    return n;
  }

  // False on time-out, failure, or when the server stops.
  bool waitFor(short events, int timeoutMs) const {
    pollfd pfd[2] = {{sock_, events, 0}, {stopFd_, POLLIN, 0}};
    int r;
    do {
      r = ::poll(pfd, 2, timeoutMs);
    } while (r < 0 && errno == EINTR);
    return r > 0 && pfd[1].revents == 0 && pfd[0].revents != 0;
  }

  void address(int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = -1;
    if (query(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) return;
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(in.sin_port);
  }

  int sock_;
  int stopFd_;
  Limits limits_;
  std::chrono::steady_clock::time_point deadline_{};
  std::string in_;  // received, not yet handed to httplib from pos_ on
  size_t pos_ = 0;
  size_t bodyEnd_ = std::string::npos;  // in in_: where a body without a length reaches the limit
  bool overLimit_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool aborted_ = false;
};

// httplib's task queue, growing a thread per connection served at once up to kMaxConnections:
// a fixed pool would let as many slow clients as it has threads stop the server answering.
// Threads stay for later connections and are joined by shutdown().
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() <= idle_) {
      wake_.notify_one();
    } else if (threads_.size() < kMaxConnections) {
      threads_.emplace_back([this] { work(); });
    }
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
      --idle_;
      // Connections accepted before the stop are still run: each closes its socket at once.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;  // grows on the accept thread only
  size_t idle_ = 0;
  bool shutdown_ = false;
};

// The connection whose request the current worker thread is handling: httplib runs handlers
// on the thread that reads the request, and gives them no way to reach the socket.
thread_local Connection* currentConnection = nullptr;

class HttpServer final : public httplib::Server {
 public:
  HttpServer(const std::atomic<bool>& stopping, int stopFd, const devserver::Options& options)
      : stopping_(stopping), stopFd_(stopFd), requestTimeLimit_(options.requestTimeLimit),
        maxBodyBytes_(options.maxBodyBytes) {
    new_task_queue = [] { return new ConnectionThreads(); };
    set_payload_max_length(static_cast<size_t>(maxBodyBytes_));
    // httplib answers a "Content-Length" over the limit with 413 itself; a body without one is
    // cut off by the connection, and gets the same answer here instead of httplib's 400.
    set_error_handler(HandlerWithResponse([this](const httplib::Request&, httplib::Response& res) {
      if (currentConnection && currentConnection->overLimit()) res.status = 413;
      if (res.status != 413) return HandlerResponse::Unhandled;
      res.set_content("request body longer than " + std::to_string(maxBodyBytes_) + " bytes\n", "text/plain");
      return HandlerResponse::Handled;
    }));
    // httplib's default also sets SO_REUSEPORT, which would let a second server share a port
    // that is in use instead of failing to start.
    set_socket_options([this](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      listenSocket_ = sock;
    });
  }

  // httplib listens with a backlog of 5, so a burst of connections (a game's, or slow clients
  // connecting at once) would have some dropped; listening again only lengthens the queue.
  void widenBacklog() const {
    if (listenSocket_ >= 0) ::listen(listenSocket_, SOMAXCONN);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    Connection connection(sock, stopFd_,
                          {static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                           static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000),
                           requestTimeLimit_, maxBodyBytes_});
    currentConnection = &connection;
    bool ok = true;
    for (size_t left = keep_alive_max_count_; left > 0 && ok; --left) {
      if (!connection.awaitRequest(static_cast<int>(keep_alive_timeout_sec_ * 1000))) break;
      connection.readHead();
      bool closed = false;
      ok = process_request(connection, left == 1 || stopping_, closed, nullptr);
      // After a body cut off at the limit, what follows on the wire is not a request.
      if (closed || connection.aborted() || connection.overLimit()) break;
    }
    currentConnection = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  const std::atomic<bool>& stopping_;
  int stopFd_;
  int listenSocket_ = -1;  // the last socket httplib made to listen on
  std::chrono::milliseconds requestTimeLimit_;
  std::uint64_t maxBodyBytes_;
};

std::string toUpper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Reads up to `count` bytes of the body at `offset` into `buffer`; 0 ends the body early.
using BodyReader = std::function<size_t(std::uint64_t offset, char* buffer, size_t count)>;

struct FaultState {
  FileFault fault;
  int seen = 0;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalNoCase(key, name)) return value;
  }
  return std::nullopt;
}

size_t RecordedRequest::headerCount(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return equalNoCase(h.first, name); }));
}

struct DevServer::Impl {
  explicit Impl(Options o)
      : options(std::move(o)), stopFd(::eventfd(0, EFD_CLOEXEC)), secret(options.secret),
        server(stopping, stopFd, options) {
    if (stopFd < 0) throw std::runtime_error(std::string("eventfd failed: ") + std::strerror(errno));
  }
  ~Impl() { ::close(stopFd); }

  void handle(const httplib::Request& req, httplib::Response& res);
  void answerAd(const httplib::Request& req, httplib::Response& res, RecordedRequest rec);
  void serveFile(const httplib::Request& req, httplib::Response& res, RecordedRequest rec);
  void record(const RecordedRequest& rec);
  Answer nextAnswer(const std::string& command);
  std::string renderBody(const Answer& answer, const std::string& command);
  Json defaultBody(const std::string& command) const;
  std::int64_t nextStamp();
  FileFault faultFor(const std::string& relative);
  // Waits `delay` unless the server stops first; true when the full delay passed.
  bool pause(std::chrono::milliseconds delay);
  // Waits for releaseHeld(); false when the server stops first.
  bool hold();
  bool released = false;  // guarded by mutex
  void streamBody(httplib::Response& res, std::uint64_t length, const char* type, BodyReader read,
                  std::optional<std::uint64_t> cutAt);

  Options options;
  std::atomic<bool> stopping{false};
  int stopFd;  // readable once the server stops, which ends every wait on a socket
  int boundPort = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a request was recorded, or the server stops
  std::string secret;
  std::map<std::string, std::deque<Answer>, std::less<>> queues;
  std::int64_t lastAutoStamp = 0;
  std::vector<RecordedRequest> recorded;  // only with options.keepRequests
  size_t requestCount = 0;                // since the start or clearRequests()
  std::ofstream recordFile;
  std::optional<FaultState> globalFault;
  std::map<std::string, FaultState> pathFaults;

  HttpServer server;
  std::thread listener;
};

void DevServer::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.path = req.path;
  rec.body = req.body;
  if (currentConnection) rec.headers = currentConnection->headers();

  if (req.path == kAdPath && req.method == "POST") return answerAd(req, res, std::move(rec));
  if (req.path.starts_with(kFilesPrefix) && (req.method == "GET" || req.method == "HEAD")) {
    return serveFile(req, res, std::move(rec));
  }
  record(rec);
  res.status = 404;
  res.set_content("no such resource\n", "text/plain");
}

void DevServer::Impl::answerAd(const httplib::Request& req, httplib::Response& res, RecordedRequest rec) {
  std::string key;
  {
    std::lock_guard lock(mutex);
    key = secret;
  }
  auto sent = rec.header("Content-Hash");
  rec.signatureValid = sent && *sent == contentHash(key, req.body);
  Json request = Json::parse(req.body, nullptr, false);
  if (request.is_object() && request.contains("cm") && request["cm"].is_string()) {
    rec.command = request["cm"].get<std::string>();
  }
  record(rec);

  // Refusals go out unsigned, so a client that checks signatures never takes them for answers.
  if (!rec.signatureValid) {
    res.status = 403;
    res.set_content("missing or wrong Content-Hash\n", "text/plain");
    return;
  }
  if (!isCommand(rec.command)) {
    res.status = 400;
    res.set_content("the body must be a JSON object whose \"cm\" is \"ss\", \"appsWall\" or \"err\"\n",
                    "text/plain");
    return;
  }

  Answer answer = nextAnswer(rec.command);
  std::string body = renderBody(answer, rec.command);
  if (!pause(answer.delay) || answer.cut == Cut::BeforeAnswer) {
    if (currentConnection) currentConnection->abort();
    return;
  }

  res.status = answer.status;
  std::string good = contentHash(key, body);
  std::string wrong = contentHash(key, body + "\n");
  switch (answer.signature) {
    case Signature::Good: res.headers.emplace("Content-Hash", good); break;
    case Signature::Wrong: res.headers.emplace("Content-Hash", wrong); break;
    case Signature::Uppercase: res.headers.emplace("Content-Hash", toUpper(good)); break;
    case Signature::Missing: break;
    case Signature::TwoFirstGood:
      res.headers.emplace("Content-Hash", good);
      res.headers.emplace("Content-Hash", wrong);
      break;
    case Signature::TwoFirstWrong:
      res.headers.emplace("Content-Hash", wrong);
      res.headers.emplace("Content-Hash", good);
      break;
  }
  if (answer.cut == Cut::MidBody) {
    auto shared = std::make_shared<std::string>(std::move(body));
    streamBody(res, shared->size(), "application/json",
               [shared](std::uint64_t offset, char* buffer, size_t count) {
                 shared->copy(buffer, count, static_cast<size_t>(offset));
                 return count;
               },
               shared->size() / 2);
    return;
  }
  res.set_content(body, "application/json");
}

void DevServer::Impl::serveFile(const httplib::Request& req, httplib::Response& res, RecordedRequest rec) {
  std::string relative = req.path.substr(kFilesPrefix.size());
  record(rec);

  // A held request reads the file as it is when released.
  FileFault fault = faultFor(relative);
  if (fault.kind == FileFaultKind::Hold && !hold()) {
    if (currentConnection) currentConnection->abort();
    return;
  }

  FileLookup file;
  if (!options.filesRoot.empty()) file = lookupFile(options.filesRoot, relative);
  if (file.result == LookupResult::Escapes) {
    res.status = 403;
    res.set_content("path outside the files folder\n", "text/plain");
    return;
  }

  if (fault.kind == FileFaultKind::Stall && !pause(fault.stall)) {
    if (currentConnection) currentConnection->abort();
    return;
  }
  const bool head = req.method == "HEAD";
  const std::string size = std::to_string(file.size);
  switch (fault.kind) {
    case FileFaultKind::NotFound: file.result = LookupResult::Missing; break;
    case FileFaultKind::ServerError:
      res.status = 500;
      res.set_content("scripted server error\n", "text/plain");
      return;
    default: break;
  }
  if (file.result != LookupResult::Found) {
    res.status = 404;
    res.set_content("no such file\n", "text/plain");
    return;
  }

  RangeAnswer range = resolveRange(fault.kind == FileFaultKind::IgnoreRange ? std::nullopt : rec.header("Range"),
                                   file.size);
  if (fault.kind == FileFaultKind::RangeNotSatisfiable) range.kind = RangeKind::Unsatisfiable;
  if (range.kind == RangeKind::Unsatisfiable) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + size);
    res.set_content("", "text/plain");
    return;
  }
  if (head && fault.kind == FileFaultKind::HeadWithoutLength) {
    // A chunked answer is the one form httplib writes without "Content-Length".
    res.status = 200;
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      sink.done();
      return true;
    });
    return;
  }
  if ((head && fault.kind == FileFaultKind::HeadZeroLength) || (!head && fault.kind == FileFaultKind::EmptyBody)) {
    res.status = 200;
    res.set_content("", "application/octet-stream");
    return;
  }

  std::uint64_t first = 0;
  std::uint64_t length = file.size;
  res.status = 200;
  if (range.kind == RangeKind::Partial) {
    first = range.first;
    length = range.last - range.first + 1;
    res.status = 206;
    res.set_header("Content-Range",
                   "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + size);
  }
  if (length == 0) {
    res.set_content("", "application/octet-stream");
    return;
  }
  auto stream = std::make_shared<std::ifstream>(file.path, std::ios::binary);
  if (!*stream) {
    res.status = 500;
    res.set_content("cannot open the file\n", "text/plain");
    return;
  }
  streamBody(res, length, "application/octet-stream",
             [stream, first](std::uint64_t offset, char* buffer, size_t count) -> size_t {
               stream->clear();
               stream->seekg(static_cast<std::streamoff>(first + offset));
               stream->read(buffer, static_cast<std::streamsize>(count));
               return static_cast<size_t>(stream->gcount());
             },
             fault.kind == FileFaultKind::CloseMidBody ? std::optional<std::uint64_t>(length / 2) : std::nullopt);
}

void DevServer::Impl::streamBody(httplib::Response& res, std::uint64_t length, const char* type, BodyReader read,
                                 std::optional<std::uint64_t> cutAt) {
  auto buffer = std::make_shared<std::vector<char>>(kStreamPiece);
  res.set_content_provider(
      static_cast<size_t>(length), type,
      [this, read = std::move(read), buffer, cutAt](size_t offset, size_t count, httplib::DataSink& sink) {
        if (stopping) return false;
        if (cutAt) {
          if (offset >= *cutAt) return false;
          count = std::min<size_t>(count, static_cast<size_t>(*cutAt - offset));
        }
        size_t got = read(offset, buffer->data(), std::min(count, buffer->size()));
        return got > 0 && sink.write(buffer->data(), got);
      });
}

void DevServer::Impl::record(const RecordedRequest& rec) {
  std::lock_guard lock(mutex);
  ++requestCount;
  if (options.keepRequests) recorded.push_back(rec);
  if (recordFile.is_open()) {
    Json line;
    line["method"] = rec.method;
    line["target"] = rec.target;
    line["path"] = rec.path;
    line["headers"] = Json::array();
    for (const auto& [name, value] : rec.headers) line["headers"].push_back({name, value});
    if (isUtf8(rec.body)) {
      line["body"] = rec.body;
    } else {
      line["bodyBase64"] = base64(rec.body);
    }
    line["signatureValid"] = rec.signatureValid;
    line["command"] = rec.command;
    recordFile << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
  }
  changed.notify_all();
}

Answer DevServer::Impl::nextAnswer(const std::string& command) {
  std::lock_guard lock(mutex);
  auto it = queues.find(command);
  if (it == queues.end() || it->second.empty()) return Answer{};
  Answer answer = std::move(it->second.front());
  it->second.pop_front();
  return answer;
}

std::string DevServer::Impl::renderBody(const Answer& answer, const std::string& command) {
  std::string text;
  if (answer.text) {
    text = *answer.text;
  } else {
    Json body = answer.body ? *answer.body : defaultBody(command);
    if (body.is_object() && !body.contains("Stamp")) {
      if (answer.stamp) {
        body["Stamp"] = *answer.stamp;
      } else if (answer.autoStamp.value_or(command == "ss")) {
        body["Stamp"] = nextStamp();
      }
    }
    text = body.dump();
  }
  // Lets a script name this server's own addresses whatever port it was given.
  const std::string port = std::to_string(boundPort);
  for (size_t at = 0; (at = text.find(kPortPlaceholder, at)) != std::string::npos; at += port.size()) {
    text.replace(at, kPortPlaceholder.size(), port);
  }
  return text;
}

Json DevServer::Impl::defaultBody(const std::string& command) const {
  if (command == "ss") return Json{{"Refresh", 60}};
  if (command == "appsWall") {
    std::string base = "http://127.0.0.1:" + std::to_string(boundPort);
    return Json::array({Json{{"AppID", 1001},
                             {"Icon", base + "/files/offerwall/1001.png"},
                             {"h", "1"},
                             {"Name", "Sample game"},
                             {"Desc", "An offer-wall entry from tessera-devserver"},
                             {"Link", base + "/"}}});
  }
  return Json::object();
}

std::int64_t DevServer::Impl::nextStamp() {
  std::lock_guard lock(mutex);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  lastAutoStamp = std::max<std::int64_t>(now.count(), lastAutoStamp + 1);
  return lastAutoStamp;
}

FileFault DevServer::Impl::faultFor(const std::string& relative) {
  std::lock_guard lock(mutex);
  FaultState* state = nullptr;
  if (auto it = pathFaults.find(relative); it != pathFaults.end()) {
    state = &it->second;
  } else if (globalFault) {
    state = &*globalFault;
  }
  if (!state) return {};
  ++state->seen;
  if (state->fault.nth != 0 && state->seen != state->fault.nth) return {};
  return state->fault;
}

bool DevServer::Impl::hold() {
  std::unique_lock lock(mutex);
  changed.wait(lock, [this] { return stopping.load() || released; });
  return !stopping;
}

bool DevServer::Impl::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex);
  changed.wait_for(lock, delay, [this] { return stopping.load(); });
  return !stopping;
}

DevServer::DevServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  auto& s = impl_->server;
  s.Get(".*", handler).Post(".*", handler).Put(".*", handler).Patch(".*", handler).Delete(".*", handler).Options(
      ".*", handler);
}

DevServer::~DevServer() { stop(); }

void DevServer::start() {
  Impl& d = *impl_;
  if (d.listener.joinable()) throw std::runtime_error("tessera-devserver: already started");
  if (!d.options.recordFile.empty()) {
    d.recordFile.open(d.options.recordFile, std::ios::app | std::ios::binary);
    if (!d.recordFile) throw std::runtime_error("cannot open record file " + d.options.recordFile.string());
  }
  if (d.options.port == 0) {
    d.boundPort = d.server.bind_to_any_port("127.0.0.1");
  } else if (d.server.bind_to_port("127.0.0.1", d.options.port)) {
    d.boundPort = d.options.port;
  } else {
    d.boundPort = -1;
  }
  if (d.boundPort <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(d.options.port));
  d.server.widenBacklog();
  d.listener = std::thread([&d] { d.server.listen_after_bind(); });
  // httplib's stop() does nothing until its accept loop runs, so a stop() right after start()
  // would leave the loop running for ever.
  while (!d.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void DevServer::stop() {
  Impl& d = *impl_;
  if (!d.listener.joinable()) return;
  {
    std::lock_guard lock(d.mutex);
    d.stopping = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(d.stopFd, &one, sizeof one);
  d.changed.notify_all();
  d.server.stop();
  d.listener.join();
}

int DevServer::port() const { return impl_->boundPort; }

std::string DevServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->boundPort) + std::string(path);
}

std::string DevServer::adUrl() const { return url(kAdPath); }

void DevServer::setSecret(std::string secret) {
  std::lock_guard lock(impl_->mutex);
  impl_->secret = std::move(secret);
}

void DevServer::enqueue(std::string_view command, Answer answer) {
  if (!isCommand(command)) throw std::invalid_argument("unknown command \"" + std::string(command) + "\"");
  std::lock_guard lock(impl_->mutex);
  impl_->queues[std::string(command)].push_back(std::move(answer));
}

void DevServer::loadScript(const Script& script) {
  for (const auto& [command, answers] : script) {
    for (const auto& answer : answers) enqueue(command, answer);
  }
}

void DevServer::clearScript() {
  std::lock_guard lock(impl_->mutex);
  impl_->queues.clear();
}

size_t DevServer::pendingAnswers(std::string_view command) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->queues.find(command);
  return it == impl_->queues.end() ? 0 : it->second.size();
}

std::vector<RecordedRequest> DevServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

void DevServer::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
  impl_->requestCount = 0;
}

bool DevServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requestCount >= count; });
}

void DevServer::setFileFault(FileFault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->globalFault = FaultState{fault};
  impl_->released = false;
}

void DevServer::setFileFault(std::string relativePath, FileFault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->pathFaults[std::move(relativePath)] = FaultState{fault};
  impl_->released = false;
}

void DevServer::releaseHeld() {
  std::lock_guard lock(impl_->mutex);
  impl_->released = true;
  impl_->changed.notify_all();
}

void DevServer::clearFileFaults() {
  std::lock_guard lock(impl_->mutex);
  impl_->globalFault.reset();
  impl_->pathFaults.clear();
}

}  // namespace devserver
