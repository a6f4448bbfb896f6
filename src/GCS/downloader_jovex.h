// DownloaderJovex: downloads a file into the folder "DLC" of the local folder. The host sets the
// properties and calls Start, which returns the download's id at once; a Downloader does the
// transfer into "<name>.tmp", and a finished file is made durable and renamed to its name, replacing an
// older one.
//
// Thread rules: properties may be read and written from any thread. The delegates are read each
// time they are called and run on a callback-pool thread, a download's in order (its progress,
// then onFinish or onFail); the fsync and rename of a finished file run on the blocking-work pool. Ownership: each running
// download holds this object until its last report.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "GCS/downloader.h"
#include "GCS/property.h"
#include "platform/services.h"
#include "platform/text.h"

namespace GCS {

class DownloaderJovex : public std::enable_shared_from_this<DownloaderJovex> {
 public:
  using OnFail = std::function<void(int32_t id, int32_t error)>;
  using OnProgress = std::function<void(int32_t id, uint64_t current, uint64_t total)>;
  using OnFinish = std::function<void(int32_t id)>;

  static constexpr const char* kFolder = "DLC";
  static constexpr const char* kTemporarySuffix = ".tmp";

  explicit DownloaderJovex(std::shared_ptr<platform::Services> services);

  OnFail onFail() const { return onFail_.get(); }
  void setOnFail(OnFail value) { onFail_.set(std::move(value)); }
  OnProgress onProgress() const { return onProgress_.get(); }
  void setOnProgress(OnProgress value) { onProgress_.set(std::move(value)); }
  OnFinish onFinish() const { return onFinish_.get(); }
  void setOnFinish(OnFinish value) { onFinish_.set(std::move(value)); }
  platform::Text url() const { return url_.get(); }
  void setUrl(platform::Text value) { url_.set(std::move(value)); }
  platform::Text path() const { return path_.get(); }
  void setPath(platform::Text value) { path_.set(std::move(value)); }
  platform::Text player() const { return player_.get(); }
  void setPlayer(platform::Text value) { player_.set(std::move(value)); }
  int32_t fileSize() const { return fileSize_.get(); }
  void setFileSize(int32_t value) { fileSize_.set(value); }

  // Writes `path` back with "/" turned into "\", takes the next process-wide id and starts the
  // download of the path's last component into "DLC". Raises Error(NullPointer) when no path is
  // set (no id is taken then).
  int32_t Start();

 private:
  void onEngineFailed(int32_t id, Downloader::ErrorCode error, const std::string& msg);
  // Makes the finished file durable and renames it on the blocking-work pool, then reports.
  void onEngineFinished(int32_t id, const std::string& finalFileName);
  void makeDurable(const std::string& finalFileName);
  // onFinish, or onFail with Unknown when making the file durable (`failure`) or onFinish failed.
  void reportFinished(int32_t id, const std::optional<std::string>& failure);

  std::shared_ptr<platform::Services> services_;
  Property<OnFail> onFail_;
  Property<OnProgress> onProgress_;
  Property<OnFinish> onFinish_;
  Property<platform::Text> url_;
  Property<platform::Text> path_;
  Property<platform::Text> player_;
  Property<int32_t> fileSize_;
};

}  // namespace GCS
