#include "GCS/downloader_jovex.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "GCS/utils_jovex.h"
#include "platform/errors.h"

namespace GCS {

namespace {

// The process-wide download counter; the first download gets 1.
std::atomic<int32_t> id{0};

}  // namespace

DownloaderJovex::DownloaderJovex(std::shared_ptr<platform::Services> services) : services_(std::move(services)) {}

int32_t DownloaderJovex::Start() {
  const platform::Text path = path_.get();
  if (!path) throw platform::Error(platform::ErrorKind::NullPointer, "DownloaderJovex.Start: path is not set");
  std::string normalised = *path;
  // With one separator left, a single rfind finds the name: "maps/a.pak" becomes "maps\a.pak" and
  // gives "a.pak". A path without a separator is used whole.
  std::replace(normalised.begin(), normalised.end(), '/', '\\');
  path_.set(normalised);
  const platform::Text url = url_.get();
  const platform::Text player = player_.get();
  // fetch_add returns the value before the increment, so concurrent calls get distinct ids.
  const int32_t downloadId = id.fetch_add(1) + 1;
  const size_t separator = normalised.rfind('\\');
  const std::string fileName = separator == std::string::npos ? normalised : normalised.substr(separator + 1);

  auto engine = std::make_shared<Downloader>(downloadId, services_);
  engine->filePath = std::string(kFolder) + "\\";
  engine->fileName = fileName + kTemporarySuffix;
  engine->fileUrl = url.value_or("");
  engine->player = player.value_or("");
  engine->originalFileName = fileName;
  auto self = shared_from_this();
  engine->onDownloadProgress = [self](int32_t id, uint64_t current, uint64_t total) {
    const auto delegate = self->onProgress();
    // A missing onProgress is not ignored like a missing onFail: the throw makes the progress
    // report fail, and with it the download.
    if (!delegate) throw platform::Error(platform::ErrorKind::NullPointer, "onProgress is not set");
    delegate(id, current, total);
  };
  engine->onDownloadFailed = [self](int32_t id, Downloader::ErrorCode error, const std::string& msg) {
    self->onEngineFailed(id, error, msg);
  };
  engine->onDownloadFinished = [self](int32_t id, const std::string& finalFileName) {
    self->onEngineFinished(id, finalFileName);
  };
  // The callbacks must be in place by now, as a report may reach the host before Start has
  // returned the id.
  engine->Download();
  return downloadId;
}

void DownloaderJovex::onEngineFailed(int32_t id, Downloader::ErrorCode error, const std::string& msg) {
  UtilsJovex::LogError("Unable to download file: " + msg);
  const auto code = UtilsJovex::connectedToInternet() ? error : Downloader::ErrorCode::NoInternetConnection;
  // With no onFail set there is nobody to tell; the report is dropped.
  if (const auto delegate = onFail()) delegate(id, static_cast<int32_t>(code));
}

void DownloaderJovex::onEngineFinished(int32_t id, const std::string& finalFileName) {
  // Making the file durable waits on the disk (a tenth of a second and more for a large file), so
  // it runs on the blocking-work pool, where it holds up no host callback and no transfer; the
  // report then comes back to the callback pool. It is the download's last report, so nothing of
  // this download can overtake it.
  auto self = shared_from_this();
  platform::blockingPool(*services_).post([self, id, finalFileName] {
    std::optional<std::string> failure;
    try {
      self->makeDurable(finalFileName);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    self->services_->scheduler->post([self, id, failure = std::move(failure)] { self->reportFinished(id, failure); });
  });
}

void DownloaderJovex::makeDurable(const std::string& finalFileName) {
  auto& storage = *services_->storage;
  const std::string folder = std::string(kFolder) + "\\";
  const std::string temporary = folder + finalFileName + kTemporarySuffix;
  storage.createFolder(folder);
  // The bytes reach the disk before the file takes its name, and the new name after it, so a
  // power loss never leaves a short file under the final name once onFinish was told.
  storage.openForWrite(temporary)->sync();
  storage.renameReplacing(temporary, folder + finalFileName);
  storage.syncFolder(folder);
}

void DownloaderJovex::reportFinished(int32_t id, const std::optional<std::string>& failure) {
  std::string why;
  if (failure) {
    why = *failure;
  } else {
    try {
      const auto delegate = onFinish();
      if (!delegate) throw platform::Error(platform::ErrorKind::NullPointer, "onFinish is not set");
      return delegate(id);
    } catch (const std::exception& e) {
      why = e.what();
    }
  }
  UtilsJovex::LogError("Unable to download file: " + why);
  if (const auto delegate = onFail()) delegate(id, static_cast<int32_t>(Downloader::ErrorCode::Unknown));
}

}  // namespace GCS
