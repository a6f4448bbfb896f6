// A property of a runtime class's core: a value that the host may read and write from any thread
// while the library reads it from its own.
#pragma once

#include <mutex>
#include <utility>

namespace GCS {

template <class T>
class Property {
 public:
  // A copy of the value, so a delegate read here may be called after a concurrent write.
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace GCS
