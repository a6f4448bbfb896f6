/*
 * Keeps handlers in a state block that the event owns and subscriptions reach only weakly, so a
 * subscription may outlive its event. Raising copies the list under one mutex, then calls the
 * handlers holding only a second one, which lets a handler subscribe or unsubscribe without
 * deadlock. Unsubscribing erases the entry first and then waits on that second mutex.
 */
#include "platform/event.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

struct Subscription::State {
  std::mutex mutex;  // guards handlers and nextId
  std::vector<std::pair<uint64_t, std::shared_ptr<Event::Handler>>> handlers;
  uint64_t nextId = 1;
  std::mutex raising;  // held for a whole raise; unsubscribing takes it to wait a raise out
  std::atomic<std::thread::id> raiser{};

  bool subscribed(uint64_t id) {
    std::lock_guard lock(mutex);
    for (const auto& h : handlers)
      if (h.first == id) return true;
    return false;
  }
};

Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Subscription::reset() {
  const uint64_t id = std::exchange(id_, 0);
  auto state = state_.lock();
  state_.reset();
  if (id == 0 || !state) return;
  {
    std::lock_guard lock(state->mutex);
    std::erase_if(state->handlers, [id](const auto& h) { return h.first == id; });
  }
  // With the entry already erased, a raise that has not reached this handler skips it, and taking
  // the lock outlasts a call under way. On the raising thread itself, taking it would deadlock.
  if (state->raiser.load() != std::this_thread::get_id()) std::lock_guard wait(state->raising);
}

Event::Event() : state_(std::make_shared<Subscription::State>()) {}

Event::~Event() = default;

Subscription Event::subscribe(Handler handler) {
  std::lock_guard lock(state_->mutex);
  const uint64_t id = state_->nextId++;
  state_->handlers.emplace_back(id, std::make_shared<Handler>(std::move(handler)));
  return Subscription(state_, id);
}

void Event::raise() {
  std::lock_guard raising(state_->raising);
  state_->raiser.store(std::this_thread::get_id());
  std::vector<std::pair<uint64_t, std::shared_ptr<Handler>>> handlers;
  {
    std::lock_guard lock(state_->mutex);
    // The copied shared pointers keep a handler alive while it runs, even if it unsubscribes
    // itself.
    handlers = state_->handlers;
  }
  for (const auto& [id, handler] : handlers) {
    if (!state_->subscribed(id)) continue;  // unsubscribed by an earlier handler
    try {
      (*handler)();
    } catch (...) {
    }
  }
  state_->raiser.store(std::thread::id());
}

}  // namespace platform
