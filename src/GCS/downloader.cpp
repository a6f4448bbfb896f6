#include "GCS/downloader.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>

#include "GCS/utils_jovex.h"
#include "platform/errors.h"

namespace GCS {

namespace {

void logFailure(const char* prefix, const std::exception& e) {
  UtilsJovex::LogError(std::string(prefix) + e.what());
}

platform::Error statusFailure(const platform::HttpResponse& response) {
  std::string text = "the server answered " + std::to_string(response.status);
  if (!response.reason.empty()) text += " (" + response.reason + ")";
  return platform::Error(platform::ErrorKind::Failure, text);
}

uint64_t parseLength(const std::string& text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || at != end)
    throw platform::Error(platform::ErrorKind::Format, "Content-Length \"" + text + "\" is not a number");
  return value;
}

}  // namespace

Downloader::Downloader(int32_t id, std::shared_ptr<platform::Services> services)
    : fileid(id), services_(std::move(services)) {}

void Downloader::fail(const std::string& message) {
  if (!onDownloadFailed) return;
  try {
    onDownloadFailed(fileid, error, message);
  } catch (const std::exception& e) {
    // The report is the download's last act; nobody above it could take the failure.
    services_->log->write("download " + std::to_string(fileid) + ": the failure report failed: " + e.what());
  }
}

void Downloader::Download() {
  error = ErrorCode::Unknown;
  if (filePath.empty() || fileName.empty()) return fail("Bad file path or name");
  auto self = shared_from_this();
  if (fileTargetSize != 0) {
    services_->scheduler->post([self] { self->findTemporaryFile(); });
    return;
  }
  try {
    platform::checkHttpUrl(fileUrl);
  } catch (const std::exception& e) {
    logFailure("Downloader::ReceiveFileSize ", e);
    return fail("File Size can not be 0");
  }
  services_->scheduler->post([self] {
    self->fileTargetSize = self->ReceiveFileSize(self->fileUrl);
    if (self->fileTargetSize == 0) return self->fail("File Size can not be 0");
    self->findTemporaryFile();
  });
}

void Downloader::findTemporaryFile() {
  auto& storage = *services_->storage;
  const std::string path = filePath + fileName;
  if (FileExists(storage, path)) {
    fileStartSize = GetFileLength(storage, path);
    fileCurrentSize = fileStartSize;
  }
  if (fileCurrentSize > fileTargetSize) return fail("Filesize is too large..");
  startPass(Pass::Append);
}

void Downloader::startPass(Pass pass) {
  pass_ = pass;
  fileStream = OpenFileForWrite(*services_->storage, fileName, filePath);
  if (!fileStream) return fail("Unable to open file for writing");
  if (pass == Pass::Replace) {
    fileCurrentSize = 0;
    fileTargetSize = fileStartSize;
  }
  fileStream->seek(fileCurrentSize);
  nextChunk();
}

void Downloader::nextChunk() {
  if (fileCurrentSize >= fileTargetSize) return endPass(true);
  services_->scheduler->post([self = shared_from_this()] {
    if (self->DowloadChunk())
      self->nextChunk();
    else
      self->endPass(false);
  });
}

void Downloader::endPass(bool succeeded) {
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

uint64_t Downloader::ReceiveFileSize(const std::string& url) {
  try {
    platform::HttpRequest request;
    request.method = platform::HttpMethod::Head;
    request.url = url;
    request.headers = {{"Player", player}};
    const platform::HttpResponse response = services_->http->send(request);
    if (!response.succeeded()) throw statusFailure(response);
    const auto length = response.header("Content-Length");
    return length ? parseLength(*length) : 0;
  } catch (const platform::Error& e) {
    switch (e.hresult()) {
      case platform::hr::WININET_E_TIMEOUT_: error = ErrorCode::Timeout; break;
      case platform::hr::WININET_E_NAME_NOT_RESOLVED_: error = ErrorCode::UnresolvedHost; break;
      case platform::hr::WININET_E_CANNOT_CONNECT_: error = ErrorCode::CannotConnect; break;
      default: break;
    }
    logFailure("Downloader::ReceiveFileSize ", e);
  } catch (const std::exception& e) {
    logFailure("Downloader::ReceiveFileSize ", e);
  }
  return 0;
}

bool Downloader::DowloadChunk() {
  const uint64_t first = fileCurrentSize;
  const uint64_t last = std::min<uint64_t>(first + DOWNLOAD_CHUNK_SIZE - 1, fileTargetSize - 1);
  const std::string range = std::to_string(first) + "-" + std::to_string(last);
  platform::HttpRequest request;
  request.method = platform::HttpMethod::Get;
  request.url = fileUrl;
  request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}, {"Range", "bytes=" + range}};

  uint64_t limit = last + 1;
  std::optional<std::string> refused;  // why the answer's head did not fit the range
  bool inBody = false;
  auto onHeaders = [&](const platform::HttpResponse& head) {
    if (!head.succeeded()) return false;
    if (head.status == 206) {
      const auto contentRange = head.header("Content-Range").value_or("");
      if (!contentRange.starts_with("bytes " + range + "/")) {
        refused = "the server answered the range \"" + contentRange + "\" for bytes " + range;
        return false;
      }
    } else if (first == 0) {
      limit = fileTargetSize;  // the whole file from its start, as much of it as this pass needs
    } else {
      refused = "the server answered " + std::to_string(head.status) + " instead of 206 for bytes " + range;
      return false;
    }
    inBody = true;
    return true;
  };
  try {
    const platform::HttpResponse response = services_->http->stream(
        request, onHeaders, [&](std::string_view data) { return SaveChunk(data, limit); });
    if (!response.succeeded()) throw statusFailure(response);
    if (refused) throw platform::Error(platform::ErrorKind::Failure, *refused);
  } catch (const std::exception& e) {
    logFailure(inBody ? "Downloader::SaveChunk " : "Downloader::DowloadChunk ", e);
    return false;
  }
  if (fileCurrentSize == first) {
    UtilsJovex::LogError("Downloader::DowloadChunk the answer for bytes " + range + " carried no bytes");
    return false;
  }
  return true;
}

bool Downloader::SaveChunk(std::string_view data, uint64_t limit) {
  while (!data.empty()) {
    if (fileCurrentSize >= limit) return false;  // the rest lies past what this request may write
    const size_t piece = static_cast<size_t>(
        std::min<uint64_t>({data.size(), static_cast<uint64_t>(WRITE_CHUNK_SIZE), limit - fileCurrentSize}));
    fileStream->write(data.substr(0, piece));
    fileCurrentSize += piece;
    data.remove_prefix(piece);
    if (!onDownloadProgress) throw platform::Error(platform::ErrorKind::NullPointer, "no progress callback");
    onDownloadProgress(fileid, fileCurrentSize, fileTargetSize);
  }
  return true;
}

bool Downloader::FileExists(platform::Storage& storage, const std::string& file) {
  try {
    if (storage.fileExists(file)) return true;
    UtilsJovex::LogError("Downloader::FileExists the file \"" + file + "\" was not found");
  } catch (const std::exception& e) {
    logFailure("Downloader::FileExists ", e);
  }
  return false;
}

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

uint64_t Downloader::GetFileLength(platform::Storage& storage, const std::string& path) {
  try {
    return storage.fileLength(path);
  } catch (const std::exception& e) {
    logFailure("Downloader::GetFileLength ", e);
    return 0;
  }
}

}  // namespace GCS
