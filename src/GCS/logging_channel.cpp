#include "GCS/logging_channel.h"

#include "platform/text.h"

namespace GCS {

// logFileOf reads the member name_, initialised before sink_, because the parameter has been moved
// from.
LoggingChannel::LoggingChannel(platform::Storage& storage, std::string name, std::string id)
    : name_(std::move(name)), id_(std::move(id)), sink_(storage.openLog(logFileOf(name_))) {
  sink_->write("open channel " + id_);
}

void LoggingChannel::StartActivity(std::string_view eventName) {
  sink_->write("activity " + platform::toValidUtf8(eventName));
}

// The file is text, so a host's unpaired surrogate is written as U+FFFD.
void LoggingChannel::LogMessage(std::string_view text) { sink_->write("message " + platform::toValidUtf8(text)); }

std::string LoggingChannel::logFileOf(std::string_view name) { return "Logs\\" + std::string(name) + ".log"; }

}  // namespace GCS
