// UtilsJovex: the utility class of the network and device services, and the two process-wide
// facilities the other classes lean on: the error log (LogError, written once Init has opened the
// channel) and the network status flag (connectedToInternet, true until the first evaluation).
// It also sends signed requests (PostRequest, see postRequest in request_jovex.h), answers device, system and
// package queries (read anew on every call), keeps long texts in local settings in chunks, and
// hashes texts and files (in utils_jovex_queries.cpp). Nothing but the delegate is kept in memory.
//
// Each instance subscribes to the platform's network-status event when it is constructed and stays
// subscribed for the life of the process: the handler owns the instance's state (its delegate), so
// it never calls into anything destroyed, and keeps raising the delegate after the host let go, as
// the subscription is never removed.
//
// Thread rules: every call may come from any thread. The evaluation runs on the thread of Init or on
// the platform's worker thread, and invokes the delegate there; the flag's last writer wins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "GCS/async_hash_jovex.h"
#include "GCS/property.h"
#include "GCS/request_jovex.h"
#include "platform/network.h"
#include "platform/services.h"
#include "platform/text.h"

namespace GCS {

class UtilsJovex {
 public:
  using NetworkStatusChanged = std::function<void(bool connected)>;

  static constexpr int32_t CHUNK_SIZE = 4095;
  static constexpr const char* kChannelName = "channel";
  static constexpr const char* kChannelId = "4bd2826e-54a1-4ba9-bf63-92b73ea1ac4a";
  static constexpr const char* kInitActivity = "INIT";

  explicit UtilsJovex(std::shared_ptr<platform::Services> services);

  NetworkStatusChanged onNetworkStatusChange() const { return state_->onNetworkStatusChange.get(); }
  void setOnNetworkStatusChange(NetworkStatusChanged value) { state_->onNetworkStatusChange.set(std::move(value)); }

  // Opens a new log channel (replacing the last one), starts its "INIT" activity and evaluates the
  // network status, raising the delegate on this thread. Failures, the delegate's included, reach
  // the caller; what was done before them stays done.
  void Init();

  // Writes `message` unchanged to the channel of the latest Init; dropped before any Init.
  static void LogError(std::string_view message);

  static bool connectedToInternet();
  // The host's value stays until the next evaluation.
  static void setConnectedToInternet(bool value);

  // Package version: its build number, and "Major.Minor".
  int32_t GetBuild();
  std::string GetVersion();
  // SHA-1 of the UTF-8 text (null hashes as empty), 40 lowercase hexadecimal digits.
  std::string GetDataHash(const platform::Text& data);
  std::string GetDeviceIdentifier();
  // The two-letter codes in upper case.
  std::string GetDeviceLanguage();
  std::string GetDeviceRegion();
  std::string GetDeviceModel();
  // The OS version number's four 16-bit fields, "a.b.c.d". Raises Error(Format) or Error(Overflow)
  // when the platform's text is not an unsigned 64-bit decimal number.
  std::string GetOSVersion();
  // The local folder's path followed by one "/", the platform's separator.
  std::string GetPathToRootFolder();
  // Milliseconds since the system started, in full 64 bits.
  uint64_t GetUpTime();
  uint64_t GetFreeSpaceOnDevice();

  // MD5 of the file at `path` under the local folder ("/" counts as "\"), 32 lowercase hexadecimal
  // digits; "" when it is missing or unreadable. A failed look-up (a missing file included) is
  // logged as "Downloader::FileExists ...", a failed read is not.
  std::string GetFileHash(const platform::Text& path);
  // Takes asyncCheck's delegate and path now, hashes on a scheduler work item and calls that
  // delegate there (not at all when none was set).
  void GetFileHashAsync(const AsyncHashJovex& asyncCheck);

  // Sends `request` with postRequest (request_jovex.h), which reports every outcome through the
  // request's delegates; raises only Error(NullPointer) for a null request.
  void PostRequest(std::shared_ptr<RequestJovex> request);

  // Stores `value` under `key` in chunks of CHUNK_SIZE UTF-16 code units (the last one shorter):
  // the count under key + "~chunks", chunk i under key + "~" + i, all in one settings transaction,
  // so the store holds the old text or the new one whatever happens. A pair of surrogates at a
  // cut is parted, each half kept exactly (text.h). Chunks past the new count stay as they were.
  // A null key or value stores nothing. A settings failure is raised and changes nothing.
  void SaveCache(const platform::Text& key, const platform::Text& value);
  // The chunks joined, "" for a null key or no count; the count and the chunks are read as one
  // consistent reading, so a SaveCache meanwhile gives the old text or the new one, never a mix.
  // Raises when the count is not a 32-bit integer, or a chunk within it is missing or not a text.
  std::string LoadCache(const platform::Text& key);

  // `str` cut into pieces of `chunkSize` (at least 1) code units, the last one shorter.
  static std::vector<std::u16string_view> SplitString(std::u16string_view str, int32_t chunkSize);

  // Whether `network` counts as connected: its internet profile reaches at least local access, or
  // is a Wi-Fi or mobile profile whatever its level. Reads the profile twice, once per test.
  static bool evaluateConnection(platform::NetworkStatus& network);

 private:
  // Shared with the network's subscription, which may outlive this object.
  struct State {
    Property<NetworkStatusChanged> onNetworkStatusChange;
  };

  // Stores the evaluation, then raises the delegate when one is set.
  static void OnNetworkStatusChange(State& state, platform::NetworkStatus& network);

  std::shared_ptr<platform::Services> services_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace GCS
