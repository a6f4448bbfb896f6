/*
 * Holds settings in a mutex-guarded map and supplies the write counter behind the fault-injecting
 * wrapper. Each store call takes the lock once, so a batch read or batch write is seen whole by
 * other threads. The wrapper calls countWrite() before forwarding a write, and an exception there
 * keeps the write from the inner store.
 */
#include "platform/testing/memory_settings.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace platform {

namespace {

class MemorySettings : public SettingsStore {
 public:
  std::optional<SettingValue> get(std::string_view key) override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string_view key, const SettingValue& value) override {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), value);
  }
  void remove(std::string_view key) override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it != values_.end()) values_.erase(it);
  }
  void apply(const std::vector<SettingChange>& changes) override {
    std::lock_guard lock(mutex_);
    // Built aside first, so an allocation failure half-way leaves the map as it was.
    auto next = values_;
    // Changes apply in order, so the last one for a repeated key wins. A change without a value
    // removes its key, and removing an absent key does nothing.
    for (const auto& change : changes) {
      if (change.value) {
        next.insert_or_assign(change.key, *change.value);
      } else if (auto it = next.find(change.key); it != next.end()) {
        next.erase(it);
      }
    }
    values_.swap(next);
  }
  std::vector<std::optional<SettingValue>> getMany(const std::vector<std::string>& keys) override {
    std::lock_guard lock(mutex_);
    std::vector<std::optional<SettingValue>> values;
    values.reserve(keys.size());
    for (const auto& key : keys) {
      auto it = values_.find(key);
      values.push_back(it == values_.end() ? std::nullopt : std::optional<SettingValue>(it->second));
    }
    return values;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, SettingValue, std::less<>> values_;
};

}  // namespace

std::shared_ptr<SettingsStore> makeMemorySettings() { return std::make_shared<MemorySettings>(); }

void FaultySettings::countWrite() {
  // fetch_add gives the old count, so the first write is 1. With failAt_ at 2, write 1 passes and
  // write 2 throws; write 3 passes if once_ is set and throws otherwise.
  const uint64_t n = writes_.fetch_add(1) + 1;
  const uint64_t at = failAt_.load();
  if (at == 0 || n < at || (once_.load() && n != at)) return;
  failures_.fetch_add(1);
  throw Error(ErrorKind::Failure, "settings write failed: disk full (planned)");
}

}  // namespace platform
