// Settings stores for tests: one in memory, and a wrapper whose writes fail on a countdown.
// Test-only: built into tessera_platform_testing, never into libtessera.so.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings.h"

namespace platform {

// An in-memory store: the same semantics as the SQLite one, nothing persists.
std::shared_ptr<SettingsStore> makeMemorySettings();

// Passes every call to `inner`, except that writes (set, remove and a whole apply batch, counted
// together from 1 from the last plan) fail as a full disk would, raising Error(Failure) before they reach `inner`: the
// n-th once (failWrite) or every one from the n-th on (failWritesFrom). 0 switches the fault off.
class FaultySettings : public SettingsStore {
 public:
  explicit FaultySettings(std::shared_ptr<SettingsStore> inner) : inner_(std::move(inner)) {}

  std::optional<SettingValue> get(std::string_view key) override { return inner_->get(key); }
  void set(std::string_view key, const SettingValue& value) override {
    countWrite();
    inner_->set(key, value);
  }
  void remove(std::string_view key) override {
    countWrite();
    inner_->remove(key);
  }
  // One write: the batch is one transaction in the store it wraps, so it fails whole.
  void apply(const std::vector<SettingChange>& changes) override {
    countWrite();
    inner_->apply(changes);
  }
  std::vector<std::optional<SettingValue>> getMany(const std::vector<std::string>& keys) override {
    return inner_->getMany(keys);
  }
  void close() override { inner_->close(); }

  void failWrite(uint64_t n) { plan(n, true); }
  void failWritesFrom(uint64_t n) { plan(n, false); }
  // Writes that failed since the last plan.
  uint64_t failures() const { return failures_.load(); }

 private:
  void plan(uint64_t n, bool once) {
    once_.store(once);
    failures_.store(0);
    writes_.store(0);
    failAt_.store(n);
  }
  void countWrite();

  std::shared_ptr<SettingsStore> inner_;
  std::atomic<uint64_t> writes_{0};
  std::atomic<uint64_t> failAt_{0};
  std::atomic<uint64_t> failures_{0};
  std::atomic<bool> once_{false};
};

}  // namespace platform
