// The local folder for tests: the real Linux storage in a fresh temporary folder (removed with the
// double), with the log sinks kept in memory for tests to read and writes that can be made to fail.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/storage.h"
#include "platform/testing/memory_log.h"
#include "support/temp_dir.h"

namespace platform::test {

class TestStorage : public StorageWrapper {
 public:
  TestStorage();

  // The real path of a file or folder under the local folder ("DLC/a.bin").
  std::string pathOf(const std::string& relative) const { return localFolderPath() + "/" + relative; }

  // Every line written to the log `file` (as named to openLog) so far, as written.
  std::vector<std::string> logLines(const std::string& file) const;

  // From the `n`-th file write on (counting from 1 from now), every write raises as a full disk
  // would; 0 switches the fault off.
  void failWritesFrom(uint64_t n);

  // The file syncs, renames and folder syncs so far, in order: "sync DLC\a.bin.tmp",
  // "rename DLC\a.bin.tmp DLC\a.bin", "sync folder DLC\".
  std::vector<std::string> durabilityEvents() const;

  // From now on every file sync waits (bounded, 60 s) before it starts, until releaseSyncs().
  void holdSyncs();
  void releaseSyncs();
  // Waits (bounded) until `n` syncs wait at the hold; returns the threads they wait on.
  std::vector<std::thread::id> waitForHeldSyncs(size_t n);

  std::unique_ptr<WritableFile> openForWrite(std::string_view file) override;
  void renameReplacing(std::string_view from, std::string_view to) override;
  void syncFolder(std::string_view folder) override;
  std::shared_ptr<Log> openLog(std::string_view file) override;

 private:
  explicit TestStorage(std::shared_ptr<TempDir> dir);

  struct Faults {
    std::atomic<uint64_t> writes{0};
    std::atomic<uint64_t> failFrom{0};
    std::mutex mutex;
    std::vector<std::string> events;  // durabilityEvents()
    std::condition_variable holdChanged;  // with `mutex`
    bool holding = false;
    std::vector<std::thread::id> held;  // threads of the syncs waiting at the hold

    void record(std::string event) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    }
  };
  class FaultyFile;

  std::shared_ptr<TempDir> dir_;
  std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<MemoryLog>> logs_;
};

}  // namespace platform::test
