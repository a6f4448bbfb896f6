#include "platform/app_model.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <map>

#include "platform/errors.h"

namespace platform {

// What the UI thread shares with its owner; the thread holds a reference, so a dispatcher released
// by one of its own handlers lives until that thread has left its loop.
struct DispatcherThread::Core {
  struct Item {
    std::function<void()> handler;
    Done done;
  };

  explicit Core(std::shared_ptr<Log> l) : log(std::move(l)) {}

  void loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping) return;
      auto node = queue.extract(queue.begin());
      running = true;
      lock.unlock();
      run(node.mapped());
      node = {};  // The handler's captures go on this thread, before the item counts as done.
      lock.lock();
      running = false;
      changed.notify_all();
    }
  }

  void run(Item& item) {
    std::exception_ptr failure;
    try {
      item.handler();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!item.done) return;
    try {
      item.done(failure);
    } catch (...) {
      log->write("dispatcher: a completion failed: " + currentExceptionText());
    }
  }

  std::shared_ptr<Log> log;
  std::thread::id id;
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  bool running = false;
  uint64_t nextSeq = 0;
  // Keyed by (minus the priority, posting order): the first entry is the one to run next.
  std::map<std::pair<int32_t, uint64_t>, Item> queue;
};

DispatcherThread::DispatcherThread(std::shared_ptr<Log> log) {
  if (!log) throw Error(ErrorKind::NullPointer, "DispatcherThread: no log");
  core_ = std::make_shared<Core>(std::move(log));
  thread_ = std::thread([core = core_] { core->loop(); });
  core_->id = thread_.get_id();
}

DispatcherThread::~DispatcherThread() { stop(); }

void DispatcherThread::stop() {
  std::map<std::pair<int32_t, uint64_t>, Core::Item> dropped;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) return;
    core_->stopping = true;
    dropped.swap(core_->queue);
    core_->changed.notify_all();
  }
  dropped.clear();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // Released from our own handler: the thread leaves its loop on return.
  } else {
    thread_.join();
  }
}

void DispatcherThread::runAsync(DispatcherPriority priority, std::function<void()> handler, Done done) {
  if (!handler) throw Error(ErrorKind::NullPointer, "Dispatcher.RunAsync: no handler");
  std::lock_guard lock(core_->mutex);
  if (core_->stopping) return;
  core_->queue.emplace(std::pair(-static_cast<int32_t>(priority), core_->nextSeq++),
                       Core::Item{std::move(handler), std::move(done)});
  core_->changed.notify_all();
}

bool DispatcherThread::hasThreadAccess() const { return std::this_thread::get_id() == core_->id; }

std::thread::id DispatcherThread::threadId() const { return core_->id; }

bool DispatcherThread::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(core_->mutex);
  return core_->changed.wait_for(lock, timeout, [&] { return core_->queue.empty() && !core_->running; });
}

namespace {

class LinuxSession final : public ExtendedExecutionSession {
 public:
  void setReason(ExtendedExecutionReason reason) override {
    std::lock_guard lock(mutex_);
    reason_ = reason;
  }
  ExtendedExecutionReason reason() const override {
    std::lock_guard lock(mutex_);
    return reason_;
  }
  ExtendedExecutionResult requestExtension() override { return ExtendedExecutionResult::Allowed; }
  // Never raised: nothing takes an extension back on Linux.
  Subscription subscribeRevoked(Event::Handler handler) override { return revoked_.subscribe(std::move(handler)); }
  void close() override {}

 private:
  mutable std::mutex mutex_;
  ExtendedExecutionReason reason_ = ExtendedExecutionReason::Unspecified;
  Event revoked_;
};

// Written once, by the host's first request, before any class exists that could read it.
std::atomic<bool> hostUiThreadNoted{false};
std::thread::id hostUiThread;

// Thread access on the host's UI thread; handlers go to the library's own dispatcher thread.
class HostThreadDispatcher final : public Dispatcher {
 public:
  explicit HostThreadDispatcher(std::shared_ptr<Log> log) : runner_(std::move(log)) {}
  void runAsync(DispatcherPriority priority, std::function<void()> handler, Done done) override {
    runner_.runAsync(priority, std::move(handler), std::move(done));
  }
  bool hasThreadAccess() const override {
    return hostUiThreadNoted.load(std::memory_order_acquire) && std::this_thread::get_id() == hostUiThread;
  }
  // Ends the dispatcher thread for good: no handler runs after it.
  void stop() { runner_.stop(); }

 private:
  DispatcherThread runner_;
};

class LinuxAppModel final : public AppModel {
 public:
  explicit LinuxAppModel(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  std::shared_ptr<ExtendedExecutionSession> createExtendedExecutionSession() override {
    return std::make_shared<LinuxSession>();
  }

  std::shared_ptr<Dispatcher> mainViewDispatcher() override {
    std::lock_guard lock(mutex_);
    if (!ui_) ui_ = std::make_shared<HostThreadDispatcher>(log_);
    return ui_;
  }

  void shutdown() override {
    std::shared_ptr<HostThreadDispatcher> ui;
    {
      std::lock_guard lock(mutex_);
      ui = ui_;
    }
    if (ui) ui->stop();
  }

 private:
  std::shared_ptr<Log> log_;
  std::mutex mutex_;
  std::shared_ptr<HostThreadDispatcher> ui_;
};

}  // namespace

void noteHostUiThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    hostUiThread = std::this_thread::get_id();
    hostUiThreadNoted.store(true, std::memory_order_release);
  });
}

std::shared_ptr<AppModel> makeLinuxAppModel(std::shared_ptr<Log> log) {
  if (!log) throw Error(ErrorKind::NullPointer, "makeLinuxAppModel: no log");
  return std::make_shared<LinuxAppModel>(std::move(log));
}

}  // namespace platform
