// A change event: handlers subscribe and get a Subscription that unsubscribes when it goes away.
// raise() calls every subscribed handler in turn on the raising thread.
//
// Thread rules: subscribe, raise and unsubscribe may be called from any thread. Unsubscribing
// waits until a raise that is running on another thread has finished, so once it returns the
// handler is not running and will not run again; from inside a handler it does not wait. A
// handler must not raise the event that called it, and must not wait for a thread that is
// unsubscribing from it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class Subscription {
 public:
  Subscription() = default;
  ~Subscription() { reset(); }
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Unsubscribes (once); a Subscription that outlives its event does nothing here.
  void reset();
  explicit operator bool() const { return id_ != 0; }

 private:
  friend class Event;
  struct State;
  Subscription(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}

  std::weak_ptr<State> state_;
  uint64_t id_ = 0;
};

class Event {
 public:
  using Handler = std::function<void()>;

  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  Subscription subscribe(Handler handler);
  // Calls each handler subscribed when the raise starts and still subscribed when its turn comes.
  // An exception from a handler is dropped: an event source on a worker thread has nobody to
  // report it to.
  void raise();

 private:
  std::shared_ptr<Subscription::State> state_;
};

}  // namespace platform
