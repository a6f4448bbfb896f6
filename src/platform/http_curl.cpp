// The libcurl client and the network engine under it. Every CURLcode is translated here, in
// classify(), and nowhere else.
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/scheduler.h"

namespace platform {
namespace {

// OpenSSL must not clean itself up from an at-exit handler while the library's threads may still
// use it: the first initialisation in the process decides, so it is made as the library loads.
// The engine is stopped before the process tears down instead (stopHttpEngine).
__attribute__((constructor)) void initOpenSslWithoutAtExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }


const char* methodName(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Head: return "HEAD";
  }
  return "?";
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

Error classify(CURLcode code, HttpMethod method, const char* detail) {
  std::string message = std::string("HTTP ") + methodName(method) + " failed: ";
  message += (detail && *detail) ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error(ErrorKind::Failure, hr::WININET_E_TIMEOUT_, message);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error(ErrorKind::Failure, hr::WININET_E_NAME_NOT_RESOLVED_, message);
    case CURLE_COULDNT_CONNECT:
      return Error(ErrorKind::Failure, hr::WININET_E_CANNOT_CONNECT_, message);
    case CURLE_PARTIAL_FILE:
      return Error(ErrorKind::Failure, E_FAIL,
                   message + " (the connection closed before the whole body arrived)");
    default:
      return Error(ErrorKind::Failure, E_FAIL, message);
  }
}

Error tooLarge(const HttpRequest& request) {
  return Error(ErrorKind::Failure, E_FAIL,
               std::string("HTTP ") + methodName(request.method) + " failed: the answer from " + request.url +
                   " is larger than the " + std::to_string(request.maxBodyBytes) + " bytes allowed");
}

Error shuttingDown(HttpMethod method) {
  return Error(ErrorKind::Failure, E_FAIL,
               std::string("HTTP ") + methodName(method) + " failed: the library is shutting down");
}

// Called on the I/O thread, exactly once, with the outcome of a transfer.
using Finish = std::function<void(std::exception_ptr error, HttpResponse response)>;

// One exchange: its own easy handle and everything curl's C callbacks reach. Owned by the engine
// from submit() to its end; touched only on the I/O thread after submit().
struct Transfer {
  HttpRequest request;
  std::chrono::milliseconds timeout{};
  HttpResponse response;
  bool streaming = false;
  HttpClient::OnHeaders onHeaders;  // may be empty
  HttpClient::OnChunk onChunk;
  Finish finish;
  std::shared_ptr<Log> log;  // may be null

  bool headersDelivered = false;
  uint64_t bodyBytes = 0;
  std::exception_ptr failure;  // from a callback or the body limit; wins over curl's code
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char detail[CURL_ERROR_SIZE] = {};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
  }

  // Hands the head to the caller once; false when the caller wants no body.
  bool deliverHeaders() {
    if (headersDelivered) return true;
    headersDelivered = true;
    return !onHeaders || onHeaders(response);
  }
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 100 Continue or a redirect): only the last one counts.
    t.response.headers.clear();
    t.response.reason.clear();
    t.response.status = 0;
    std::string_view rest = trim(line);
    const size_t firstBlank = rest.find(' ');
    if (firstBlank != std::string_view::npos) {
      rest = rest.substr(firstBlank + 1);
      const size_t secondBlank = rest.find(' ');
      std::string_view code = rest.substr(0, secondBlank);
      int status = 0;
      for (char c : code) status = (c >= '0' && c <= '9') ? status * 10 + (c - '0') : status;
      t.response.status = status;
      if (secondBlank != std::string_view::npos) t.response.reason = trim(rest.substr(secondBlank + 1));
    }
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    if (!t.response.headers.empty()) {  // an obsolete folded continuation line
      auto& value = t.response.headers.back().value;
      value += ' ';
      value += trim(line);
    }
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    t.response.headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    // libcurl follows a redirect with its own, lenient parser: the target must pass our rule first.
    const HttpHeader& header = t.response.headers.back();
    if (t.response.status >= 300 && t.response.status <= 399 && equalsIgnoringCase(header.name, "Location")) {
      try {
        checkHttpRedirect(header.value);
      } catch (const Error& e) {
        const std::string message =
            std::string("HTTP ") + methodName(t.request.method) + " failed: a redirect refused: " + e.what();
        if (t.log) t.log->write(message);
        t.failure = std::make_exception_ptr(Error(ErrorKind::Failure, E_FAIL, message));
        return 0;
      }
    }
  }
  return length;
}

// A kept body is given its announced length at once: growing it by doubling would hold the old copy
// and the new one together, twice the body at its largest. The length is a server's word, so it is
// believed only within the request's limit (or a modest size without one).
void reserveForBody(Transfer& t) {
  constexpr uint64_t kUnlimitedReserve = 16 * 1024 * 1024;
  curl_off_t announced = -1;  // -1: not announced
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK || announced < 0) return;
  const uint64_t limit = t.request.maxBodyBytes != 0 ? t.request.maxBodyBytes : kUnlimitedReserve;
  if (static_cast<uint64_t>(announced) <= limit) t.response.body.reserve(static_cast<size_t>(announced));
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  t.bodyBytes += length;
  if (t.request.maxBodyBytes != 0 && t.bodyBytes > t.request.maxBodyBytes) {
    t.failure = std::make_exception_ptr(tooLarge(t.request));
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t.streaming) {
    if (t.response.body.empty()) reserveForBody(t);
    t.response.body.append(data, length);
    return length;
  }
  try {
    if (!t.deliverHeaders() || !t.onChunk(std::string_view(data, length))) {
      t.response.stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } catch (...) {
    t.failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// The system trust store, read once (at the first https exchange) and shared by every handle of
// every engine thread. X509_STORE_set_default_paths honours SSL_CERT_FILE and SSL_CERT_DIR.
class TrustStore {
 public:
  // After the engine threads are gone.
  void release() {
    std::lock_guard lock(mutex_);
    if (store_) X509_STORE_free(store_);
    store_ = nullptr;
  }

  // The store, or null when it cannot be read. Any engine thread.
  X509_STORE* get() {
    std::lock_guard lock(mutex_);
    if (!read_) {
      read_ = true;
      store_ = X509_STORE_new();
      if (store_ && X509_STORE_set_default_paths(store_) != 1) {
        X509_STORE_free(store_);
        store_ = nullptr;
      }
      // curl marks its own store this way; ours keeps verification exactly as strict.
      if (store_) X509_STORE_set_flags(store_, X509_V_FLAG_PARTIAL_CHAIN);
      ERR_clear_error();
    }
    return store_;
  }

 private:
  std::mutex mutex_;
  bool read_ = false;
  X509_STORE* store_ = nullptr;
};

CURLcode onSslContext(CURL*, void* sslContext, void* user) {
  X509_STORE* store = static_cast<TrustStore*>(user)->get();
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), store);
  return CURLE_OK;
}

// Sets up `t`'s easy handle, on the thread that submits it; the share is set on the engine's own
// thread (begin), since the share has no locks.
void configure(Transfer& t, TrustStore& trust);

// One I/O thread of the network engine: one multi handle driven by one thread. Requests come in
// through submit() from any thread; the I/O thread adds them, drives every transfer with
// curl_multi_poll (woken by curl_multi_wakeup), and calls each transfer's Finish when it ends.
// Nothing else runs there but the callers' onHeaders/onChunk. stop() aborts the transfers in
// flight and joins.
class Engine {
 public:
  Engine() {
    multi_ = curl_multi_init();
    share_ = curl_share_init();
    if (!multi_ || !share_) throw Error(ErrorKind::OutOfMemory, "libcurl could not create the network engine");
    // Only TLS sessions are shared, never connections. Every handle of this engine runs on its one
    // I/O thread, so the share needs no locks.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    thread_ = std::thread([this] {
      current = this;
      run();
    });
    ioThread_ = thread_.get_id();
  }

  // Takes `transfer` over; after stop() it is dropped (a blocking wait then raises).
  void submit(std::unique_ptr<Transfer> transfer) {
    load_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    if (stopped_) {
      load_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    incoming_.push_back(std::move(transfer));
    pending_.store(true, std::memory_order_release);
    // The I/O thread says when it goes to sleep in curl_multi_poll; while it runs (or waits for the
    // next request of a chain, see run) it sees pending_ without being woken.
    if (sleeping_.load(std::memory_order_seq_cst)) curl_multi_wakeup(multi_);
  }

  // Transfers submitted and not yet ended: requests go to the engine thread with the fewest.
  int load() const { return load_.load(std::memory_order_relaxed); }

  // Asks the I/O thread to stop; join() then waits for it.
  void requestStop() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    curl_multi_wakeup(multi_);
  }

  // False when called from this engine's own thread (a callback of ours that ends the process,
  // exit() from onChunk, cannot join itself): the thread then leaves its loop when the callback
  // returns, and what it uses is left alone.
  bool join() {
    if (!thread_.joinable()) return true;
    if (onIoThread()) {
      thread_.detach();
      return false;
    }
    thread_.join();
    curl_multi_cleanup(multi_);
    curl_share_cleanup(share_);
    return true;
  }

  bool onIoThread() const { return std::this_thread::get_id() == ioThread_; }

  // The engine whose I/O thread this is, or null on any other thread.
  static Engine* running() { return current; }

  // A handle for a transfer set up on this engine's I/O thread (the next of a chain): one an ended
  // transfer left, back at libcurl's defaults, or a new one; null when libcurl has no memory.
  CURL* takeHandle() {
    if (spare_.empty()) return curl_easy_init();
    CURL* easy = spare_.back();
    spare_.pop_back();
    return easy;
  }

 private:
  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> arrived;
      {
        std::lock_guard lock(mutex_);
        if (stopped_) break;
        pending_.store(false, std::memory_order_relaxed);
        arrived.swap(incoming_);
      }
      for (auto& transfer : arrived) begin(std::move(transfer));
      int active = 0;
      curl_multi_perform(multi_, &active);
      int left = 0;
      bool ended = false;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left))
        if (message->msg == CURLMSG_DONE) {
          end(message->easy_handle, message->data.result);
          ended = true;
        }
      // A completion usually brings the next request of its chain (a download's next range) a few
      // microseconds later: with nothing else to drive, wait for it awake rather than asleep.
      if (ended && running_.empty()) awaitNext();
      if (pending_.load(std::memory_order_acquire)) continue;
      sleeping_.store(true, std::memory_order_seq_cst);
      bool more = false;
      {
        std::lock_guard lock(mutex_);
        more = !incoming_.empty() || stopped_;
      }
      if (!more) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      sleeping_.store(false, std::memory_order_seq_cst);
    }
    // Stopped: abort what is in flight and drop what never started. Their Finish is not called;
    // destroying it ends a blocking wait with the shutting-down failure.
    for (auto& [easy, transfer] : running_) curl_multi_remove_handle(multi_, easy);
    running_.clear();
    for (CURL* easy : spare_) curl_easy_cleanup(easy);  // before the share they are attached to goes
    spare_.clear();
    std::vector<std::unique_ptr<Transfer>> unstarted;
    {
      std::lock_guard lock(mutex_);
      unstarted.swap(incoming_);
    }
  }

  void awaitNext() {
    stayAwakeUntil(kAwakeWait, [this] { return pending_.load(std::memory_order_acquire); });
  }

  void begin(std::unique_ptr<Transfer> transfer) {
    CURL* easy = transfer->easy;
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      finishOn(std::move(transfer), std::make_exception_ptr(
                                        Error(ErrorKind::Failure, E_FAIL, "libcurl could not start a request")));
      return;
    }
    running_.emplace(easy, std::move(transfer));
  }

  void end(CURL* easy, CURLcode code) {
    curl_multi_remove_handle(multi_, easy);
    auto node = running_.extract(easy);
    if (node.empty()) return;
    Transfer& t = *node.mapped();
    std::exception_ptr error;
    try {
      if (t.failure) std::rethrow_exception(t.failure);
      if (code == CURLE_FILESIZE_EXCEEDED) throw tooLarge(t.request);
      if (code == CURLE_WRITE_ERROR && t.response.stopped) {
        // A callback ended the transfer quietly.
      } else if (code != CURLE_OK) {
        throw classify(code, t.request.method, t.detail);
      } else {
        long status = 0;
        if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0)
          t.response.status = static_cast<int>(status);
        // An empty body gives no chunk, so the head may not have been seen yet.
        if (t.streaming) t.deliverHeaders();
      }
    } catch (...) {
      error = std::current_exception();
    }
    keepHandle(std::exchange(t.easy, nullptr));
    finishOn(std::move(node.mapped()), std::move(error));
  }

  // Keeps an ended transfer's handle for the next one: a new handle is an allocation of several
  // kilobytes and its setup, for every range of a download. curl_easy_reset puts every option back
  // to its default; what it keeps (connections, cookies, the DNS cache) this engine never has in a
  // handle: no connection is reused, no cookie engine is on, and the multi handle holds the DNS
  // cache. The TLS sessions it keeps are the shared ones.
  void keepHandle(CURL* easy) {
    if (spare_.size() >= kSpareHandles) return curl_easy_cleanup(easy);
    curl_easy_reset(easy);
    spare_.push_back(easy);
  }

  void finishOn(std::unique_ptr<Transfer> transfer, std::exception_ptr error) {
    load_.fetch_sub(1, std::memory_order_relaxed);
    deliver(std::move(transfer), std::move(error));
  }

 public:
  // Ends `transfer` before its outcome goes, and moves the error on rather than copying it: the
  // receiver's thread then holds the only reference to the exception.
  static void deliver(std::unique_ptr<Transfer> transfer, std::exception_ptr error) {
    Finish finish = std::move(transfer->finish);
    HttpResponse response = std::move(transfer->response);
    transfer.reset();
    try {
      finish(std::move(error), std::move(response));
    } catch (...) {
      // A Finish only hands the outcome on; nothing of it may stop the engine.
    }
  }

 private:
  // How long the I/O thread stays awake for the next request after a completion.
  static constexpr std::chrono::microseconds kAwakeWait{200};
  // Handles kept for the next requests: as many as a burst of chains ending together needs.
  static constexpr size_t kSpareHandles = 8;

  static thread_local Engine* current;

  std::mutex mutex_;
  bool stopped_ = false;                              // guarded by mutex_
  std::vector<std::unique_ptr<Transfer>> incoming_;  // guarded by mutex_
  std::atomic<bool> pending_{false};                 // incoming_ may hold something
  std::atomic<bool> sleeping_{false};                // the I/O thread is (about to be) in curl_multi_poll
  std::atomic<int> load_{0};
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::map<CURL*, std::unique_ptr<Transfer>> running_;  // I/O thread only
  std::vector<CURL*> spare_;                            // I/O thread only; see keepHandle
  std::thread thread_;
  std::thread::id ioThread_;
};

thread_local Engine* Engine::current = nullptr;

void addHeader(Transfer& t, const std::string& line) {
  curl_slist* grown = curl_slist_append(t.headerList, line.c_str());
  if (!grown) throw Error(ErrorKind::OutOfMemory, "libcurl could not add a request header");
  t.headerList = grown;
}

void configure(Transfer& t, TrustStore& trust) {
  const HttpMethod method = t.request.method;
  try {
    t.request = checkedHttpRequest(std::move(t.request));
  } catch (const Error& e) {
    if (t.log) t.log->write(std::string("HTTP ") + methodName(method) + " not sent: " + e.what());
    throw;
  }
  Engine* home = Engine::running();
  t.easy = home ? home->takeHandle() : curl_easy_init();
  if (!t.easy) throw Error(ErrorKind::OutOfMemory, "libcurl could not create a request");
  CURL* c = t.easy;
  const HttpRequest& request = t.request;
  bool expectSet = false;
  for (const auto& h : request.headers) {
    expectSet = expectSet || equalsIgnoringCase(h.name, "Expect");
    // "Name:" would remove the header; "Name;" sends it with an empty value.
    addHeader(t, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // Without this curl holds back a larger POST body waiting for "100 Continue".
  if (request.method == HttpMethod::Post && !expectSet) addHeader(t, "Expect:");

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A new connection for every request, closed after it.
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  // The trust store comes from onSslContext, not from a bundle curl would read per handle.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Read at the first TLS handshake (a redirect may lead an http request there).
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &trust);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(t.timeout.count()));
  if (request.maxBodyBytes != 0)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.detail);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.headerList);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  switch (request.method) {
    case HttpMethod::Get:
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::Head:
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
      break;
    case HttpMethod::Post:
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      break;
  }
}

// The network engine: a small fixed set of I/O threads (Engine), each with its own multi handle;
// each request goes to the one with the fewest transfers. One I/O thread cannot keep up with
// several downloads at once: their writes and handshakes then queue behind one another. The first
// thread starts with the engine, each other one when a request finds every running thread busy,
// so a process that makes one exchange at a time starts one.
class Engines {
 public:
  explicit Engines(unsigned threads)
      : most_(threads == 0 ? std::clamp(std::thread::hardware_concurrency(), 1u, 4u) : threads) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw Error(ErrorKind::Failure, "libcurl could not be initialised");
    engines_.reserve(most_);
    engines_.push_back(std::make_unique<Engine>());
  }

  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;  // dropped: a blocking wait raises
    }
    try {
      configure(*transfer, trust_);
    } catch (...) {
      Engine::deliver(std::move(transfer), std::current_exception());
      return;
    }
    // A request made from an I/O thread (the next of a chain) stays there: that thread picks it up
    // when the completion returns, with no wake-up and no other thread involved.
    Engine* chosen = Engine::running();
    if (!chosen) chosen = pick();
    if (chosen) chosen->submit(std::move(transfer));  // none once stopped: dropped, as above
  }

  // engines_ no longer changes once stopped_ is set.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    for (const auto& e : engines_) e->requestStop();
    bool allJoined = true;
    for (const auto& e : engines_) allJoined = e->join() && allJoined;
    // A thread left running (see Engine::join) may still be in a handshake that reads the store.
    if (allJoined) trust_.release();
  }

  static bool onIoThread() { return Engine::running() != nullptr; }

 private:
  // The thread with the fewest transfers, or a new one when every thread has some and there may
  // be more; null once stopped.
  Engine* pick() {
    std::lock_guard lock(mutex_);
    if (stopped_) return nullptr;
    Engine* chosen = engines_.front().get();
    for (const auto& e : engines_)
      if (e->load() < chosen->load()) chosen = e.get();
    if (chosen->load() == 0 || engines_.size() >= most_) return chosen;
    try {
      engines_.push_back(std::make_unique<Engine>());
      return engines_.back().get();
    } catch (const std::exception&) {
      return chosen;  // no thread to be had: the threads running share the work
    }
  }

  const unsigned most_;
  std::mutex mutex_;
  bool stopped_ = false;  // guarded by mutex_
  TrustStore trust_;
  std::vector<std::unique_ptr<Engine>> engines_;  // guarded by mutex_ until stopped_
};

// The process's engine, made at the first client and never freed: a request that comes in after
// stopHttpEngine() finds it stopped and fails, instead of finding it gone.
std::mutex engineMutex;
Engines* engineInstance = nullptr;

Engines& engine(unsigned threads = 0) {
  std::lock_guard lock(engineMutex);
  if (!engineInstance) engineInstance = new Engines(threads);
  return *engineInstance;
}

// The last of this file's statics to go: stops the engine at exit or dlclose for clients made
// outside the process-wide bundle (whose shutdown stops it earlier).
struct EngineStopper {
  ~EngineStopper() { stopHttpEngine(); }
} engineStopper;

// Waits on the calling thread for `transfer`, run by the engine. The outcome is handed over under
// a lock and moved out, so the exception is only ever released on the waiter's thread.
HttpResponse waitFor(std::unique_ptr<Transfer> transfer) {
  Engines& e = engine();
  if (e.onIoThread())
    throw Error(ErrorKind::InvalidOperation, "a blocking HTTP request cannot be made from an HTTP callback");
  struct Wait {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool dropped = false;  // the engine stopped before the exchange ended
    std::exception_ptr error;
    HttpResponse response;
  };
  auto wait = std::make_shared<Wait>();
  // Marks the wait dropped should the engine destroy the transfer without finishing it.
  struct DropGuard {
    std::shared_ptr<Wait> wait;
    ~DropGuard() {
      if (!wait) return;
      std::lock_guard lock(wait->mutex);
      if (!wait->done) wait->dropped = true;
      wait->ended.notify_all();
    }
  };
  auto guard = std::make_shared<DropGuard>();
  guard->wait = wait;
  transfer->finish = [wait, guard](std::exception_ptr error, HttpResponse response) {
    std::lock_guard lock(wait->mutex);
    wait->error = std::move(error);
    wait->response = std::move(response);
    wait->done = true;
    wait->ended.notify_all();
  };
  guard.reset();
  const HttpMethod method = transfer->request.method;  // for the message should the engine stop
  e.submit(std::move(transfer));
  std::unique_lock lock(wait->mutex);
  wait->ended.wait(lock, [&] { return wait->done || wait->dropped; });
  if (!wait->done) throw shuttingDown(method);
  if (std::exception_ptr error = std::move(wait->error)) {
    lock.unlock();
    std::rethrow_exception(std::move(error));
  }
  return std::move(wait->response);
}

// A Finish that posts `onDone` to `pool`.
Finish postTo(std::shared_ptr<Scheduler> pool, HttpClient::Completion onDone) {
  return [pool = std::move(pool), onDone = std::move(onDone)](std::exception_ptr error, HttpResponse response) {
    pool->post([onDone, error = std::move(error), response = std::move(response)]() mutable {
      onDone(std::move(error), std::move(response));
    });
  };
}

class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient(std::shared_ptr<Scheduler> pool, std::chrono::milliseconds timeout, unsigned ioThreads,
                 std::shared_ptr<Log> log)
      : pool_(std::move(pool)), timeout_(timeout), log_(std::move(log)) {
    if (!pool_) throw Error(ErrorKind::NullPointer, "makeCurlHttpClient: no pool");
    engine(ioThreads);
  }

  HttpResponse send(const HttpRequest& request) override { return waitFor(transferOf(request)); }

  HttpResponse stream(const HttpRequest& request, const OnHeaders& onHeaders, const OnChunk& onChunk) override {
    auto transfer = transferOf(request);
    transfer->streaming = true;
    // The caller waits, so its callbacks outlive the transfer.
    if (onHeaders) transfer->onHeaders = [&onHeaders](const HttpResponse& head) { return onHeaders(head); };
    transfer->onChunk = [&onChunk](std::string_view chunk) { return onChunk(chunk); };
    return waitFor(std::move(transfer));
  }

  void sendAsync(HttpRequest request, Completion onDone) override {
    auto transfer = transferOf(std::move(request));
    transfer->finish = postTo(pool_, std::move(onDone));
    engine().submit(std::move(transfer));
  }

  void streamAsync(HttpRequest request, OnHeaders onHeaders, OnChunk onChunk, Completion onDone) override {
    submitStreaming(std::move(request), std::move(onHeaders), std::move(onChunk), postTo(pool_, std::move(onDone)));
  }

  void streamAsyncOnIoThread(HttpRequest request, OnHeaders onHeaders, OnChunk onChunk, Completion onDone) override {
    submitStreaming(std::move(request), std::move(onHeaders), std::move(onChunk), std::move(onDone));
  }

 private:
  void submitStreaming(HttpRequest request, OnHeaders onHeaders, OnChunk onChunk, Finish finish) const {
    auto transfer = transferOf(std::move(request));
    transfer->streaming = true;
    transfer->onHeaders = std::move(onHeaders);
    transfer->onChunk = std::move(onChunk);
    transfer->finish = std::move(finish);
    engine().submit(std::move(transfer));
  }

  std::unique_ptr<Transfer> transferOf(HttpRequest request) const {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->timeout = timeout_;
    transfer->log = log_;
    return transfer;
  }

  const std::shared_ptr<Scheduler> pool_;
  const std::chrono::milliseconds timeout_;
  const std::shared_ptr<Log> log_;
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalsIgnoringCase(h.name, name)) return h.value;
  return std::nullopt;
}

std::vector<std::string> HttpResponse::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& h : headers)
    if (equalsIgnoringCase(h.name, name)) values.push_back(h.value);
  return values;
}

std::string_view standardReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::shared_ptr<HttpClient> makeCurlHttpClient(std::shared_ptr<Scheduler> pool, std::chrono::milliseconds timeout,
                                               unsigned ioThreads, std::shared_ptr<Log> log) {
  return std::make_shared<CurlHttpClient>(std::move(pool), timeout, ioThreads, std::move(log));
}

std::shared_ptr<HttpClient> makeCurlHttpClient(std::chrono::milliseconds timeout) {
  return makeCurlHttpClient(makeThreadPoolScheduler(1, makeStderrLog()), timeout);
}

void stopHttpEngine() {
  Engines* e = nullptr;
  {
    std::lock_guard lock(engineMutex);
    e = engineInstance;
  }
  if (e) e->stop();
}

}  // namespace platform
