/*
 * Answers device-property queries on Linux from small text files below a sys directory and from
 * uname. A container query reads the firmware files, builds the full property map and then cuts it
 * to the requested keys; a device query parses the filter first and describes the running kernel
 * as the single device. The free functions at the end translate chassis numbers and machine names.
 * The object holds only a constant path, so calls share no changing state and need no order.
 */
#include <sys/utsname.h>

#include <array>
#include <charconv>
#include <fstream>

#include "platform/errors.h"
#include "platform/system_info.h"

namespace platform {
namespace {

using namespace device_keys;

// The first line of `path` without trailing blanks and NULs (device-tree texts end in one); null
// when the file is missing or holds nothing.
DevicePropertyValue firmwareText(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return std::monostate{};
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\0'))
    line.pop_back();
  if (line.empty()) return std::monostate{};
  return line;
}

bool isNull(const DevicePropertyValue& value) { return std::holds_alternative<std::monostate>(value); }

class LinuxSystemInfo : public SystemInfo {
 public:
  explicit LinuxSystemInfo(std::string sys) : sys_(std::move(sys)) {}

  DeviceProperties containerProperties(std::string_view containerId, const std::vector<std::string>& keys) override {
    // The comparison is exact, so the same id with lower-case letters or without its braces is
    // refused.
    if (containerId != kRootContainer)
      throw Error(ErrorKind::InvalidArgument, "unknown device container " + std::string(containerId));
    const std::string dmi = sys_ + "/class/dmi/id/";
    DeviceProperties all;
    all[kManufacturer] = firmwareText(dmi + "sys_vendor");
    DevicePropertyValue model = firmwareText(dmi + "product_name");
    // The path below sys_ starts with a slash, so sys_ is expected without a trailing one.
    all[kModelName] = isNull(model) ? firmwareText(sys_ + "/firmware/devicetree/base/model") : std::move(model);
    DevicePropertyValue chassis = firmwareText(dmi + "chassis_type");
    const auto* chassisText = std::get_if<std::string>(&chassis);
    const auto category = chassisText ? chassisCategory(*chassisText) : std::nullopt;
    // A default DevicePropertyValue holds monostate, its first alternative, so an unusable chassis
    // type leaves the key present with a null value instead of absent.
    all[kDisplayPrimaryCategory] = category ? DevicePropertyValue(*category) : DevicePropertyValue();
    return selectProperties(all, keys);
  }

  std::vector<DeviceProperties> findDevices(std::string_view filter, const std::vector<std::string>& keys) override {
    const auto container = containerOfFilter(filter);
    if (!container) throw Error(ErrorKind::InvalidArgument, "unsupported device filter " + std::string(filter));
    // A well-formed filter for another container is a valid question with an empty answer, whereas
    // containerProperties raises for such a container.
    if (*container != kRootContainer) return {};
    utsname names{};
    if (::uname(&names) != 0) throw Error(ErrorKind::Failure, "uname failed");
    DeviceProperties kernel;
    kernel[kDriverProvider] = std::string(names.sysname);
    kernel[kDriverVersion] = std::string(names.release);
    // The list has one entry even when no key matches; that entry is then an empty map.
    return {selectProperties(kernel, keys)};
  }

  uint16_t nativeProcessorArchitecture() override {
    utsname names{};
    if (::uname(&names) != 0) throw Error(ErrorKind::Failure, "uname failed");
    return processorCodeOfMachine(names.machine);
  }

 private:
  const std::string sys_;
};

}  // namespace

std::shared_ptr<SystemInfo> makeLinuxSystemInfo(std::string sys) {
  return std::make_shared<LinuxSystemInfo>(std::move(sys));
}

std::optional<std::string> chassisCategory(std::string_view chassisType) {
  // SMBIOS 3.x, system enclosure or chassis types 1 to 36.
  static constexpr std::array<const char*, 36> kNames = {
      "Other", "Unknown", "Desktop", "Low Profile Desktop", "Pizza Box", "Mini Tower", "Tower", "Portable",
      "Laptop", "Notebook", "Hand Held", "Docking Station", "All in One", "Sub Notebook", "Space-saving",
      "Lunch Box", "Main Server Chassis", "Expansion Chassis", "SubChassis", "Bus Expansion Chassis",
      "Peripheral Chassis", "RAID Chassis", "Rack Mount Chassis", "Sealed-case PC", "Multi-system chassis",
      "Compact PCI", "Advanced TCA", "Blade", "Blade Enclosure", "Tablet", "Convertible", "Detachable",
      "IoT Gateway", "Embedded PC", "Mini PC", "Stick PC"};
  unsigned type = 0;
  const char* end = chassisType.data() + chassisType.size();
  const auto [at, error] = std::from_chars(chassisType.data(), end, type);
  // The whole text must be a number: "3x" stops before the end and is refused, as are "" and "0",
  // so the index below cannot wrap. "10" gives kNames[9], "Notebook". Type 2 gives the text
  // "Unknown", not nullopt.
  if (error != std::errc() || at != end || type < 1 || type > kNames.size()) return std::nullopt;
  return kNames[type - 1];
}

uint16_t processorCodeOfMachine(std::string_view machine) {
  using namespace processor_codes;
  if (machine == "x86_64" || machine == "amd64") return kAmd64;
  // Accepts i386, i486, i586 and i686; "i786" fails the digit range and falls through to kUnknown.
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86" && machine[1] >= '3' && machine[1] <= '6')
    return kIntel;
  if (machine == "aarch64" || machine == "arm64") return kArm64;
  // This prefix test must stay below the one for "arm64", which it would otherwise claim as kArm.
  if (machine.starts_with("arm")) return kArm;
  if (machine == "ia64") return kIa64;
  if (machine == "alpha") return kAlpha64;  // Linux runs Alpha 64-bit only
  if (machine == "mips" || machine == "mipsel") return kMips;
  if (machine == "ppc") return kPpc;
  if (machine.starts_with("sh")) return kShx;
  return kUnknown;
}

}  // namespace platform
