// Device identity: an identifier stable per machine and application, and the advertising
// identifier when the deployment provides one.
//
// Thread rules: every call may come from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class DeviceInfo {
 public:
  virtual ~DeviceInfo() = default;

  // A GUID in the 8-4-4-4-12 form, 32 lowercase hexadecimal digits, no braces.
  virtual std::string deviceId() = 0;
  // The advertising identifier, or nullopt when there is none (never an empty text).
  virtual std::optional<std::string> advertisingId() = 0;
};

// Linux: deviceId() is deviceIdFor(machine identity, packageName), the machine identity being
// /etc/machine-id, else /var/lib/dbus/machine-id, else the host name; read on every call.
// advertisingId() is `advertisingId` as given (the deployment's "advertising_id"), empty = none.
std::shared_ptr<DeviceInfo> makeLinuxDeviceInfo(std::string packageName,
                                                std::optional<std::string> advertisingId = std::nullopt);

// The name-based UUID (version 5, SHA-1) of the machine identity and the package name in a
// namespace of our own: the same for the same pair, different per application, and revealing
// neither.
std::string deviceIdFor(std::string_view machineIdentity, std::string_view packageName);

// A double with fixed values.
class FixedDeviceInfo : public DeviceInfo {
 public:
  explicit FixedDeviceInfo(std::string deviceId = "00000000-0000-0000-0000-000000000000",
                           std::optional<std::string> advertisingId = std::nullopt)
      : deviceId_(std::move(deviceId)), advertisingId_(std::move(advertisingId)) {}
  std::string deviceId() override { return deviceId_; }
  std::optional<std::string> advertisingId() override { return advertisingId_; }

 private:
  std::string deviceId_;
  std::optional<std::string> advertisingId_;
};

}  // namespace platform
