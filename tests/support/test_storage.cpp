/*
 * Gives tests the real Linux storage over a temporary folder while letting them watch and disturb
 * its durable writes. Files opened for writing come back wrapped, and the wrappers share one block
 * with the storage object: the write count, the failure threshold, the sync hold and the event
 * list. A write or sync passes through that block before it reaches the real file, while renames
 * and folder syncs run first and are recorded afterwards. Logs bypass the disk and live in a map
 * under a separate mutex.
 */
#include "support/test_storage.h"

#include "platform/errors.h"
#include "platform/testing/memory_log.h"

#include <algorithm>
#include <chrono>

namespace platform::test {

namespace {

std::shared_ptr<TempDir> newDir() { return std::make_shared<TempDir>(); }

}  // namespace

class TestStorage::FaultyFile : public WritableFile {
 public:
  FaultyFile(std::unique_ptr<WritableFile> file, std::string name, std::shared_ptr<Faults> faults)
      : file_(std::move(file)), name_(std::move(name)), faults_(std::move(faults)) {}

  void seek(uint64_t offset) override { file_->seek(offset); }
  uint64_t position() const override { return file_->position(); }
  void write(std::string_view bytes) override {
    // fetch_add returns the old count, so n is this write's own number across all files of the
    // storage. Failed writes use up a number too.
    const uint64_t n = faults_->writes.fetch_add(1) + 1;
    const uint64_t from = faults_->failFrom.load();
    if (from != 0 && n >= from) throw Error(ErrorKind::Failure, "write failed: No space left on device");
    file_->write(bytes);
  }
  void sync() override {
    {
      std::unique_lock lock(faults_->mutex);
      if (faults_->holding) {
        const auto me = std::this_thread::get_id();
        // Announces this thread before waiting, so that waitForHeldSyncs wakes. The wait gives up
        // the mutex, and after 60 s the sync goes ahead even without a release.
        faults_->held.push_back(me);
        faults_->holdChanged.notify_all();
        faults_->holdChanged.wait_for(lock, std::chrono::seconds(60), [&] { return !faults_->holding; });
        std::erase(faults_->held, me);
      }
    }
    // Runs after the lock is gone, because record takes the same mutex. A sync that throws leaves
    // no event.
    file_->sync();
    faults_->record("sync " + name_);
  }

 private:
  std::unique_ptr<WritableFile> file_;
  std::string name_;
  std::shared_ptr<Faults> faults_;
};

TestStorage::TestStorage() : TestStorage(newDir()) {}

// The base is initialised before dir_, so the path is read before the pointer is moved.
TestStorage::TestStorage(std::shared_ptr<TempDir> dir)
    : StorageWrapper(makeLinuxStorage(dir->path().string())), dir_(std::move(dir)) {}

std::vector<std::string> TestStorage::logLines(const std::string& file) const {
  std::lock_guard lock(mutex_);
  const auto found = logs_.find(file);
  return found == logs_.end() ? std::vector<std::string>{} : found->second->lines();
}

void TestStorage::failWritesFrom(uint64_t n) {
  // After 5 writes, n = 1 stores 6, the number the next write gets.
  faults_->failFrom.store(n == 0 ? 0 : faults_->writes.load() + n);
}

std::vector<std::string> TestStorage::durabilityEvents() const {
  std::lock_guard lock(faults_->mutex);
  return faults_->events;
}

void TestStorage::holdSyncs() {
  std::lock_guard lock(faults_->mutex);
  faults_->holding = true;
}

void TestStorage::releaseSyncs() {
  std::lock_guard lock(faults_->mutex);
  faults_->holding = false;
  faults_->holdChanged.notify_all();
}

std::vector<std::thread::id> TestStorage::waitForHeldSyncs(size_t n) {
  std::unique_lock lock(faults_->mutex);
  faults_->holdChanged.wait_for(lock, std::chrono::seconds(60), [&] { return faults_->held.size() >= n; });
  // After a time-out this can hold fewer than n threads.
  return faults_->held;
}

std::unique_ptr<WritableFile> TestStorage::openForWrite(std::string_view file) {
  return std::make_unique<FaultyFile>(StorageWrapper::openForWrite(file), std::string(file), faults_);
}

void TestStorage::renameReplacing(std::string_view from, std::string_view to) {
  StorageWrapper::renameReplacing(from, to);
  faults_->record("rename " + std::string(from) + " " + std::string(to));
}

void TestStorage::syncFolder(std::string_view folder) {
  StorageWrapper::syncFolder(folder);
  faults_->record("sync folder " + std::string(folder));
}

std::shared_ptr<Log> TestStorage::openLog(std::string_view file) {
  resolveLocalPath(localFolderPath(), file, true);  // the same refusals as the real one
  std::lock_guard lock(mutex_);
  // Opening the same name again returns the same log, with its earlier lines.
  auto& log = logs_[std::string(file)];
  if (!log) log = std::make_shared<MemoryLog>();
  return log;
}

}  // namespace platform::test
