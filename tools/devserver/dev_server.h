#pragma once
// DevServer: a real HTTP server on 127.0.0.1 that plays the ad server (signed JSON on
// POST /UDS/update_hd.php, answered from per-command scripts) and a file host for the downloader
// (GET/HEAD /files/<path>, with ranges and switchable faults), recording the requests it gets.
//
// Each connection is served on a thread of its own (up to a few hundred at once), so a slow
// client holds up nobody else; receiving one request has a deadline, and stop() ends every
// connection at once.
//
// Thread rules: every public member may be called from any thread while the server runs; the
// server answers on its own worker threads. start() and stop() are for the owning thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "script.h"

namespace devserver {

struct Options {
  int port = 0;                       // 0: any free port
  std::string secret{};               // signing key of requests and answers; never shown
  std::filesystem::path filesRoot{};  // served under /files/; empty: no files
  std::filesystem::path recordFile{}; // one JSON line appended per request; empty: none
  // Whether requests() holds every request; false: they are counted (waitForRequests) and
  // written to the record file, and then forgotten.
  bool keepRequests = true;
  // How long one request may take to arrive, head and body, from its first byte; a client
  // that is slower is disconnected.
  std::chrono::milliseconds requestTimeLimit{10'000};
  // The longest request body taken, in bytes; a longer one is answered 413 and not recorded.
  std::uint64_t maxBodyBytes = 1 << 20;
};

// One request as it arrived.
struct RecordedRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // URL-decoded, without query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;             // exact bytes
  bool signatureValid = false;  // ad requests: "Content-Hash" matched the body
  std::string command;          // ad requests: their "cm" text, when they had one

  // First value of a header, names compared without case.
  std::optional<std::string> header(std::string_view name) const;
  size_t headerCount(std::string_view name) const;
};

enum class FileFaultKind {
  None,
  NotFound,             // 404
  RangeNotSatisfiable,  // 416
  ServerError,          // 500
  HeadWithoutLength,    // HEAD answers 200 without "Content-Length"
  HeadZeroLength,       // HEAD answers 200 with "Content-Length: 0"
  Stall,                // waits `stall` before answering normally
  CloseMidBody,         // headers, half the body, then the connection is closed
  IgnoreRange,          // 200 with the whole file whatever "Range" says
  EmptyBody,            // GET answers 200 with no bytes
  Hold,                 // waits for releaseHeld() (or stop) before answering normally
};

struct FileFault {
  FileFaultKind kind = FileFaultKind::None;
  int nth = 0;  // 0: every request it covers; N: only the N-th of them (counting from 1)
  std::chrono::milliseconds stall{0};
};

class DevServer {
 public:
  explicit DevServer(Options options = {});
  ~DevServer();  // stops
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds 127.0.0.1 (the given port, or a free one) and starts answering. Throws
  // std::runtime_error when the port cannot be bound or the record file cannot be opened.
  void start();
  // Ends delays and stalls at once, closes the port and joins the workers. Idempotent.
  void stop();

  int port() const;
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path = "") const;
  // The ad-server address, url("/UDS/update_hd.php").
  std::string adUrl() const;

  void setSecret(std::string secret);

  // Appends answers for a command ("ss", "appsWall", "err"; others throw std::invalid_argument).
  void enqueue(std::string_view command, Answer answer);
  void loadScript(const Script& script);
  void clearScript();
  size_t pendingAnswers(std::string_view command) const;

  // The requests received so far; always empty unless Options::keepRequests.
  std::vector<RecordedRequest> requests() const;
  void clearRequests();
  // Waits until at least `count` requests have been recorded since the start or the last
  // clearRequests(); false when `timeout` passed first.
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;

  // A fault for every file, or for one path (relative to the files folder, as in the URL); a
  // path's own fault wins over the global one. Each fault counts the requests it covers.
  void setFileFault(FileFault fault);
  void setFileFault(std::string relativePath, FileFault fault);
  void clearFileFaults();
  // Lets the requests a Hold fault keeps, and every later one, answer; setFileFault arms it again.
  void releaseHeld();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devserver
