// Downloader: the engine behind DownloaderJovex. It fetches one file into a temporary file under the
// local folder: a HEAD request for the size, then ranged GETs of DOWNLOAD_CHUNK_SIZE bytes, each
// range's body written to the file in one write once its answer has ended (what arrived before a
// failure too), then a progress report for every WRITE_CHUNK_SIZE bytes of it. A whole-file
// answer is written as it arrives, every DOWNLOAD_CHUNK_SIZE bytes, and reported at its end. A temporary
// file left by an earlier attempt is resumed: its missing tail first (the append pass), then its
// old head again (the replace pass).
// The engine never renames or deletes the temporary file. No cancellation, no retry; every request
// runs under the HTTP client's time-out.
//
// An answer is written only when it is the asked range of the file the HEAD measured: a 206 whose
// Content-Range is the asked range and whose total (when given) is the HEAD's size, or, for a range
// starting at 0, any other success status carrying the file from its start, whose Content-Length
// (when given) is the HEAD's size. A file that changed on the server between the HEAD and a GET so
// fails its chunk without a byte of it written; the next download measures it afresh. Bytes past
// the range (or past the pass's target) are never written, and an answer that carries no bytes
// fails its chunk, so the chunk loop always moves on or stops.
//
// Thread rules: create with std::make_shared, fill the public fields, call Download once. Download
// runs on the caller's thread up to its first request (so a missing name or an unusable URL is
// reported before it returns). The rest runs in the HTTP client's callbacks: the body is taken
// on the network engine's thread, where the client hands it over, and each range's completion runs
// there too and starts the next request itself, so no thread waits on the network and no range
// waits for a pool thread or the disk. The host's callbacks never run there: the write of each
// range with its progress, the end of each pass and the final report go, in order, through one
// serial queue on the pool, so a slow host delegate holds up no other exchange and the report
// always follows the last progress. The network runs at most one range ahead of the writes and
// reports, so a failed write or report fails the download with at most the range after it
// fetched (and never written), and a slow delegate slows the download instead of piling up
// ranges. One step of the download runs at a time; the queued writes and reports share the two
// atomics with the steps, and the open file, which nothing else writes while they may run (a
// whole-file answer, written by its step, is always a pass's first). Exactly one of
// onDownloadFinished and onDownloadFailed is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/services.h"
#include "tessera/gcs.h"

namespace GCS {

class Downloader : public std::enable_shared_from_this<Downloader> {
 public:
  // The codes cross to the host unchanged, so they are the public ones.
  using ErrorCode = DownloaderErrorCode;

  static constexpr int32_t DOWNLOAD_CHUNK_SIZE = 24576;
  static constexpr int32_t WRITE_CHUNK_SIZE = 1024;

  using OnProgress = std::function<void(int32_t id, uint64_t current, uint64_t total)>;
  using OnFinished = std::function<void(int32_t id, const std::string& finalFileName)>;
  using OnFailed = std::function<void(int32_t id, ErrorCode error, const std::string& msg)>;

  Downloader(int32_t id, std::shared_ptr<platform::Services> services);

  int32_t fileid;
  std::string fileUrl;
  std::string filePath;  // folder relative to the local folder, ending in a separator ("DLC\")
  std::string fileName;
  std::string player;
  std::string originalFileName;
  uint64_t fileTargetSize = 0;  // 0: ask the server
  OnProgress onDownloadProgress;
  OnFinished onDownloadFinished;
  OnFailed onDownloadFailed;

  void Download();

  // Whether `file` (relative to the local folder) names an existing file; a failed look-up, a
  // missing file included, is logged as "Downloader::FileExists " and the reason, and is false.
  static bool FileExists(platform::Storage& storage, const std::string& file);

 private:
  enum class Pass { Append, Replace };

  // What the request in flight has learnt, read by its completion.
  struct Chunk {
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t limit = 0;           // no byte at or past this offset is written
    bool wholeFile = false;       // a non-206 answer carrying the file from offset 0
    bool inBody = false;          // the answer's head was accepted
    std::optional<std::string> refused;     // why the head did not fit the asked range
    std::optional<std::string> saveFailed;  // why writing a delivery failed
    std::vector<size_t> deliveries;  // the size of each delivery taken, for progress
    size_t written = 0;              // how many of them are in the file

    // "first-last", for the messages of a refused or empty answer only.
    std::string rangeText() const { return std::to_string(first) + "-" + std::to_string(last); }
  };

  void fail(const std::string& message);
  void findTemporaryFile();
  void startPass(Pass pass);
  void nextChunk();
  // Ends the pass once the reports queued before it have run: logs `logLine` (the chunk's own
  // failure) and calls endPass there.
  void endPassAfterReports(bool succeeded, std::optional<std::string> logLine);
  void endPass(bool succeeded);
  // Runs one step of the download from an HTTP completion; a step never lets a failure escape.
  // Every failure of the download is reported inside; this only keeps a stray one (a log that
  // could not be written, say) from ending the client's thread. A template, as it runs once per
  // range on the network thread.
  template <class Body>
  void step(const Body& body) {
    try {
      body();
    } catch (const std::exception& e) {
      logStrayFailure(e);
    }
  }
  void logStrayFailure(const std::exception& e);

  uint64_t ReceiveFileSize(std::exception_ptr failure, const platform::HttpResponse& response);
  void DowloadChunk();
  bool acceptAnswer(const platform::HttpResponse& head);
  // The write and the progress report of the range that just ended: its body in one write (a
  // whole-file answer's is written already), then piece by piece of each delivery; counted in
  // reportsWaiting_ until it has run, or empty when the range took nothing.
  platform::Scheduler::Work takeProgress();
  // The log line of the range's failure, or nullopt when it moved the download on.
  std::optional<std::string> chunkFailure(std::exception_ptr failure, const platform::HttpResponse& response) const;
  void chunkEnded(std::exception_ptr failure, const platform::HttpResponse& response);
  // Goes on with the next range once the reports queued so far have run, then runs `progress`
  // (the reports of the range that just ended).
  void continueAfterReports(platform::Scheduler::Work progress);
  // Takes one delivery of the body, at most up to the chunk's limit, for the range's one write;
  // false ends the transfer (bytes past the limit, or a failure kept in chunk_.saveFailed).
  bool SaveChunk(std::string_view data);
  // Writes the part of a whole-file answer taken since the last write; a failure is kept in
  // chunk_.saveFailed and takes back what was not written (false).
  bool flushBody();
  static std::unique_ptr<platform::WritableFile> OpenFileForWrite(platform::Storage& storage,
                                                                  const std::string& file,
                                                                  const std::string& folder);
  static uint64_t GetFileLength(platform::Storage& storage, const std::string& path);

  std::shared_ptr<platform::Services> services_;
  platform::SerialQueue reports_;           // the host's callbacks, in order, on the pool
  std::atomic<bool> writeOrReportFailed_{false};  // set by a failed write of a range or report
  std::atomic<int> reportsWaiting_{0};       // ranges' writes and reports queued and not yet run
  std::string pending_;                      // body bytes taken and not yet written
  uint64_t fileStartSize = 0;
  uint64_t fileCurrentSize = 0;
  std::unique_ptr<platform::WritableFile> fileStream;
  ErrorCode error = ErrorCode::Unknown;
  Pass pass_ = Pass::Append;
  uint64_t fileServerSize_ = 0;  // the size the HEAD gave; every answer must be of that file
  Chunk chunk_;
};

}  // namespace GCS
