/*
 * Answers device queries from values a test has stored, with failures that can be switched on.
 * Each query is counted first, then checked for a planned failure, then for a valid argument, and
 * only then answered with the requested keys. One mutex covers the values, the counters and the
 * failure plans.
 */
#include "platform/errors.h"
#include "platform/testing/system_info_fake.h"

namespace platform {

DeviceProperties FakeSystemInfo::containerProperties(std::string_view containerId,
                                                     const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  ++containerQueries_;
  // With a countdown of 2, the first query lowers it to 1 and passes, and the second lowers it to
  // 0 and throws. It then stays at 0, which means no planned failure. Queries for an unknown
  // container also use up the countdown, as that check comes later.
  if (containerCountdown_ > 0 && --containerCountdown_ == 0)
    throw Error(ErrorKind::Failure, "device container query failed (planned)");
  if (containerId != device_keys::kRootContainer)
    throw Error(ErrorKind::InvalidArgument, "unknown device container " + std::string(containerId));
  return selectProperties(container_, keys);
}

std::vector<DeviceProperties> FakeSystemInfo::findDevices(std::string_view filter,
                                                          const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  ++deviceQueries_;
  if (failDevices_) throw Error(ErrorKind::Failure, "device query failed (planned)");
  const auto container = containerOfFilter(filter);
  if (!container) throw Error(ErrorKind::InvalidArgument, "unsupported device filter " + std::string(filter));
  std::vector<DeviceProperties> found;
  // A filter naming another container is valid but matches nothing, so the result is empty; a
  // filter that yields no container throws above.
  if (*container != device_keys::kRootContainer) return found;
  for (const DeviceProperties& device : devices_) found.push_back(selectProperties(device, keys));
  return found;
}

uint16_t FakeSystemInfo::nativeProcessorArchitecture() {
  std::lock_guard lock(mutex_);
  if (!architecture_) throw Error(ErrorKind::Failure, "system information unavailable (planned)");
  return *architecture_;
}

void FakeSystemInfo::setContainer(DeviceProperties properties) {
  std::lock_guard lock(mutex_);
  container_ = std::move(properties);
}

void FakeSystemInfo::setDevices(std::vector<DeviceProperties> devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

void FakeSystemInfo::setArchitecture(std::optional<uint16_t> code) {
  std::lock_guard lock(mutex_);
  architecture_ = code;
}

void FakeSystemInfo::failContainerQuery(int n) {
  std::lock_guard lock(mutex_);
  containerCountdown_ = n;
}

void FakeSystemInfo::failDeviceQueries(bool fail) {
  std::lock_guard lock(mutex_);
  failDevices_ = fail;
}

int FakeSystemInfo::containerQueries() const {
  std::lock_guard lock(mutex_);
  return containerQueries_;
}

int FakeSystemInfo::deviceQueries() const {
  std::lock_guard lock(mutex_);
  return deviceQueries_;
}

}  // namespace platform
