#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "platform/crypto.h"
#include "platform/device.h"

namespace platform {
namespace {

std::string firstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
  return line;
}

std::string machineIdentity() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id = firstLine(path);
    if (!id.empty()) return id;
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) return host;
  return {};
}

class LinuxDeviceInfo : public DeviceInfo {
 public:
  LinuxDeviceInfo(std::string packageName, std::optional<std::string> advertisingId)
      : packageName_(std::move(packageName)), advertisingId_(std::move(advertisingId)) {
    if (advertisingId_ && advertisingId_->empty()) advertisingId_.reset();
  }

  std::string deviceId() override { return deviceIdFor(machineIdentity(), packageName_); }
  std::optional<std::string> advertisingId() override { return advertisingId_; }

 private:
  const std::string packageName_;
  std::optional<std::string> advertisingId_;
};

}  // namespace

std::string deviceIdFor(std::string_view machineIdentity, std::string_view packageName) {
  // A random namespace of ours, so the id matches no other name-based UUID of the same inputs.
  static constexpr unsigned char kNamespace[16] = {0x5f, 0x56, 0xf1, 0x12, 0x05, 0x92, 0x46, 0x5f,
                                                   0x86, 0xe8, 0xe3, 0x35, 0x0e, 0xc2, 0x9a, 0x52};
  Hasher sha1(HashAlgorithm::Sha1);
  sha1.update(std::string_view(reinterpret_cast<const char*>(kNamespace), sizeof kNamespace));
  sha1.update(machineIdentity);
  sha1.update(std::string_view("\n", 1));  // no machine id and package name pair runs into another
  sha1.update(packageName);
  std::vector<uint8_t> bytes = sha1.finish();
  bytes.resize(16);
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x50);  // version 5
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = toHex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20);
}

std::shared_ptr<DeviceInfo> makeLinuxDeviceInfo(std::string packageName,
                                                std::optional<std::string> advertisingId) {
  return std::make_shared<LinuxDeviceInfo>(std::move(packageName), std::move(advertisingId));
}

}  // namespace platform
