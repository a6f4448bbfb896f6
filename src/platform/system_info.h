// The computer's own description as a device property system reports it: the properties of a
// device container, the devices that belong to a container with their driver properties, and the
// native processor architecture. Keys and container ids are the property system's texts below.
//
// Thread rules: every call may come from any thread; calls are independent. A call may block on
// the file system, so callers run it off the host's threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

// A property's value: null (the device has the property but no value), text, or a number (any
// type other than text).
using DevicePropertyValue = std::variant<std::monostate, std::string, int64_t>;
// Fetched properties by key. A requested key that the device does not have is absent.
using DeviceProperties = std::map<std::string, DevicePropertyValue, std::less<>>;

namespace device_keys {
inline constexpr const char* kManufacturer = "System.Devices.Manufacturer";
inline constexpr const char* kModelName = "System.Devices.ModelName";
inline constexpr const char* kDisplayPrimaryCategory = "{78C34FC8-104A-4ACA-9EA4-524D52996E57},97";
// The property set of a device's driver, and its version and provider.
inline constexpr const char* kDriver = "{A8B865DD-2E3D-4094-AD97-E593A70C75D6}";
inline constexpr const char* kDriverVersion = "{A8B865DD-2E3D-4094-AD97-E593A70C75D6},3";
inline constexpr const char* kDriverProvider = "{A8B865DD-2E3D-4094-AD97-E593A70C75D6},9";
// The container of the computer itself.
inline constexpr const char* kRootContainer = "{00000000-0000-0000-FFFF-FFFFFFFFFFFF}";
// The device filter that selects a container's devices is this prefix, then the id in double quotes.
inline constexpr const char* kContainerFilterPrefix = "System.Devices.ContainerId:=";
}  // namespace device_keys

// The filter that selects the devices of container `containerId`.
std::string containerFilter(std::string_view containerId);
// The container id that `filter` selects, or nullopt when it is no container filter.
std::optional<std::string_view> containerOfFilter(std::string_view filter);
// The entries of `all` whose keys are among `keys`.
DeviceProperties selectProperties(const DeviceProperties& all, const std::vector<std::string>& keys);

// Processor-architecture codes as the native system-information call reports them.
namespace processor_codes {
inline constexpr uint16_t kIntel = 0, kMips = 1, kAlpha = 2, kPpc = 3, kShx = 4, kArm = 5, kIa64 = 6,
                          kAlpha64 = 7, kAmd64 = 9, kArm64 = 12, kUnknown = 0xFFFF;
}  // namespace processor_codes

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;

  // The properties among `keys` of device container `containerId`. Raises Error(InvalidArgument)
  // for a container the platform does not know.
  virtual DeviceProperties containerProperties(std::string_view containerId, const std::vector<std::string>& keys) = 0;

  // The devices that match `filter`, in a stable order, each with its properties among `keys`.
  // Raises Error(InvalidArgument) for a filter that is not a container filter (see device_keys).
  virtual std::vector<DeviceProperties> findDevices(std::string_view filter, const std::vector<std::string>& keys) = 0;

  // The native machine's processor-architecture code (processor_codes); raises when it cannot be
  // read.
  virtual uint16_t nativeProcessorArchitecture() = 0;
};

// Linux. The root container is the machine as its firmware describes it, read anew on each call:
//   kManufacturer            <sys>/class/dmi/id/sys_vendor;
//   kModelName               <sys>/class/dmi/id/product_name, else <sys>/firmware/devicetree/base/model;
//   kDisplayPrimaryCategory  the SMBIOS name of <sys>/class/dmi/id/chassis_type ("Desktop",
//                            "Notebook", ...; chassisCategory());
// each null when the firmware gives no value (no DMI, an empty or unknown entry); other keys are
// absent. No other container is known.
// The root container's devices: Linux has no per-device driver packages with their own provider
// and version, so the one driver listed is the kernel: kDriverProvider its name ("Linux") and
// kDriverVersion its release (uname). Another container has no devices.
// nativeProcessorArchitecture() maps the kernel's machine name (uname, native also for a 32-bit
// program): processorCodeOfMachine().
// `sys` is the kernel's /sys unless a test points it at a copy.
std::shared_ptr<SystemInfo> makeLinuxSystemInfo(std::string sys = "/sys");

// The SMBIOS chassis-type name of `chassisType` (the decimal text of /sys), nullopt for an unknown
// or malformed value.
std::optional<std::string> chassisCategory(std::string_view chassisType);

// The processor-architecture code of a kernel machine name: "x86_64" gives kAmd64, "i686" kIntel,
// "aarch64" kArm64, "armv7l" kArm, and so on; kUnknown for names it does not know.
uint16_t processorCodeOfMachine(std::string_view machine);

}  // namespace platform
