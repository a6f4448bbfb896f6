#include "GCS/downloader.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>

#include "GCS/content_range.h"
#include "GCS/utils_jovex.h"
#include "platform/errors.h"

namespace GCS {

namespace {

void logFailure(const char* prefix, const std::exception& e) {
  UtilsJovex::LogError(std::string(prefix) + e.what());
}

// Status 404 with the reason "Not Found" gives "the server answered 404 (Not Found)"; without a
// reason the text ends at the number.
platform::Error statusFailure(const platform::HttpResponse& response) {
  std::string text = "the server answered " + std::to_string(response.status);
  if (!response.reason.empty()) text += " (" + response.reason + ")";
  return platform::Error(platform::ErrorKind::Failure, text);
}

// Accepts the text only when digits fill it to the end and the value fits 64 bits: "500" gives
// 500, while "", "+5" and "12a" give nullopt.
std::optional<uint64_t> parseNumber(const std::string& text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
  return value;
}

// Throws where parseNumber gives nullopt. ReceiveFileSize catches the error and turns it into size
// 0.
uint64_t parseLength(const std::string& text) {
  const auto value = parseNumber(text);
  if (!value) throw platform::Error(platform::ErrorKind::Format, "Content-Length \"" + text + "\" is not a number");
  return *value;
}

std::string changedFile(uint64_t now, uint64_t measured) {
  return "the file changed on the server: it has " + std::to_string(now) + " bytes, the size request gave " +
         std::to_string(measured);
}

}  // namespace

// The parameter has been moved from by the time reports_ is built, so the member services_ is read
// instead. It must therefore be declared before reports_.
Downloader::Downloader(int32_t id, std::shared_ptr<platform::Services> services)
    : fileid(id), services_(std::move(services)), reports_(services_->scheduler, services_->log) {}

// Reports error as it stands at the moment of the call, so a more exact cause has to be stored
// there first.
void Downloader::fail(const std::string& message) {
  if (!onDownloadFailed) return;
  try {
    onDownloadFailed(fileid, error, message);
  } catch (const std::exception& e) {
    // The report is the download's last act; nobody above it could take the failure.
    services_->log->write("download " + std::to_string(fileid) + ": the failure report failed: " + e.what());
  }
}

void Downloader::logStrayFailure(const std::exception& e) {
  services_->log->write("download " + std::to_string(fileid) + ": " + e.what());
}

void Downloader::Download() {
  error = ErrorCode::Unknown;
  if (filePath.empty() || fileName.empty()) return fail("Bad file path or name");
  auto self = shared_from_this();
  if (fileTargetSize != 0) {
    fileServerSize_ = fileTargetSize;
    services_->scheduler->post([self] { self->step([&] { self->findTemporaryFile(); }); });
    return;
  }
  platform::HttpRequest request;
  request.method = platform::HttpMethod::Head;
  request.url = fileUrl;
  request.headers = {{"Player", player}};
  try {
    // The URL and the host's player name, checked before the client waits, as the client would.
    request = platform::checkedHttpRequest(std::move(request));
    services_->http->sendAsync(std::move(request), [self](std::exception_ptr failure, platform::HttpResponse response) {
      self->step([&] {
        self->fileTargetSize = self->ReceiveFileSize(failure, response);
        self->fileServerSize_ = self->fileTargetSize;
        if (self->fileTargetSize == 0) return self->fail("File Size can not be 0");
        self->findTemporaryFile();
      });
    });
  } catch (const std::exception& e) {
    logFailure("Downloader::ReceiveFileSize ", e);
    return fail("File Size can not be 0");
  }
}

void Downloader::findTemporaryFile() {
  auto& storage = *services_->storage;
  // The two parts are joined without a separator, so filePath has to end with one.
  const std::string path = filePath + fileName;
  if (FileExists(storage, path)) {
    fileStartSize = GetFileLength(storage, path);
    fileCurrentSize = fileStartSize;
  }
  // A stored file of exactly the target size passes: Append then has nothing to fetch, and Replace
  // fetches the whole file again.
  if (fileCurrentSize > fileTargetSize) return fail("Filesize is too large..");
  startPass(Pass::Append);
}

// With 1000 of 5000 bytes stored, Append fetches bytes 1000-4999 and Replace fetches 0-999. With
// nothing stored, Replace gets a target of 0 and ends without a request.
void Downloader::startPass(Pass pass) {
  pass_ = pass;
  fileStream = OpenFileForWrite(*services_->storage, fileName, filePath);
  if (!fileStream) return fail("Unable to open file for writing");
  if (pass == Pass::Replace) {
    fileCurrentSize = 0;
    fileTargetSize = fileStartSize;
  }
  // Has to follow the Replace branch, which moves the position back to 0; otherwise the second
  // pass would write where the first one stopped.
  fileStream->seek(fileCurrentSize);
  nextChunk();
}

// Guarantees fileCurrentSize < fileTargetSize for DowloadChunk, whose fileTargetSize - 1 would
// wrap around at zero.
void Downloader::nextChunk() {
  if (fileCurrentSize >= fileTargetSize) return endPassAfterReports(true, std::nullopt);
  DowloadChunk();
}

void Downloader::endPassAfterReports(bool succeeded, std::optional<std::string> logLine) {
  auto self = shared_from_this();
  reports_.post([self, succeeded, logLine = std::move(logLine)] {
    self->step([&] {
      // A failed write or progress report is the failure of record: it was logged when it
      // happened, and a range fetched meanwhile does not change the outcome.
      if (self->writeOrReportFailed_.load(std::memory_order_acquire)) return self->endPass(false);
      if (logLine) UtilsJovex::LogError(*logLine);
      self->endPass(succeeded);
    });
  });
}

void Downloader::endPass(bool succeeded) {
  // Closes the file before startPass opens the same path again.
  fileStream.reset();
  if (pass_ == Pass::Append) {
    if (!succeeded) return fail("File append failed");
    return startPass(Pass::Replace);
  }
  if (!succeeded) return fail("File replace failed");
  if (!onDownloadFinished) return;
  try {
    onDownloadFinished(fileid, originalFileName);
  } catch (const std::exception& e) {
    services_->log->write("download " + std::to_string(fileid) + ": the finish report failed: " + e.what());
  }
}

// Returns 0 for a failure and for a missing Content-Length alike, and the caller treats 0 as
// failed. The failure is rethrown so that transport, status and format errors share the handlers
// below.
uint64_t Downloader::ReceiveFileSize(std::exception_ptr failure, const platform::HttpResponse& response) {
  try {
    if (failure) std::rethrow_exception(failure);
    if (!response.succeeded()) throw statusFailure(response);
    const auto length = response.header("Content-Length");
    return length ? parseLength(*length) : 0;
  } catch (const platform::Error& e) {
    switch (e.hresult()) {
      case platform::hr::WININET_E_TIMEOUT_: error = ErrorCode::Timeout; break;
      case platform::hr::WININET_E_NAME_NOT_RESOLVED_: error = ErrorCode::UnresolvedHost; break;
      case platform::hr::WININET_E_CANNOT_CONNECT_: error = ErrorCode::CannotConnect; break;
      // Other codes leave error as Download set it.
      default: break;
    }
    logFailure("Downloader::ReceiveFileSize ", e);
  } catch (const std::exception& e) {
    logFailure("Downloader::ReceiveFileSize ", e);
  }
  return 0;
}

void Downloader::DowloadChunk() {
  chunk_ = Chunk{};
  chunk_.first = fileCurrentSize;
  chunk_.last = std::min<uint64_t>(chunk_.first + DOWNLOAD_CHUNK_SIZE - 1, fileTargetSize - 1);
  chunk_.limit = chunk_.last + 1;
  platform::HttpRequest request;
  request.method = platform::HttpMethod::Get;
  request.url = fileUrl;
  request.headers = {{"Cache-Control", "no-cache"},
                     {"Pragma", "no-cache"},
                     {"Range", "bytes=" + std::to_string(chunk_.first) + "-" + std::to_string(chunk_.last)}};
  auto self = shared_from_this();
  try {
    // The completion runs on the network thread and goes straight on to the next request: no hop
    // through the pool per chunk. It holds this object; the head and the body come before it, so
    // theirs need not (a pointer is no allocation, once per range).
    services_->http->streamAsyncOnIoThread(
        std::move(request), [this](const platform::HttpResponse& head) { return acceptAnswer(head); },
        [this](std::string_view data) { return SaveChunk(data); },
        [self = std::move(self)](std::exception_ptr failure, platform::HttpResponse response) {
          self->step([&] { self->chunkEnded(failure, response); });
        });
  } catch (const std::exception& e) {
    endPassAfterReports(false, std::string("Downloader::DowloadChunk ") + e.what());
  }
}

// Decides from the status and headers whether the body may be written. It can return only yes or
// no, so the reason for a refusal is left in chunk_.refused for chunkFailure.
bool Downloader::acceptAnswer(const platform::HttpResponse& head) {
  if (!head.succeeded()) return false;  // the completion reports the status
  if (head.status == 206) {
    const auto value = head.header("Content-Range");
    const auto answered = value ? parseContentRange(*value) : std::nullopt;
    // SaveChunk writes at the stream's position without looking at the range, so a shifted answer
    // would put bytes in the wrong place. A shorter one, such as 0-499 for 0-999, is refused too.
    if (!answered || answered->first != chunk_.first || answered->last != chunk_.last) {
      chunk_.refused = "the server answered the range \"" + value.value_or("") + "\" for bytes " + chunk_.rangeText();
      return false;
    }
    // Compared with fileServerSize_ because fileTargetSize may be the smaller target of the
    // Replace pass. An unknown total ("*") is accepted.
    if (answered->total && *answered->total != fileServerSize_) {
      chunk_.refused = changedFile(*answered->total, fileServerSize_);
      return false;
    }
  } else if (chunk_.first == 0) {
    if (const auto length = head.header("Content-Length")) {
      const auto bytes = parseNumber(*length);
      if (!bytes) {
        chunk_.refused = "the server answered with a Content-Length \"" + *length + "\" that is not a number";
        return false;
      }
      if (*bytes != fileServerSize_) {
        chunk_.refused = changedFile(*bytes, fileServerSize_);
        return false;
      }
    }
    // In a Replace pass over 1000 stored bytes of 5000, limit becomes 1000 and SaveChunk cuts off
    // the rest.
    chunk_.wholeFile = true;
    chunk_.limit = fileTargetSize;  // the whole file from its start, as much of it as this pass needs
  } else {
    // A full answer starts at byte 0, so at a later position its first bytes would overwrite the
    // wrong part of the file.
    chunk_.refused = "the server answered " + std::to_string(head.status) + " instead of 206 for bytes " + chunk_.rangeText();
    return false;
  }
  chunk_.inBody = true;
  return true;
}

bool Downloader::SaveChunk(std::string_view data) {
  try {
    const uint64_t room = chunk_.limit - std::min(fileCurrentSize, chunk_.limit);
    const size_t size = static_cast<size_t>(std::min<uint64_t>(data.size(), room));
    if (size != 0) {
      // A range's body is written in one write with its reports (takeProgress); a whole-file
      // answer, which runs past a range, every DOWNLOAD_CHUNK_SIZE bytes on the way (flushBody).
      if (pending_.size() + size > static_cast<size_t>(DOWNLOAD_CHUNK_SIZE) && !flushBody()) return false;
      if (pending_.capacity() < static_cast<size_t>(DOWNLOAD_CHUNK_SIZE)) pending_.reserve(DOWNLOAD_CHUNK_SIZE);
      pending_.append(data.data(), size);
      fileCurrentSize += size;
      chunk_.deliveries.push_back(size);
    }
    if (size == data.size()) return true;
    // Bytes past what this request may write. A whole-file answer that runs past the measured
    // size is a file that changed on the server (one sent without a Content-Length to tell).
    if (chunk_.wholeFile && fileCurrentSize >= fileServerSize_)
      chunk_.saveFailed = "the file changed on the server: it is longer than the " +
                          std::to_string(fileServerSize_) + " bytes the size request gave";
    return false;
  } catch (const std::exception& e) {
    chunk_.saveFailed = e.what();
    return false;
  }
}

bool Downloader::flushBody() {
  if (pending_.empty()) return true;
  try {
    // This runs on the network engine's thread, where a host delegate could hold up every other
    // exchange, so progress goes to the pool at the completion.
    fileStream->write(pending_);
    chunk_.written = chunk_.deliveries.size();
    pending_.clear();
    return true;
  } catch (const std::exception& e) {
    // None of these deliveries counts as written, so none of them is reported.
    fileCurrentSize -= pending_.size();
    chunk_.deliveries.resize(chunk_.written);
    pending_.clear();
    if (!chunk_.saveFailed) chunk_.saveFailed = e.what();
    return false;
  }
}

platform::Scheduler::Work Downloader::takeProgress() {
  if (chunk_.deliveries.empty()) return nullptr;
  auto self = shared_from_this();
  reportsWaiting_.fetch_add(1, std::memory_order_acq_rel);
  // A range's body is written here, before its reports, so the network thread goes on to the next
  // range at once instead of waiting for the disk; a whole-file answer was written on the way.
  std::string body;
  body.swap(pending_);  // the next range starts from an empty buffer
  return [self, first = chunk_.first, body = std::move(body), deliveries = std::move(chunk_.deliveries),
          total = fileTargetSize] {
    struct Done {
      Downloader& d;
      ~Done() { d.reportsWaiting_.fetch_sub(1, std::memory_order_acq_rel); }
    } done{*self};
    // Nothing more is written or reported once a write or a report failed: the download has failed.
    if (self->writeOrReportFailed_.load(std::memory_order_acquire)) return;
    try {
      if (!body.empty()) self->fileStream->write(body);
    } catch (const std::exception& e) {
      // Nothing of the range is in the file, so none of it is reported.
      UtilsJovex::LogError(std::string("Downloader::SaveChunk ") + e.what());
      self->writeOrReportFailed_.store(true, std::memory_order_release);
      return;
    }
    try {
      // Piece by piece of each delivery, each for bytes that are already in the file.
      uint64_t current = first;
      for (const size_t delivered : deliveries) {
        for (size_t done = 0; done < delivered;) {
          const size_t piece = std::min<size_t>(delivered - done, WRITE_CHUNK_SIZE);
          done += piece;
          current += piece;
          if (!self->onDownloadProgress)
            throw platform::Error(platform::ErrorKind::NullPointer, "no progress callback");
          self->onDownloadProgress(self->fileid, current, total);
        }
      }
    } catch (const std::exception& e) {
      UtilsJovex::LogError(std::string("Downloader::SaveChunk ") + e.what());
      self->writeOrReportFailed_.store(true, std::memory_order_release);
    }
  };
}

// Names the first cause that applies, with a failed save ahead of the transport error, or nullopt
// when the range may count as done.
std::optional<std::string> Downloader::chunkFailure(std::exception_ptr failure,
                                                    const platform::HttpResponse& response) const {
  if (chunk_.saveFailed) return "Downloader::SaveChunk " + *chunk_.saveFailed;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return std::string(chunk_.inBody ? "Downloader::SaveChunk " : "Downloader::DowloadChunk ") + e.what();
    } catch (...) {
      return "Downloader::DowloadChunk the request failed";
    }
  }
  if (!response.succeeded()) return std::string("Downloader::DowloadChunk ") + statusFailure(response).what();
  if (chunk_.refused) return "Downloader::DowloadChunk " + *chunk_.refused;
  // An answer that ends early but brought some bytes is accepted, and the next range starts where
  // it stopped. One with no bytes has to fail, or the same range would be requested again without
  // end.
  if (fileCurrentSize == chunk_.first)
    return "Downloader::DowloadChunk the answer for bytes " + chunk_.rangeText() + " carried no bytes";
  return std::nullopt;
}

void Downloader::chunkEnded(std::exception_ptr failure, const platform::HttpResponse& response) {
  // What arrived is written whatever the outcome, so bytes received before a failure stay in the
  // file: a whole-file answer's rest here, a range's body with its reports.
  if (chunk_.wholeFile) flushBody();
  auto failed = chunkFailure(failure, response);
  const bool earlierWaiting = reportsWaiting_.load(std::memory_order_acquire) > 0;
  auto progress = takeProgress();
  // A failed write or report stops the pass at the range after it, the one already on its way.
  if (failed || writeOrReportFailed_.load(std::memory_order_acquire)) {
    if (progress) reports_.post(std::move(progress));
    return endPassAfterReports(false, std::move(failed));
  }
  // The network runs at most one range ahead of the host's progress: with the reports of the
  // range before this one still waiting (a slow delegate), the next range starts once they have
  // run, and this range's reports follow it there.
  if (earlierWaiting) return continueAfterReports(std::move(progress));
  if (progress) reports_.post(std::move(progress));
  nextChunk();
}

void Downloader::continueAfterReports(platform::Scheduler::Work progress) {
  auto self = shared_from_this();
  reports_.post([self, progress = std::move(progress)] {
    self->step([&] {
      if (self->writeOrReportFailed_.load(std::memory_order_acquire)) return self->endPass(false);
      self->nextChunk();
    });
    // After the next range has started, so they run while it is fetched; before anything that
    // start posts (the end of the pass), so they keep their place.
    if (progress) progress();
  });
}

// An error while looking counts as a missing file, so findTemporaryFile goes on without stored
// bytes.
bool Downloader::FileExists(platform::Storage& storage, const std::string& file) {
  try {
    if (storage.fileExists(file)) return true;
    UtilsJovex::LogError("Downloader::FileExists the file \"" + file + "\" was not found");
  } catch (const std::exception& e) {
    logFailure("Downloader::FileExists ", e);
  }
  return false;
}

// Creates the folder before opening the file in it. Failures are logged and come back as null,
// which startPass turns into the failure report.
std::unique_ptr<platform::WritableFile> Downloader::OpenFileForWrite(platform::Storage& storage,
                                                                     const std::string& file,
                                                                     const std::string& folder) {
  try {
    storage.createFolder(folder);
    return storage.openForWrite(folder + file);
  } catch (const std::exception& e) {
    logFailure("Downloader::OpenFileForWrite ", e);
    return nullptr;
  }
}

// An unreadable length counts as 0, so the download starts from the first byte.
uint64_t Downloader::GetFileLength(platform::Storage& storage, const std::string& path) {
  try {
    return storage.fileLength(path);
  } catch (const std::exception& e) {
    logFailure("Downloader::GetFileLength ", e);
    return 0;
  }
}

}  // namespace GCS
