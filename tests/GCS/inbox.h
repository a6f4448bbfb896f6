// What delegates received, in order, from whichever threads called them; waits are bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace GCS::test {

template <class T>
class Inbox {
 public:
  void push(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    changed_.notify_all();
  }
  // Waits up to `timeout` until at least `count` items arrived.
  bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
  }
  std::vector<T> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> items_;
};

}  // namespace GCS::test
