// The error log of the network and device services: a named channel with a fixed id whose
// activities and messages each become one line of a log sink (on Linux the file
// "Logs\<channel name>.log" under the local folder). Lines read:
//   "open channel <id>"       when the channel is created,
//   "activity <name>"         for each StartActivity,
//   "message <text>"          for each LogMessage, the text unchanged (the sink keeps it one line).
//
// Thread rules: every call may come from any thread; the sink keeps lines whole.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "platform/storage.h"

namespace GCS {

class LoggingChannel {
 public:
  // Opens the sink for `name` in `storage` and writes the "open channel" line.
  LoggingChannel(platform::Storage& storage, std::string name, std::string id);

  void StartActivity(std::string_view eventName);
  void LogMessage(std::string_view text);

  const std::string& name() const { return name_; }
  const std::string& id() const { return id_; }

  // The sink file of a channel called `name`, relative to the local folder.
  static std::string logFileOf(std::string_view name);

 private:
  std::string name_;
  std::string id_;
  std::shared_ptr<platform::Log> sink_;
};

}  // namespace GCS
