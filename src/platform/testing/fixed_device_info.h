// A device description with fixed values.
// Test-only: built into tessera_platform_testing, never into libtessera.so.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include "platform/device.h"

namespace platform {

// A double with fixed values; the descriptive ones may be changed while it is in use.
class FixedDeviceInfo : public DeviceInfo {
 public:
  struct Description {
    std::string productName = "Test Device";
    std::string deviceFamilyVersion = "2814751014977537";  // 10.0.19041.1
    std::string homeRegion = "us";
    std::string language = "en";
  };

  explicit FixedDeviceInfo(std::string deviceId = "00000000-0000-0000-0000-000000000000",
                           std::optional<std::string> advertisingId = std::nullopt)
      : deviceId_(std::move(deviceId)), advertisingId_(std::move(advertisingId)) {}
  std::string deviceId() override { return deviceId_; }
  std::optional<std::string> advertisingId() override { return advertisingId_; }
  std::string productName() override { return description().productName; }
  std::string deviceFamilyVersion() override { return description().deviceFamilyVersion; }
  std::string homeRegion() override { return description().homeRegion; }
  std::string language() override { return description().language; }

  Description description() const {
    std::lock_guard lock(mutex_);
    return description_;
  }
  void setDescription(Description description) {
    std::lock_guard lock(mutex_);
    description_ = std::move(description);
  }

 private:
  std::string deviceId_;
  std::optional<std::string> advertisingId_;
  mutable std::mutex mutex_;
  Description description_;
};

}  // namespace platform
