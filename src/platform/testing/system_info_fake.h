// A device property system with values a test sets.
// Test-only: built into tessera_platform_testing, never into libtessera.so.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>
#include "platform/system_info.h"

namespace platform {

// A double with values a test sets, for the root container only. A failure planned with
// failContainerQuery() or failDeviceQueries() raises Error(Failure).
class FakeSystemInfo : public SystemInfo {
 public:
  DeviceProperties containerProperties(std::string_view containerId, const std::vector<std::string>& keys) override;
  std::vector<DeviceProperties> findDevices(std::string_view filter, const std::vector<std::string>& keys) override;
  uint16_t nativeProcessorArchitecture() override;

  // The root container's properties (all of them; a query returns those asked for).
  void setContainer(DeviceProperties properties);
  // The root container's devices, in order.
  void setDevices(std::vector<DeviceProperties> devices);
  // The native code; nullopt makes the call raise.
  void setArchitecture(std::optional<uint16_t> code);
  // The `n`th container query from now (1 = the next one) raises, once.
  void failContainerQuery(int n);
  // Every device query raises while `fail` holds.
  void failDeviceQueries(bool fail);

  // Queries made so far, failed ones included.
  int containerQueries() const;
  int deviceQueries() const;

 private:
  mutable std::mutex mutex_;
  DeviceProperties container_;
  std::vector<DeviceProperties> devices_;
  std::optional<uint16_t> architecture_ = processor_codes::kAmd64;
  int containerCountdown_ = 0;
  bool failDevices_ = false;
  int containerQueries_ = 0;
  int deviceQueries_ = 0;
};

}  // namespace platform
