/*
 * Keeps values of both kinds in one map under the key's integer value, so setting a key replaces
 * whatever kind it held; both Get forms share one lookup that checks the kind.
 */
#include "adsystem/impl/parameters.h"

namespace adsystem::impl {

static_assert(Parameters::PROVIDERS_COUNT == 16);

void Parameters::Set(EKey key, int32_t value) {
  std::lock_guard lock(lock_);
  values_[static_cast<int32_t>(key)] = value;
}

void Parameters::Set(EKey key, const platform::Text& value) {
  std::lock_guard lock(lock_);
  values_[static_cast<int32_t>(key)] = value;
}

namespace {
// Takes no lock, so the caller must hold lock_; the result is a copy that outlives it.
template <class K, class Map>
K find(const Map& values, EKey key) {
  auto it = values.find(static_cast<int32_t>(key));
  if (it == values.end()) return K{};
  if (const K* value = std::get_if<K>(&it->second)) return *value;
  return K{};
}
}  // namespace

template <>
platform::Text Parameters::Get<platform::Text>(EKey key) const {
  std::lock_guard lock(lock_);
  return find<platform::Text>(values_, key);
}

template <>
int32_t Parameters::Get<int32_t>(EKey key) const {
  std::lock_guard lock(lock_);
  return find<int32_t>(values_, key);
}

}  // namespace adsystem::impl
