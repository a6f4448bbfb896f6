/*
 * Describes the device from Linux sources: the machine-id files, sysfs, uname and the locale
 * variables. LinuxDeviceInfo stores just its constructor arguments and reads the system when
 * called, then hands the raw text to the free functions. Those parse or hash their arguments
 * without touching the system, so the same text gives the same answer. A source that is missing or
 * blank leads to the next one or to a fixed default, not to an exception.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "platform/crypto.h"
#include "platform/device.h"

namespace platform {
namespace {

// A file that cannot be opened reads as "", the same as a blank first line, and callers take both
// as a cue to try the next source.
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  // Device-tree texts end in a NUL.
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t' || line.back() == '\0'))
    line.pop_back();
  return line;
}

// The first of the locale variables `names` that is set and not empty, or "".
std::string localeFrom(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

std::string machineIdentity() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id = firstLine(path);
    if (!id.empty()) return id;
  }
  char host[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is held back from the call, so the name is
  // terminated even if it fills the space offered.
  if (::gethostname(host, sizeof host - 1) == 0) return host;
  return {};
}

class LinuxDeviceInfo : public DeviceInfo {
 public:
  LinuxDeviceInfo(std::string packageName, std::optional<std::string> advertisingId, std::string sys)
      : packageName_(std::move(packageName)), advertisingId_(std::move(advertisingId)), sys_(std::move(sys)) {
    // Callers see a single form of absence, nullopt, whether the setting was missing or empty.
    if (advertisingId_ && advertisingId_->empty()) advertisingId_.reset();
  }

  std::string deviceId() override { return deviceIdFor(machineIdentity(), packageName_); }
  std::optional<std::string> advertisingId() override { return advertisingId_; }

  std::string productName() override {
    std::string name = firstLine(sys_ + "/class/dmi/id/product_name");
    return name.empty() ? firstLine(sys_ + "/firmware/devicetree/base/model") : name;
  }

  std::string deviceFamilyVersion() override {
    utsname names{};
    // If uname fails, the empty release packs to "0".
    return kernelReleaseVersion(::uname(&names) == 0 ? names.release : "");
  }

  std::string homeRegion() override {
    return localeTerritory(localeFrom({"LC_ALL", "LC_ADDRESS", "LANG"})).value_or("ZZ");
  }

  std::string language() override {
    return localeLanguage(localeFrom({"LC_ALL", "LC_MESSAGES", "LANG"})).value_or("en");
  }

 private:
  const std::string packageName_;
  std::optional<std::string> advertisingId_;
  const std::string sys_;
};

}  // namespace

std::string deviceIdFor(std::string_view machineIdentity, std::string_view packageName) {
  // A random namespace of ours, so the id matches no other name-based UUID of the same inputs.
  static constexpr unsigned char kNamespace[16] = {0x5f, 0x56, 0xf1, 0x12, 0x05, 0x92, 0x46, 0x5f,
                                                   0x86, 0xe8, 0xe3, 0x35, 0x0e, 0xc2, 0x9a, 0x52};
  // The order of these updates and the separator are part of the identifier: changing either gives
  // every device a new one.
  Hasher sha1(HashAlgorithm::Sha1);
  sha1.update(std::string_view(reinterpret_cast<const char*>(kNamespace), sizeof kNamespace));
  sha1.update(machineIdentity);
  sha1.update(std::string_view("\n", 1));  // no machine id and package name pair runs into another
  sha1.update(packageName);
  std::vector<uint8_t> bytes = sha1.finish();
  // SHA-1 gives 20 bytes and a UUID holds 16, so the last four are dropped before uuidText, which
  // accepts no other size.
  bytes.resize(16);
  return uuidText(std::move(bytes), 5);
}

std::shared_ptr<DeviceInfo> makeLinuxDeviceInfo(std::string packageName, std::optional<std::string> advertisingId,
                                                std::string sys) {
  return std::make_shared<LinuxDeviceInfo>(std::move(packageName), std::move(advertisingId), std::move(sys));
}

// Any run of digits counts as a number, whatever stands between the runs: "6.8.0-rc1" gives 6, 8,
// 0 and 1. Digits after the fourth number are ignored.
std::string kernelReleaseVersion(std::string_view release) {
  uint64_t packed = 0;
  int fields = 0;
  size_t at = 0;
  while (fields < 4 && at < release.size()) {
    if (release[at] < '0' || release[at] > '9') {
      ++at;
      continue;
    }
    uint64_t number = 0;
    // Capping at every digit keeps the number within its 16 bits and prevents overflow on long
    // runs: 70000 goes 7, 70, 700, 7000, 65535.
    for (; at < release.size() && release[at] >= '0' && release[at] <= '9'; ++at)
      number = std::min<uint64_t>(number * 10 + static_cast<uint64_t>(release[at] - '0'), 65535);
    packed = (packed << 16) | number;
    ++fields;
  }
  // Missing fields are shifted in as zeros so that the first number stays on top: "6.1" is packed
  // as 6, 1, 0, 0, which prints as 1688854155231232.
  for (; fields < 4; ++fields) packed <<= 16;
  return std::to_string(packed);
}

namespace {

// The locale name without its codeset and modifier ("pt_BR" of "pt_BR.UTF-8@euro"), or "" for C.
std::string_view localeBase(std::string_view locale) {
  // Cutting the suffix first lets "C.UTF-8" count as C.
  locale = locale.substr(0, locale.find_first_of(".@"));
  return (locale == "C" || locale == "POSIX") ? std::string_view() : locale;
}

}  // namespace

std::optional<std::string> localeLanguage(std::string_view locale) {
  const std::string_view base = localeBase(locale);
  // Without an underscore the whole base is the language, as in "eo".
  const std::string_view language = base.substr(0, base.find('_'));
  if (language.empty()) return std::nullopt;
  return std::string(language);
}

std::optional<std::string> localeTerritory(std::string_view locale) {
  const std::string_view base = localeBase(locale);
  const size_t underscore = base.find('_');
  // A trailing underscore, as in "pt_", counts as having no territory.
  if (underscore == std::string_view::npos || underscore + 1 == base.size()) return std::nullopt;
  return std::string(base.substr(underscore + 1));
}

}  // namespace platform
