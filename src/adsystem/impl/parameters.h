// Parameters: the ad system's configuration, a store of typed values under EKey keys. The host
// writes it at start-up; the ad system's parts read it, and a read never fails (a missing value or
// one of the other kind reads as the kind's empty value: null text, 0).
//
// Thread rules: Set and Get may run on any threads; the secret key is read by pool threads for
// every request while the host may still write.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <variant>

#include "platform/text.h"
#include "tessera/adsystem.h"

namespace adsystem::impl {

class Parameters {
 public:
  // The number of EProviders members; sizes the modules' provider tables.
  static constexpr int32_t PROVIDERS_COUNT = static_cast<int32_t>(EProviders::VUNGLE) + 1;

  void Set(EKey key, int32_t value);
  void Set(EKey key, const platform::Text& value);

  // The value under `key` as K (platform::Text or int32_t), or K's empty value.
  template <class K>
  K Get(EKey key) const;

 private:
  mutable std::mutex lock_;
  std::map<int32_t, std::variant<int32_t, platform::Text>> values_;
};

template <>
platform::Text Parameters::Get<platform::Text>(EKey key) const;
template <>
int32_t Parameters::Get<int32_t>(EKey key) const;

}  // namespace adsystem::impl
