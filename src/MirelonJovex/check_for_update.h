// CheckForUpdate: whether the store publishes a newer version of the game than the one installed.
// It reads the game's store page, takes the version the page shows and compares it with the
// installed package's version; the answer goes once to the host's listener.
//
// Each instance makes at most one check. A check keeps its instance alive until it ends.
//
// Thread rules: every call may come from any thread. The download runs on the network engine; the
// listener's call runs on a scheduler thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/services.h"
#include "platform/text.h"

namespace MirelonJovex {

// The host's side of a check.
class CheckForUpdateListener {
 public:
  virtual ~CheckForUpdateListener() = default;
  virtual void OnUpdateChecked(bool updateAvailable) = 0;
};

class CheckForUpdate : public std::enable_shared_from_this<CheckForUpdate> {
 public:
  // Deployment settings of the store page, http://<host>/store/apps/details?id=<id>.
  static constexpr const char* kStoreHostSetting = "store_server_host";
  static constexpr const char* kDefaultStoreHost = "127.0.0.1:8080";
  static constexpr const char* kStoreIdSetting = "store_app_id";  // default: the package name
  static constexpr const char* kStorePath = "/store/apps/details";
  // The largest store page read; a longer one fails the check as a failed download does.
  static constexpr const char* kMaxPageSetting = "store_page_max_bytes";
  static constexpr uint64_t kDefaultMaxPageBytes = 4 * 1024 * 1024;
  // What precedes the version on the page.
  static constexpr std::string_view kVersionMarker = "softwareVersion\">";

  // A check with `listener` (may be null). Raises Error(InvalidArgument) for a malformed store
  // host setting.
  static std::shared_ptr<CheckForUpdate> Create(std::shared_ptr<platform::Services> services,
                                                std::shared_ptr<CheckForUpdateListener> listener);

  // Starts the one check and returns at once; later calls do nothing. The listener hears the
  // answer when the page arrived with a status of 2xx; a failed download ends the check silently.
  // A failure the listener raises is dropped.
  void CheckVersions();

  // Whether the version shown in `html` is newer than the installed one; false for a page without
  // a readable version, and whenever anything fails.
  bool DownloadStringCompletedEventHandler(const platform::Text& html) const;

  // The installed package's version text, Major.Minor.Build.Revision.
  std::string GetVersion() const;

  const std::string& UpdateCheckLink() const { return UpdateCheckLink_; }

  // The text between the marker and the first "</div>" after it, on the line of the first marker
  // that has one; nullopt when there is none.
  static std::optional<std::string> pageVersionText(std::string_view html);
  // Two to four non-negative decimal numbers that fit 32 bits, joined by "."; nullopt otherwise.
  // Missing components are -1, so 1.2.3 is below 1.2.3.0.
  static std::optional<std::vector<int64_t>> parseVersion(std::string_view text);

 private:
  CheckForUpdate(std::shared_ptr<platform::Services> services, std::shared_ptr<CheckForUpdateListener> listener,
                 std::string link);
  void pageArrived(const platform::HttpResponse& response);

  std::shared_ptr<platform::Services> services_;
  const std::shared_ptr<CheckForUpdateListener> listener_;
  const std::string UpdateCheckLink_;
  std::atomic<bool> onlyOnceCheckForUpdate_{true};
};

}  // namespace MirelonJovex
