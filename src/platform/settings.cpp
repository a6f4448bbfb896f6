#include "platform/settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/errors.h"
#include "platform/log.h"
#include "platform/runtime_library.h"

namespace platform {

namespace {

const char* typeName(const SettingValue& value) {
  static constexpr const char* kNames[] = {"text", "int32", "int64"};
  return kNames[value.index()];
}

template <class T>
std::optional<T> typedRead(SettingsStore& store, std::string_view key, const char* wanted) {
  auto value = store.get(key);
  if (!value) return std::nullopt;
  if (auto* held = std::get_if<T>(&*value)) return std::move(*held);
  throw Error(ErrorKind::InvalidCast,
              "setting '" + std::string(key) + "' holds " + typeName(*value) + ", not " + wanted);
}

// --- SQLite -------------------------------------------------------------------------------------

// SQLite is loaded when the store first opens, not with the library: binding its symbols at load
// time costs every process that loads the library about 0.6 ms, one that never reads a setting
// (a game that only downloads, say) included.
constexpr const char* kSqliteLibrary = "libsqlite3.so.0";

struct SqliteFunctions {
  decltype(&::sqlite3_bind_int) bind_int = nullptr;
  decltype(&::sqlite3_bind_int64) bind_int64 = nullptr;
  decltype(&::sqlite3_bind_text64) bind_text64 = nullptr;
  decltype(&::sqlite3_busy_timeout) busy_timeout = nullptr;
  decltype(&::sqlite3_clear_bindings) clear_bindings = nullptr;
  decltype(&::sqlite3_close_v2) close_v2 = nullptr;
  decltype(&::sqlite3_column_blob) column_blob = nullptr;
  decltype(&::sqlite3_column_bytes) column_bytes = nullptr;
  decltype(&::sqlite3_column_int) column_int = nullptr;
  decltype(&::sqlite3_column_int64) column_int64 = nullptr;
  decltype(&::sqlite3_errmsg) errmsg = nullptr;
  decltype(&::sqlite3_errstr) errstr = nullptr;
  decltype(&::sqlite3_exec) exec = nullptr;
  decltype(&::sqlite3_extended_errcode) extended_errcode = nullptr;
  decltype(&::sqlite3_extended_result_codes) extended_result_codes = nullptr;
  decltype(&::sqlite3_finalize) finalize = nullptr;
  decltype(&::sqlite3_free) free = nullptr;
  decltype(&::sqlite3_open_v2) open_v2 = nullptr;
  decltype(&::sqlite3_prepare_v3) prepare_v3 = nullptr;
  decltype(&::sqlite3_reset) reset = nullptr;
  decltype(&::sqlite3_step) step = nullptr;
};

// An SQLite failure before it becomes an Error; the code tells corruption from other faults.
struct SqliteFailure {
  int code;
  std::string message;
};

struct LoadedSqlite {
  SqliteFunctions functions;
  std::string why;  // empty once loaded
};

LoadedSqlite loadSqlite() {
  LoadedSqlite loaded;
  RuntimeLibrary library(kSqliteLibrary);
  auto& f = loaded.functions;
  library.find(f.bind_int, "sqlite3_bind_int");
  library.find(f.bind_int64, "sqlite3_bind_int64");
  library.find(f.bind_text64, "sqlite3_bind_text64");
  library.find(f.busy_timeout, "sqlite3_busy_timeout");
  library.find(f.clear_bindings, "sqlite3_clear_bindings");
  library.find(f.close_v2, "sqlite3_close_v2");
  library.find(f.column_blob, "sqlite3_column_blob");
  library.find(f.column_bytes, "sqlite3_column_bytes");
  library.find(f.column_int, "sqlite3_column_int");
  library.find(f.column_int64, "sqlite3_column_int64");
  library.find(f.errmsg, "sqlite3_errmsg");
  library.find(f.errstr, "sqlite3_errstr");
  library.find(f.exec, "sqlite3_exec");
  library.find(f.extended_errcode, "sqlite3_extended_errcode");
  library.find(f.extended_result_codes, "sqlite3_extended_result_codes");
  library.find(f.finalize, "sqlite3_finalize");
  library.find(f.free, "sqlite3_free");
  library.find(f.open_v2, "sqlite3_open_v2");
  library.find(f.prepare_v3, "sqlite3_prepare_v3");
  library.find(f.reset, "sqlite3_reset");
  library.find(f.step, "sqlite3_step");
  loaded.why = library.why("the settings store");
  return loaded;
}

// The loaded functions; throws SqliteFailure when the library could not be loaded.
const SqliteFunctions& sqlite() {
  static const LoadedSqlite loaded = loadSqlite();
  if (!loaded.why.empty()) throw SqliteFailure{SQLITE_ERROR, loaded.why};
  return loaded.functions;
}

// The type column: the variant's index, so int32 and int64 stay apart even though SQLite stores
// both as INTEGER.
enum StoredType : int { kText = 0, kInt32 = 1, kInt64 = 2 };

bool isCorruption(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

using RowCallback = int (*)(void*, int, char**, char**);

void exec(sqlite3* db, const char* sql, RowCallback onRow = nullptr, void* context = nullptr) {
  char* message = nullptr;
  const int rc = sqlite().exec(db, sql, onRow, context, &message);
  if (rc != SQLITE_OK) {
    SqliteFailure failure{sqlite().extended_errcode(db), message ? message : sqlite().errstr(rc)};
    sqlite().free(message);
    throw failure;
  }
}

// Binds without copying: the text outlives the step. An empty view may carry no pointer, which
// SQLite would read as NULL.
void bindText(sqlite3_stmt* stmt, int index, std::string_view text) {
  sqlite().bind_text64(stmt, index, text.data() ? text.data() : "", text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite().close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite().finalize(stmt); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Whether the store's earlier users all closed it. Each open store holds a marker file
// <db>.open-<pid>-<n> under an exclusive flock for as long as it lives and removes it when it
// closes; the kernel drops the lock of a process that dies. So a marker that can be locked was
// left by a run that ended without closing the store, and only then is the whole file checked.
class RunMarker {
 public:
  explicit RunMarker(const std::string& databasePath) {
    namespace fs = std::filesystem;
    const fs::path db(databasePath);
    const std::string folder = db.has_parent_path() ? db.parent_path().string() : ".";
    const std::string prefix = db.filename().string() + ".open-";
    std::error_code ec;
    fs::create_directories(folder, ec);  // a failure shows when the database is opened
    unclean_ = removeAbandoned(folder, prefix);
    place(folder + "/" + prefix + std::to_string(::getpid()) + "-" + std::to_string(next_.fetch_add(1)));
  }
  RunMarker(const RunMarker&) = delete;
  RunMarker& operator=(const RunMarker&) = delete;
  ~RunMarker() { remove(); }

  // Removes the marker: the store is closed.
  void remove() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
  }

  // True when an earlier run left its marker, or when this one could not place its own (so the
  // next open cannot tell either).
  bool earlierRunEndedUncleanly() const { return unclean_ || fd_ < 0; }

 private:
  // Removes the markers nobody holds; true when there was one.
  static bool removeAbandoned(const std::string& folder, const std::string& prefix) {
    bool found = false;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      if (!name.starts_with(prefix)) continue;
      const std::string path = folder + "/" + std::string(name);
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // A ".new" marker was never in use: its run died while placing it.
        if (!name.ends_with(".new")) found = true;
        ::unlink(path.c_str());
      }
      ::close(fd);
    }
    ::closedir(dir);
    return found;
  }

  // Locks the marker before it takes its name, so no other open ever sees it unlocked.
  void place(const std::string& path) {
    const std::string fresh = path + ".new";
    const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
      ::unlink(fresh.c_str());
      ::close(fd);
      return;
    }
    fd_ = fd;
    path_ = path;
  }

  static inline std::atomic<uint64_t> next_{0};
  std::string path_;
  int fd_ = -1;
  bool unclean_ = false;
};

// Opens and configures the database, reading every page when `checkPages`; throws SqliteFailure.
DbHandle openDatabase(const std::string& path, bool checkPages) {
  sqlite3* raw = nullptr;
  const int rc = sqlite().open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) throw SqliteFailure{rc, raw ? sqlite().errmsg(raw) : sqlite().errstr(rc)};
  sqlite().extended_result_codes(raw, 1);
  // Other processes and connections may hold the write lock for a moment.
  sqlite().busy_timeout(raw, 5000);
  exec(raw, "PRAGMA journal_mode=WAL");
  exec(raw, "PRAGMA synchronous=FULL");
  exec(raw, "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY NOT NULL, type INTEGER NOT NULL, value)");
  if (!checkPages) return db;
  // Garbage behind an intact header only shows when the pages are read.
  std::string verdict;
  exec(raw, "PRAGMA quick_check",
       [](void* out, int, char** values, char**) {
         auto& text = *static_cast<std::string*>(out);
         if (text.empty() && values[0]) text = values[0];
         return 0;
       },
       &verdict);
  if (verdict != "ok") throw SqliteFailure{SQLITE_CORRUPT, verdict};
  return db;
}

// Renames the database (and its WAL and shared-memory files) to the first free
// <path>.corrupt-<n>; returns the new name of the database.
std::string moveAside(const std::string& path) {
  namespace fs = std::filesystem;
  static constexpr const char* kCompanions[] = {"", "-wal", "-shm"};
  for (int n = 1;; ++n) {
    const std::string aside = path + ".corrupt-" + std::to_string(n);
    bool taken = false;
    std::error_code ec;
    for (const char* suffix : kCompanions) taken = taken || fs::exists(aside + suffix, ec);
    if (taken) continue;
    for (const char* suffix : kCompanions) {
      if (!fs::exists(path + suffix, ec)) continue;
      fs::rename(path + suffix, aside + suffix, ec);
      if (ec) throw Error(ErrorKind::Failure, "settings: cannot move corrupt " + path + suffix + " aside: " + ec.message());
    }
    return aside;
  }
}

void reportMovedAside(Log& log, const std::string& path, const std::string& why, const std::string& aside) {
  log.write("settings: " + path + " is corrupt (" + why + "); moved it to " + aside + " and started an empty store");
}

Error cannotOpen(const std::string& path, const std::string& why) {
  return Error(ErrorKind::Failure, "settings: cannot open " + path + ": " + why);
}

DbHandle openOrRecover(const std::string& path, bool checkPages, Log& log) {
  std::error_code ec;
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) throw cannotOpen(path, ec.message());
  try {
    return openDatabase(path, checkPages);
  } catch (const SqliteFailure& failure) {
    if (!isCorruption(failure.code)) throw cannotOpen(path, failure.message);
    reportMovedAside(log, path, failure.message, moveAside(path));
  }
  try {
    return openDatabase(path, false);
  } catch (const SqliteFailure& failure) {
    throw cannotOpen(path, failure.message);
  }
}

// One connection behind a mutex: SQLite serialises writers anyway, and the store is small.
class SqliteSettings : public SettingsStore {
 public:
  SqliteSettings(std::string path, std::shared_ptr<Log> log)
      : path_(std::move(path)),
        log_(std::move(log)),
        marker_(path_),
        db_(openOrRecover(path_, marker_.earlierRunEndedUncleanly(), *log_)) {
    prepareAll();
  }

  std::optional<SettingValue> get(std::string_view key) override {
    return run("cannot read", [&] { return read(key); });
  }

  void set(std::string_view key, const SettingValue& value) override {
    run("cannot write", [&] { write(key, value); });
  }

  void remove(std::string_view key) override {
    run("cannot remove", [&] { erase(key); });
  }

  void apply(const std::vector<SettingChange>& changes) override {
    run("cannot write", [&] {
      Transaction transaction(db_.get(), "BEGIN IMMEDIATE");
      for (const auto& change : changes) {
        if (change.value) {
          write(change.key, *change.value);
        } else {
          erase(change.key);
        }
      }
      transaction.commit();
    });
  }

  void close() override {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    select_.reset();
    upsert_.reset();
    delete_.reset();
    // Closing the last connection checkpoints the WAL into the database and removes the -wal and
    // -shm files; the checkpoint is asked for first so that it also happens while another
    // process still has the database open.
    if (db_) sqlite().exec(db_.get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    db_.reset();
    marker_.remove();
  }

  std::vector<std::optional<SettingValue>> getMany(const std::vector<std::string>& keys) override {
    return run("cannot read", [&] {
      // One read transaction: one snapshot of the database for all the keys.
      Transaction transaction(db_.get(), "BEGIN");
      std::vector<std::optional<SettingValue>> values;
      values.reserve(keys.size());
      for (const auto& key : keys) values.push_back(read(key));
      transaction.commit();
      return values;
    });
  }

 private:
  // Leaves a cached statement reset and unbound whichever way the call ends.
  struct Use {
    explicit Use(sqlite3_stmt* s) : stmt(s) {}
    ~Use() {
      sqlite().reset(stmt);
      sqlite().clear_bindings(stmt);
    }
    sqlite3_stmt* stmt;
  };

  // Rolls back unless committed.
  class Transaction {
   public:
    Transaction(sqlite3* db, const char* begin) : db_(db) { exec(db_, begin); }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
      if (open_) sqlite().exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
      exec(db_, "COMMIT");
      open_ = false;
    }

   private:
    sqlite3* db_;
    bool open_ = true;
  };

  // Runs `op` under the lock. Corruption found on the way moves the file aside, as at open, and
  // `op` runs once more on the fresh store; any other SQLite failure raises Error(Failure).
  template <class Op>
  auto run(const char* what, Op op) -> decltype(op()) {
    std::lock_guard lock(mutex_);
    if (closed_) throw Error(ErrorKind::Failure, "settings " + path_ + ": " + what + ": the store is closed");
    try {
      return op();
    } catch (const SqliteFailure& failure) {
      if (!isCorruption(failure.code)) throw Error(ErrorKind::Failure, "settings " + path_ + ": " + what + ": " + failure.message);
      recover(failure.message);
    }
    try {
      return op();
    } catch (const SqliteFailure& failure) {
      throw Error(ErrorKind::Failure, "settings " + path_ + ": " + what + ": " + failure.message);
    }
  }

  void recover(const std::string& why) {
    select_.reset();
    upsert_.reset();
    delete_.reset();
    db_.reset();
    const std::string aside = moveAside(path_);
    reportMovedAside(*log_, path_, why, aside);
    try {
      db_ = openDatabase(path_, false);
    } catch (const SqliteFailure& failure) {
      throw cannotOpen(path_, failure.message);
    }
    prepareAll();
  }

  std::optional<SettingValue> read(std::string_view key) {
    Use use(select_.get());
    bindText(use.stmt, 1, key);
    const int rc = sqlite().step(use.stmt);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) throw lastFailure();
    const int type = sqlite().column_int(use.stmt, 0);
    switch (type) {
      case kText: {
        const auto* bytes = static_cast<const char*>(sqlite().column_blob(use.stmt, 1));
        const int size = sqlite().column_bytes(use.stmt, 1);
        return SettingValue(std::string(bytes ? bytes : "", static_cast<size_t>(size)));
      }
      case kInt32: {
        const sqlite3_int64 v = sqlite().column_int64(use.stmt, 1);
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) break;
        return SettingValue(static_cast<int32_t>(v));
      }
      case kInt64:
        return SettingValue(static_cast<int64_t>(sqlite().column_int64(use.stmt, 1)));
    }
    throw Error(ErrorKind::Failure, "settings " + path_ + ": malformed row for '" + std::string(key) + "'");
  }

  void write(std::string_view key, const SettingValue& value) {
    Use use(upsert_.get());
    bindText(use.stmt, 1, key);
    sqlite().bind_int(use.stmt, 2, static_cast<int>(value.index()));
    if (auto* text = std::get_if<std::string>(&value)) {
      bindText(use.stmt, 3, *text);
    } else {
      const sqlite3_int64 number = value.index() == kInt32 ? std::get<int32_t>(value) : std::get<int64_t>(value);
      sqlite().bind_int64(use.stmt, 3, number);
    }
    if (sqlite().step(use.stmt) != SQLITE_DONE) throw lastFailure();
  }

  void erase(std::string_view key) {
    Use use(delete_.get());
    bindText(use.stmt, 1, key);
    if (sqlite().step(use.stmt) != SQLITE_DONE) throw lastFailure();
  }

  void prepareAll() {
    try {
      select_ = prepare("SELECT type, value FROM settings WHERE key = ?1");
      upsert_ = prepare("INSERT OR REPLACE INTO settings(key, type, value) VALUES(?1, ?2, ?3)");
      delete_ = prepare("DELETE FROM settings WHERE key = ?1");
    } catch (const SqliteFailure& failure) {
      throw Error(ErrorKind::Failure, "settings " + path_ + ": cannot prepare: " + failure.message);
    }
  }

  StmtHandle prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite().prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) throw lastFailure();
    return StmtHandle(stmt);
  }

  SqliteFailure lastFailure() const { return SqliteFailure{sqlite().extended_errcode(db_.get()), sqlite().errmsg(db_.get())}; }

  const std::string path_;
  const std::shared_ptr<Log> log_;
  std::mutex mutex_;
  RunMarker marker_;  // first in, last out: removed only once the database is closed
  DbHandle db_;
  StmtHandle select_, upsert_, delete_;
  bool closed_ = false;  // guarded by mutex_
};

// Forwards to the SQLite store, which the first operation opens.
class SettingsOnFirstUse : public SettingsStore {
 public:
  SettingsOnFirstUse(std::string path, std::shared_ptr<Log> log) : path_(std::move(path)), log_(std::move(log)) {}

  std::optional<SettingValue> get(std::string_view key) override { return store()->get(key); }
  void set(std::string_view key, const SettingValue& value) override { store()->set(key, value); }
  void remove(std::string_view key) override { store()->remove(key); }
  void apply(const std::vector<SettingChange>& changes) override { store()->apply(changes); }
  std::vector<std::optional<SettingValue>> getMany(const std::vector<std::string>& keys) override {
    return store()->getMany(keys);
  }

  void close() override {
    std::shared_ptr<SettingsStore> opened;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      opened = store_;
    }
    if (opened) opened->close();
  }

 private:
  std::shared_ptr<SettingsStore> store() {
    std::lock_guard lock(mutex_);
    if (closed_) throw Error(ErrorKind::Failure, "settings " + path_ + ": the store is closed");
    if (!store_) store_ = std::make_shared<SqliteSettings>(path_, log_);
    return store_;
  }

  const std::string path_;
  const std::shared_ptr<Log> log_;
  std::mutex mutex_;
  std::shared_ptr<SettingsStore> store_;  // guarded by mutex_
  bool closed_ = false;                   // guarded by mutex_
};

}  // namespace

void SettingsStore::apply(const std::vector<SettingChange>& changes) {
  for (const auto& change : changes) {
    if (change.value) {
      set(change.key, *change.value);
    } else {
      remove(change.key);
    }
  }
}

std::vector<std::optional<SettingValue>> SettingsStore::getMany(const std::vector<std::string>& keys) {
  std::vector<std::optional<SettingValue>> values;
  values.reserve(keys.size());
  for (const auto& key : keys) values.push_back(get(key));
  return values;
}

std::optional<std::string> SettingsStore::getText(std::string_view key) {
  return typedRead<std::string>(*this, key, "text");
}
std::optional<int32_t> SettingsStore::getInt32(std::string_view key) {
  return typedRead<int32_t>(*this, key, "int32");
}
std::optional<int64_t> SettingsStore::getInt64(std::string_view key) {
  return typedRead<int64_t>(*this, key, "int64");
}

std::shared_ptr<SettingsStore> openSqliteSettings(const std::string& databasePath, std::shared_ptr<Log> log) {
  if (!log) throw Error(ErrorKind::NullPointer, "openSqliteSettings: no log");
  return std::make_shared<SqliteSettings>(databasePath, std::move(log));
}

std::shared_ptr<SettingsStore> openSqliteSettingsOnFirstUse(std::string databasePath, std::shared_ptr<Log> log) {
  if (!log) throw Error(ErrorKind::NullPointer, "openSqliteSettingsOnFirstUse: no log");
  return std::make_shared<SettingsOnFirstUse>(std::move(databasePath), std::move(log));
}

}  // namespace platform
