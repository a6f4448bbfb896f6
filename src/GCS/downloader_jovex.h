// DownloaderJovex: downloads a file into the folder "DLC" of the local folder. The host sets the
// properties and calls Start, which returns the download's id at once; a Downloader does the
// transfer into "<name>.tmp", and a finished file is renamed to its name, replacing an older one.
//
// Thread rules: properties may be read and written from any thread. The delegates are read each
// time they are called and run on whatever thread the download is on. Ownership: each running
// download holds this object until its last report.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "GCS/downloader.h"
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

  OnFail onFail() const;
  void setOnFail(OnFail value);
  OnProgress onProgress() const;
  void setOnProgress(OnProgress value);
  OnFinish onFinish() const;
  void setOnFinish(OnFinish value);
  platform::Text url() const;
  void setUrl(platform::Text value);
  platform::Text path() const;
  void setPath(platform::Text value);
  platform::Text player() const;
  void setPlayer(platform::Text value);
  int32_t fileSize() const;
  void setFileSize(int32_t value);

  // Writes `path` back with "/" turned into "\", takes the next process-wide id and starts the
  // download of the path's last component into "DLC". Raises Error(NullPointer) when no path is
  // set (no id is taken then).
  int32_t Start();

 private:
  void onEngineFailed(int32_t id, Downloader::ErrorCode error, const std::string& msg);
  void onEngineFinished(int32_t id, const std::string& finalFileName);

  std::shared_ptr<platform::Services> services_;
  mutable std::mutex mutex_;
  OnFail onFail_;
  OnProgress onProgress_;
  OnFinish onFinish_;
  platform::Text url_;
  platform::Text path_;
  platform::Text player_;
  int32_t fileSize_ = 0;
};

}  // namespace GCS
