/*
 * Builds and parses the quoted text filter that selects a container's devices, and cuts a property
 * map down to requested keys.
 */
#include "platform/system_info.h"

namespace platform {

std::string containerFilter(std::string_view containerId) {
  return std::string(device_keys::kContainerFilterPrefix) + '"' + std::string(containerId) + '"';
}

std::optional<std::string_view> containerOfFilter(std::string_view filter) {
  const std::string_view prefix = device_keys::kContainerFilterPrefix;
  if (!filter.starts_with(prefix)) return std::nullopt;
  filter.remove_prefix(prefix.size());
  // The size check rejects a lone quote, which would be both front and back; a pair of quotes
  // passes and gives an empty id.
  if (filter.size() < 2 || filter.front() != '"' || filter.back() != '"') return std::nullopt;
  return filter.substr(1, filter.size() - 2);
}

DeviceProperties selectProperties(const DeviceProperties& all, const std::vector<std::string>& keys) {
  DeviceProperties chosen;
  for (const std::string& key : keys)
    if (auto it = all.find(key); it != all.end()) chosen.insert(*it);
  return chosen;
}

}  // namespace platform
