#include "platform/testing/memory_settings.h"

#include <map>
#include <mutex>
#include <string>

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

 private:
  std::mutex mutex_;
  std::map<std::string, SettingValue, std::less<>> values_;
};

}  // namespace

std::shared_ptr<SettingsStore> makeMemorySettings() { return std::make_shared<MemorySettings>(); }

void FaultySettings::countWrite() {
  const uint64_t n = writes_.fetch_add(1) + 1;
  const uint64_t at = failAt_.load();
  if (at == 0 || n < at || (once_.load() && n != at)) return;
  failures_.fetch_add(1);
  throw Error(ErrorKind::Failure, "settings write failed: disk full (planned)");
}

}  // namespace platform
