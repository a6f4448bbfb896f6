// The calls a test double records, in the order they arrived from whatever threads, for the test
// to take and compare.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform::test {

class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Everything recorded since the last take, oldest first.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace platform::test
