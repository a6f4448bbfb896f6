// Downloader: the engine behind DownloaderJovex. It fetches one file into a temporary file under the
// local folder: a HEAD request for the size, then ranged GETs of DOWNLOAD_CHUNK_SIZE bytes, each
// answer streamed to the file in pieces of at most WRITE_CHUNK_SIZE bytes with a progress report
// after each. A temporary file left by an earlier attempt is resumed: its missing tail first (the
// append pass), then its old head again (the replace pass). The engine never renames or deletes
// the temporary file. No cancellation, no retry; every request runs under the HTTP client's
// time-out.
//
// An answer is written only when it is the asked range: a 206 whose Content-Range starts with the
// asked "bytes first-last/", or, for a range starting at 0, any other success status carrying the
// file from its start. Bytes past the range (or past the pass's target) are never written, and an
// answer that carries no bytes fails its chunk, so the chunk loop always moves on or stops.
//
// Thread rules: create with std::make_shared, fill the public fields, call Download once. Download
// runs on the caller's thread up to its first request (so a missing name or an unusable URL is
// reported before it returns) and the rest on the scheduler's work items, one per request; the
// callbacks run on those threads. Exactly one of onDownloadFinished and onDownloadFailed is called.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

  void fail(const std::string& message);
  void findTemporaryFile();
  void startPass(Pass pass);
  void nextChunk();
  void endPass(bool succeeded);

  uint64_t ReceiveFileSize(const std::string& url);
  bool DowloadChunk();
  // Writes one arrived piece of the body, at most up to `limit`; false when bytes past it arrive.
  bool SaveChunk(std::string_view data, uint64_t limit);
  static std::unique_ptr<platform::WritableFile> OpenFileForWrite(platform::Storage& storage,
                                                                  const std::string& file,
                                                                  const std::string& folder);
  static uint64_t GetFileLength(platform::Storage& storage, const std::string& path);

  std::shared_ptr<platform::Services> services_;
  uint64_t fileStartSize = 0;
  uint64_t fileCurrentSize = 0;
  std::unique_ptr<platform::WritableFile> fileStream;
  ErrorCode error = ErrorCode::Unknown;
  Pass pass_ = Pass::Append;
};

}  // namespace GCS
