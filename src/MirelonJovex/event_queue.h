// The event list of a social class: completion threads append, the host's PopTask takes. Events
// leave in the order they came, so none is given twice and none is lost.
//
// Thread rules: every call may come from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

namespace MirelonJovex {

class EventQueue {
 public:
  static constexpr int32_t kNone = -1;

  void push(int32_t event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  // The oldest pending event, removed; kNone when there is none.
  int32_t pop() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return kNone;
    const int32_t event = events_.front();
    events_.pop_front();
    return event;
  }

 private:
  std::mutex mutex_;
  std::deque<int32_t> events_;
};

}  // namespace MirelonJovex
