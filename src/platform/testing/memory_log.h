// A log that keeps its lines in memory.
// Test-only: built into tessera_platform_testing, never into libtessera.so.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include "platform/log.h"

namespace platform {

// Keeps the lines for tests to read.
class MemoryLog : public Log {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace platform
