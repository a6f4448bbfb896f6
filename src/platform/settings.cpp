#include "platform/settings.h"

#include <sqlite3.h>

#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/errors.h"
#include "platform/log.h"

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

// The type column: the variant's index, so int32 and int64 stay apart even though SQLite stores
// both as INTEGER.
enum StoredType : int { kText = 0, kInt32 = 1, kInt64 = 2 };

// An SQLite failure before it becomes an Error; the code tells corruption from other faults.
struct SqliteFailure {
  int code;
  std::string message;
};

bool isCorruption(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

using RowCallback = int (*)(void*, int, char**, char**);

void exec(sqlite3* db, const char* sql, RowCallback onRow = nullptr, void* context = nullptr) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, onRow, context, &message);
  if (rc != SQLITE_OK) {
    SqliteFailure failure{sqlite3_extended_errcode(db), message ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    throw failure;
  }
}

// Binds without copying: the text outlives the step. An empty view may carry no pointer, which
// SQLite would read as NULL.
void bindText(sqlite3_stmt* stmt, int index, std::string_view text) {
  sqlite3_bind_text64(stmt, index, text.data() ? text.data() : "", text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Opens, configures and checks the database; throws SqliteFailure.
DbHandle openDatabase(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) throw SqliteFailure{rc, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
  sqlite3_extended_result_codes(raw, 1);
  // Other processes and connections may hold the write lock for a moment.
  sqlite3_busy_timeout(raw, 5000);
  exec(raw, "PRAGMA journal_mode=WAL");
  exec(raw, "PRAGMA synchronous=FULL");
  exec(raw, "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY NOT NULL, type INTEGER NOT NULL, value)");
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

DbHandle openOrRecover(const std::string& path, Log& log) {
  const auto cannotOpen = [&](const std::string& why) {
    return Error(ErrorKind::Failure, "settings: cannot open " + path + ": " + why);
  };
  std::error_code ec;
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) throw cannotOpen(ec.message());
  try {
    return openDatabase(path);
  } catch (const SqliteFailure& failure) {
    if (!isCorruption(failure.code)) throw cannotOpen(failure.message);
    const std::string aside = moveAside(path);
    log.write("settings: " + path + " is corrupt (" + failure.message + "); moved it to " + aside +
              " and started an empty store");
  }
  try {
    return openDatabase(path);
  } catch (const SqliteFailure& failure) {
    throw cannotOpen(failure.message);
  }
}

// One connection behind a mutex: SQLite serialises writers anyway, and the store is small.
class SqliteSettings : public SettingsStore {
 public:
  SqliteSettings(std::string path, Log& log) : path_(std::move(path)), db_(openOrRecover(path_, log)) {
    select_ = prepare("SELECT type, value FROM settings WHERE key = ?1");
    upsert_ = prepare("INSERT OR REPLACE INTO settings(key, type, value) VALUES(?1, ?2, ?3)");
    delete_ = prepare("DELETE FROM settings WHERE key = ?1");
  }

  std::optional<SettingValue> get(std::string_view key) override {
    std::lock_guard lock(mutex_);
    Use use(select_.get());
    bindText(use.stmt, 1, key);
    const int rc = sqlite3_step(use.stmt);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) throw failure("cannot read");
    const int type = sqlite3_column_int(use.stmt, 0);
    switch (type) {
      case kText: {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(use.stmt, 1));
        const int size = sqlite3_column_bytes(use.stmt, 1);
        return SettingValue(std::string(bytes ? bytes : "", static_cast<size_t>(size)));
      }
      case kInt32: {
        const sqlite3_int64 v = sqlite3_column_int64(use.stmt, 1);
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) break;
        return SettingValue(static_cast<int32_t>(v));
      }
      case kInt64:
        return SettingValue(static_cast<int64_t>(sqlite3_column_int64(use.stmt, 1)));
    }
    throw Error(ErrorKind::Failure, "settings " + path_ + ": malformed row for '" + std::string(key) + "'");
  }

  void set(std::string_view key, const SettingValue& value) override {
    std::lock_guard lock(mutex_);
    Use use(upsert_.get());
    bindText(use.stmt, 1, key);
    sqlite3_bind_int(use.stmt, 2, static_cast<int>(value.index()));
    if (auto* text = std::get_if<std::string>(&value)) {
      bindText(use.stmt, 3, *text);
    } else {
      const sqlite3_int64 number = value.index() == kInt32 ? std::get<int32_t>(value) : std::get<int64_t>(value);
      sqlite3_bind_int64(use.stmt, 3, number);
    }
    if (sqlite3_step(use.stmt) != SQLITE_DONE) throw failure("cannot write");
  }

  void remove(std::string_view key) override {
    std::lock_guard lock(mutex_);
    Use use(delete_.get());
    bindText(use.stmt, 1, key);
    if (sqlite3_step(use.stmt) != SQLITE_DONE) throw failure("cannot remove");
  }

 private:
  // Leaves a cached statement reset and unbound whichever way the call ends.
  struct Use {
    explicit Use(sqlite3_stmt* s) : stmt(s) {}
    ~Use() {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
    sqlite3_stmt* stmt;
  };

  StmtHandle prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
      throw failure("cannot prepare");
    return StmtHandle(stmt);
  }

  Error failure(const char* what) const {
    return Error(ErrorKind::Failure, "settings " + path_ + ": " + what + ": " + sqlite3_errmsg(db_.get()));
  }

  const std::string path_;
  std::mutex mutex_;
  DbHandle db_;
  StmtHandle select_, upsert_, delete_;
};

}  // namespace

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
  return std::make_shared<SqliteSettings>(databasePath, *log);
}

}  // namespace platform
