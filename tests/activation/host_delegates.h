// Host delegates as the host-side tests and test hosts write them, and the record of what they
// heard. No test framework here: the test hosts (exit_host.cpp, reload_host.cpp) use it too.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessera/abi.h"

namespace testhost {

// The IUnknown part of a delegate that outlives the library's use of it (a static one, or one the
// test keeps to the end of the process): the library may drop its last copies on its own threads
// after a test is done with it, so it counts nothing.
template <class Interface>
class StaticDelegate : public Interface {
 public:
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    *object = (iid == IUnknown::IID || iid == Interface::IID) ? this : nullptr;
    return *object ? S_OK : E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
};

// The IUnknown part of a delegate on the test's stack: it counts the library's references, so a
// test can see them held and wait until they are dropped (see released) before it goes.
template <class Interface>
class CountedDelegate : public Interface {
 public:
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (iid == IUnknown::IID || iid == Interface::IID) {
      *object = this;
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }  // lives on the test's stack
  std::atomic<uint32_t> refs{1};
};

// Waits (bounded by `patience`) until the library holds no reference to `delegate`: its work
// items drop their copies just after the call the test waited for.
template <class Delegate>
bool released(const Delegate& delegate, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  constexpr auto step = std::chrono::milliseconds(5);
  for (auto waited = step * 0; waited < patience && delegate.refs.load() != 1; waited += step)
    std::this_thread::sleep_for(step);
  return delegate.refs.load() == 1;
}

// What a host's delegates heard, in order, as named items. Delegates add from the library's
// threads; the test waits, each wait bounded by the patience it was made with.
class Heard {
 public:
  explicit Heard(std::chrono::seconds patience) : patience_(patience) {}

  void add(std::string item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    changed_.notify_all();
  }
  std::vector<std::string> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::string at(size_t i) {
    std::lock_guard lock(mutex_);
    return items_.at(i);
  }
  size_t count(const std::string& item) {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(items_.begin(), items_.end(), item));
  }
  // Until `n` items were heard.
  bool waitForItems(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience_, [&] { return items_.size() >= n; });
  }
  // Until `item` was heard `n` times.
  bool waitFor(const std::string& item, size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience_, [&] {
      return static_cast<size_t>(std::count(items_.begin(), items_.end(), item)) >= n;
    });
  }

 protected:
  const std::chrono::seconds patience_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> items_;
};

}  // namespace testhost
