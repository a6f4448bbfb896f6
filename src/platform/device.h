// Device identity and description: an identifier stable per machine and application, the
// advertising identifier when the deployment provides one, the product name, the operating
// system's version, and the user's home region and language.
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
  // The device's product name as its maker gives it, unchanged; "" when it gives none.
  virtual std::string productName() = 0;
  // The operating system's version as the decimal text of an unsigned 64-bit number of four 16-bit
  // fields, most significant first (10.0.19041.1 is "2814751014977537").
  virtual std::string deviceFamilyVersion() = 0;
  // The user's home region, an ISO 3166 two-letter code.
  virtual std::string homeRegion() = 0;
  // The user's language, an ISO 639 code (two letters where the language has them).
  virtual std::string language() = 0;
};

// Linux, every value read anew on each call:
//   deviceId()            deviceIdFor(machine identity, packageName), the machine identity being
//                         /etc/machine-id, else /var/lib/dbus/machine-id, else the host name;
//   advertisingId()       `advertisingId` as given (the deployment's "advertising_id"), empty = none;
//   productName()         <sys>/class/dmi/id/product_name, else <sys>/firmware/devicetree/base/model
//                         (boards without DMI), else "";
//   deviceFamilyVersion() the kernel release (uname), kernelReleaseVersion();
//   homeRegion()          the territory of the locale in LC_ALL, else LC_ADDRESS, else LANG (the
//                         first one set); "ZZ", the code for an unknown region, when it has none;
//   language()            the language of the locale in LC_ALL, else LC_MESSAGES, else LANG; "en"
//                         for the C and POSIX locales and when none is set, as their texts are.
// `sys` is the kernel's /sys unless a test points it at a copy.
std::shared_ptr<DeviceInfo> makeLinuxDeviceInfo(std::string packageName,
                                                std::optional<std::string> advertisingId = std::nullopt,
                                                std::string sys = "/sys");

// The first four decimal numbers of a kernel release ("6.1.0-18-amd64" gives 6, 1, 0, 18; missing
// ones count as 0, each at most 65535) packed into 16-bit fields, as decimal text.
std::string kernelReleaseVersion(std::string_view release);

// The language ("pt") and the territory ("BR") of a POSIX locale name ("pt_BR.UTF-8@euro"); nullopt
// when the name has none (and for "C" and "POSIX").
std::optional<std::string> localeLanguage(std::string_view locale);
std::optional<std::string> localeTerritory(std::string_view locale);

// The name-based UUID (version 5, SHA-1) of the machine identity and the package name in a
// namespace of our own: the same for the same pair, different per application, and revealing
// neither.
std::string deviceIdFor(std::string_view machineIdentity, std::string_view packageName);

}  // namespace platform
