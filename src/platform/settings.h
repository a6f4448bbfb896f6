// The application's local settings: a map from text keys to text, 32-bit or 64-bit integer values
// that survives the process. Every component keeps its persistent state here under its own keys.
//
// Thread rules: every operation may be called from any thread at the same time; each write is
// durable when it returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

class Log;

// A stored value. Text is UTF-8 (WTF-8, see text.h), kept byte for byte, NUL included.
using SettingValue = std::variant<std::string, int32_t, int64_t>;

// One change of a batch: `value` stored under `key`, or `key` removed when `value` is nullopt.
struct SettingChange {
  std::string key;
  std::optional<SettingValue> value;
};

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  // The value under `key`, or nullopt when the key is absent.
  virtual std::optional<SettingValue> get(std::string_view key) = 0;

  // Stores `value` under `key`, replacing whatever the key held, of any type.
  virtual void set(std::string_view key, const SettingValue& value) = 0;

  // Removes `key`; removing an absent key changes nothing.
  virtual void remove(std::string_view key) = 0;

  // Makes `changes`, in order, as one transaction: every reader (in this process or another, or
  // after a crash) sees all of them or none. A failure raises and leaves none of them made.
  // This base version makes them one by one; the stores below override it. A wrapper around a
  // store should forward it.
  virtual void apply(const std::vector<SettingChange>& changes);

  // The values under `keys`, in order, as one consistent reading: no change made meanwhile by
  // anyone shows in some of them and not in others. This base version reads them one by one; the
  // stores below override it.
  virtual std::vector<std::optional<SettingValue>> getMany(const std::vector<std::string>& keys);

  // Closes the store for good, even while others still hold it: every later operation raises
  // Error(Failure). The library calls it as it unloads, so no descriptor outlives its image. This
  // base version does nothing; the SQLite store overrides it.
  virtual void close() {}

  // Typed reads: nullopt when the key is absent; Error(InvalidCast) when it holds another type.
  std::optional<std::string> getText(std::string_view key);
  std::optional<int32_t> getInt32(std::string_view key);
  std::optional<int64_t> getInt64(std::string_view key);
};

// The SQLite store in `databasePath`, whose parent folder is created when missing. Each write is one
// transaction, synced before it returns; several threads and processes may use the file at once.
// A corrupt database file is renamed to <databasePath>.corrupt-<n> (never deleted), a fresh one is
// started and one line says so in `log`; the operation that found it then runs on the fresh store.
// Corruption shows at open when the file's header or schema is damaged, and otherwise when a page
// is read. The whole file is read through at open only when an earlier run did not close the
// store (it was killed, or ended without destructors): each open store holds a locked marker
// <databasePath>.open-<pid>-<n> and removes it when it closes. A store that cannot be opened at
// all (the folder is a file, not writable, ...) raises Error(Failure) naming the path.
std::shared_ptr<SettingsStore> openSqliteSettings(const std::string& databasePath, std::shared_ptr<Log> log);

// The same store, opened by its first operation rather than here: creating the database costs a
// few disk syncs, which a process that never reads or writes a setting (one that only downloads,
// say) does not wait for. A failed open raises from the operation that made it, as
// openSqliteSettings would, and the next operation tries again. close() before any operation opens
// nothing, and every later operation raises Error(Failure).
std::shared_ptr<SettingsStore> openSqliteSettingsOnFirstUse(std::string databasePath, std::shared_ptr<Log> log);

}  // namespace platform
