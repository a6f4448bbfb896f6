/*
 * Runs one behavioural contract against three kinds of SettingsStore, then tests what a SQLite
 * file adds: reopening, sharing between processes, moving damaged files aside, closing, and
 * opening on first use. The typed tests see a store only through SettingsStore, so one body serves
 * each factory; the others use a fixture that holds a temporary folder, a database path and a
 * memory log. Log lines are part of what is checked: a recovery must leave exactly one and
 * ordinary use none. Where the death of a process matters, a real child is started, either by
 * running the test binary again as settingsChildMain or by a plain fork.
 */
#include "platform/settings.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/log.h"
#include "platform/testing/memory_log.h"
#include "platform/testing/memory_settings.h"
#include "support/temp_dir.h"
#include "support/type_names.h"

namespace platform {

namespace fs = std::filesystem;
using test::TempDir;
using namespace std::string_literals;

// Child mode: prints the text under <readKey>, stores <writeValue> under <writeKey>, reports that
// set() returned, then waits to be killed.
int settingsChildMain(int argc, char** argv) {
  // The arguments are the database path, the key to read, the key to write and the value; the
  // program name and the mode flag are no longer among them. Exit code 2 means a wrong count, 3 a
  // failed write to the pipe.
  if (argc != 4) return 2;
  auto store = openSqliteSettings(argv[0], makeStderrLog());
  const std::string read = "read:" + store->getText(argv[1]).value_or("<absent>") + "\n";
  // Raw write() rather than stdio: buffered text would die with the process at SIGKILL, and the
  // parent would wait for a line that never comes.
  if (::write(STDOUT_FILENO, read.data(), read.size()) < 0) return 3;
  store->set(argv[2], std::string(argv[3]));
  // Eight bytes are the seven letters and the line break. The line goes out after set() returned,
  // so the parent cannot kill the child before the store has taken the value.
  if (::write(STDOUT_FILENO, "written\n", 8) < 0) return 3;
  // pause() returns after a signal handler has run, hence the loop. Leaving it would destroy the
  // store and close it in an orderly way, which is just what the parent's test must not have.
  for (;;) pause();
}

namespace {

// Folder and log go unused; the parameters are there because the fixture calls open() the same way
// on each store type.
struct MemoryStore {
  static constexpr const char* kName = "Memory";
  static std::shared_ptr<SettingsStore> open(const TempDir&, std::shared_ptr<Log>) { return makeMemorySettings(); }
};
struct SqliteStore {
  static constexpr const char* kName = "Sqlite";
  static std::shared_ptr<SettingsStore> open(const TempDir& dir, std::shared_ptr<Log> log) {
    return openSqliteSettings(dir.file("settings.sqlite"), std::move(log));
  }
};

// Uses the same file name as SqliteStore but opens nothing yet, so in the contract tests the
// database is opened by whichever operation a test happens to begin with.
struct SqliteOnFirstUseStore {
  static constexpr const char* kName = "SqliteOnFirstUse";
  static std::shared_ptr<SettingsStore> open(const TempDir& dir, std::shared_ptr<Log> log) {
    return openSqliteSettingsOnFirstUse(dir.file("settings.sqlite"), std::move(log));
  }
};

template <class Store>
class SettingsContract : public ::testing::Test {
 protected:
  // The order of these members matters: store_ is initialised from dir_ and log_, and as members
  // are destroyed in reverse, the fixture lets go of the store before the folder it lives in.
  TempDir dir_;
  std::shared_ptr<MemoryLog> log_ = std::make_shared<MemoryLog>();
  std::shared_ptr<SettingsStore> store_ = Store::open(dir_, log_);
};

using Stores = ::testing::Types<MemoryStore, SqliteStore, SqliteOnFirstUseStore>;
// Each TYPED_TEST of this suite runs once per type in Stores. The test bodies write this->store_
// because the fixture is a dependent base class, whose members are not found by plain name.
TYPED_TEST_SUITE(SettingsContract, Stores, test::NamedByKName);

TYPED_TEST(SettingsContract, EachTypeRoundTripsExactly) {
  // The types are spelled out on purpose: int64_t{5} would fit an int32 as well, and must still
  // come back as an int64.
  const std::pair<std::string, SettingValue> cases[] = {
      {"empty text", ""s},
      {"text", "h\xC3\xA9llo \xF0\x9F\x98\x80"s},
      {"int32 zero", int32_t{0}},
      {"int32 min", std::numeric_limits<int32_t>::min()},
      {"int32 max", std::numeric_limits<int32_t>::max()},
      {"small int64", int64_t{5}},
      {"int64 min", std::numeric_limits<int64_t>::min()},
      {"int64 max", std::numeric_limits<int64_t>::max()},
  };
  // All values are written before the first is read, so a write that disturbed another key would
  // show up.
  for (const auto& [key, value] : cases) this->store_->set(key, value);
  for (const auto& [key, value] : cases) {
    const auto read = this->store_->get(key);
    ASSERT_TRUE(read.has_value()) << key;
    // index() tells which alternative the variant holds. Checking it apart from the value makes a
    // lost type visible as such in the failure text.
    EXPECT_EQ(read->index(), value.index()) << key;
    EXPECT_EQ(*read, value) << key;
  }
  EXPECT_EQ(this->store_->getText("text"), "h\xC3\xA9llo \xF0\x9F\x98\x80");
  EXPECT_EQ(this->store_->getInt32("int32 min"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(this->store_->getInt64("small int64"), 5);
}

TYPED_TEST(SettingsContract, OverwriteReplacesValueAndType) {
  auto& store = *this->store_;
  store.set("k", "text"s);
  // The number stays 7 while its type changes from int32 to int64. Variants with different
  // alternatives are unequal, so a store that replaced the number but kept the old type would fail
  // here.
  store.set("k", int32_t{7});
  EXPECT_EQ(store.get("k"), SettingValue(int32_t{7}));
  store.set("k", int64_t{7});
  EXPECT_EQ(store.get("k"), SettingValue(int64_t{7}));
  store.set("k", "again"s);
  EXPECT_EQ(store.get("k"), SettingValue("again"s));
}

// Covers the six pairings of a stored type with a getter for another type. The value is 5
// throughout, which any of the three types could express, so the error can only come from the type
// and not from range or parsing.
TYPED_TEST(SettingsContract, ReadingAsAnotherTypeIsInvalidCast) {
  auto& store = *this->store_;
  store.set("text", "5"s);
  store.set("int32", int32_t{5});
  store.set("int64", int64_t{5});
  // Lambdas without captures convert to plain function pointers, which lets one table hold calls
  // to different getters. Their results are dropped, since only the raised error counts.
  const std::pair<const char*, void (*)(SettingsStore&, const char*)> cases[] = {
      {"text", [](SettingsStore& s, const char* k) { s.getInt32(k); }},
      {"text", [](SettingsStore& s, const char* k) { s.getInt64(k); }},
      {"int32", [](SettingsStore& s, const char* k) { s.getText(k); }},
      {"int32", [](SettingsStore& s, const char* k) { s.getInt64(k); }},
      {"int64", [](SettingsStore& s, const char* k) { s.getText(k); }},
      {"int64", [](SettingsStore& s, const char* k) { s.getInt32(k); }},
  };
  for (const auto& [key, read] : cases) {
    try {
      read(store, key);
      // Reached only when the getter returned; without this line a store that silently converted
      // the value would pass.
      ADD_FAILURE() << "no error reading " << key << " as another type";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidCast) << key;
    }
  }
  // An absent key has no type to disagree with, so the typed getters answer nullopt instead of
  // raising.
  EXPECT_EQ(store.getText("absent"), std::nullopt);
  EXPECT_EQ(store.getInt32("absent"), std::nullopt);
  EXPECT_EQ(store.getInt64("absent"), std::nullopt);
}

TYPED_TEST(SettingsContract, RemoveDeletesTheKeyAndIgnoresAbsentOnes) {
  auto& store = *this->store_;
  store.set("a", int32_t{1});
  store.set("b", int32_t{2});
  store.remove("a");
  // Removing a key that was never set must neither raise nor touch "b".
  store.remove("never there");
  EXPECT_EQ(store.get("a"), std::nullopt);
  EXPECT_EQ(store.get("b"), SettingValue(int32_t{2}));
}

TYPED_TEST(SettingsContract, KeysAndValuesAreStoredVerbatim) {
  // Texts with a zero byte need the s suffix: a plain literal turned into std::string ends at the
  // first zero, so "a\0b" would shrink to "a" and repeat the entry above it.
  const std::string texts[] = {
      "",
      "it's",
      "\"quoted\"",
      "'); DROP TABLE settings; --",
      "%_*?",
      "a",
      "a\0b"s,
      "line\nbreak",
      "\xE6\x97\xA5\xE6\x9C\xAC",
      "x\xED\xA0\xBDy",              // an unpaired surrogate as the host's text carries it
      "\xED\xBF\xBF\0\xED\xA0\x80"s,
      "\xFF\xFE not UTF-8 at all",
  };
  auto& store = *this->store_;
  // Every text serves as a key and, behind a prefix, as a value. Writing them all first means that
  // two keys the store confuses end up with one value, and the reading loop then reports the
  // other.
  for (const auto& text : texts) store.set(text, "value of " + text);
  for (const auto& text : texts) EXPECT_EQ(store.getText(text), "value of " + text) << text;
  // Deletion must match the whole key as well: taking away "a" leaves the three-byte key that
  // begins with it.
  store.remove("a");
  EXPECT_EQ(store.getText("a\0b"s), "value of a\0b"s);
}

TYPED_TEST(SettingsContract, ABatchIsMadeInOrderAndReadBackTogether) {
  auto& store = *this->store_;
  store.set("gone", "old"s);
  store.set("kept", int32_t{1});
  // Later changes win over earlier ones in the same batch, so "a" ends as int64 2 and not as text.
  // A nullopt removes its key, and doing so for the absent "never" is no error.
  store.apply({{"a", "first"s}, {"a", int64_t{2}}, {"gone", std::nullopt}, {"b", "\0"s}, {"never", std::nullopt}});
  // The answer has one entry per requested key, in the order asked: six entries for five different
  // keys, as "a" is asked for twice.
  const auto values = store.getMany({"a", "gone", "kept", "b", "never", "a"});
  ASSERT_EQ(values.size(), 6u);
  EXPECT_EQ(values[0], SettingValue(int64_t{2}));
  EXPECT_EQ(values[1], std::nullopt);
  EXPECT_EQ(values[2], SettingValue(int32_t{1}));
  EXPECT_EQ(values[3], SettingValue("\0"s));
  EXPECT_EQ(values[4], std::nullopt);
  EXPECT_EQ(values[5], values[0]);
  // An empty batch and an empty list of keys are valid input and do nothing.
  store.apply({});
  EXPECT_TRUE(store.getMany({}).empty());
}

// A reader of several keys sees each batch whole: never one key of a batch without the others.
TYPED_TEST(SettingsContract, AReaderNeverSeesHalfABatch) {
  auto& store = *this->store_;
  // One number goes out under three keys in three types, so a reader can work out y and z from x:
  // for n = 7 the batch is int32 7, text "7" and int64 7.
  const auto batch = [](int32_t n) {
    return std::vector<SettingChange>{{"x", n}, {"y", std::to_string(n)}, {"z", int64_t{n}}};
  };
  // The first batch is in place before any reading, so the reader below can dereference values[0]
  // without finding an empty optional.
  store.apply(batch(0));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int32_t n = 1; n <= 200; ++n) store.apply(batch(n));
    done = true;
  });
  int readings = 0;
  // The second condition forces one reading even if the writer has made its 200 batches before the
  // loop starts.
  while (!done || readings == 0) {
    const auto values = store.getMany({"x", "y", "z"});
    const int32_t n = std::get<int32_t>(*values[0]);
    ASSERT_EQ(values[1], SettingValue(std::to_string(n)));
    ASSERT_EQ(values[2], SettingValue(int64_t{n}));
    ++readings;
  }
  // After the join no write is pending, so x must hold the number of the last batch.
  writer.join();
  EXPECT_EQ(store.getInt32("x"), 200);
}

TYPED_TEST(SettingsContract, ConcurrentUseFromManyThreadsLosesNothing) {
  auto& store = *this->store_;
  // Eight threads write 40 keys of their own, 320 in total, and each of those keys has a single
  // writer. Its final value is therefore known: "t3.7" holds int64 3007, as 7 is odd, and "t3.8"
  // holds the text "8".
  constexpr int kThreads = 8, kWrites = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string key = "t" + std::to_string(t) + "." + std::to_string(i);
        if (i % 2) store.set(key, int64_t{t} * 1000 + i); else store.set(key, std::to_string(i));
        // Every thread also rewrites one shared key; a reader must always see a whole value.
        store.set("shared", int32_t{t});
        // Another thread may have rewritten the key since the line above, so the test can ask only
        // for some thread's number, 0 to 7, not for its own.
        auto shared = store.getInt32("shared");
        EXPECT_TRUE(shared && *shared >= 0 && *shared < kThreads);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kWrites; ++i) {
      const std::string key = "t" + std::to_string(t) + "." + std::to_string(i);
      // Both branches are wrapped in SettingValue because the conditional operator needs a common
      // type, and an int64 and a string have none.
      const SettingValue expected = i % 2 ? SettingValue(int64_t{t} * 1000 + i) : SettingValue(std::to_string(i));
      EXPECT_EQ(store.get(key), expected) << key;
    }
  }
}

// --- SQLite only --------------------------------------------------------------------------------

class SqliteSettingsTest : public ::testing::Test {
 protected:
  // Each call makes another store on the same file, so a test can hold two at once or read back
  // through a new one after closing.
  std::shared_ptr<SettingsStore> open() { return openSqliteSettings(path_, log_); }

  TempDir dir_;
  // Built from dir_, which must therefore stay declared before it.
  std::string path_ = dir_.file("settings.sqlite");
  std::shared_ptr<MemoryLog> log_ = std::make_shared<MemoryLog>();
};

TEST_F(SqliteSettingsTest, AReopenedStoreReadsWhatTheFirstWrote) {
  auto first = open();
  first->set("text", "kept"s);
  first->set("int32", int32_t{-3});
  // This value needs more than 32 bits, so it shows that an int64 is kept at full width in the
  // file.
  first->set("int64", int64_t{1} << 40);
  auto second = open();  // While the first is still open...
  EXPECT_EQ(second->getText("text"), "kept");
  first.reset();
  second.reset();
  auto third = open();  // ...and after both closed.
  EXPECT_EQ(third->getText("text"), "kept");
  EXPECT_EQ(third->getInt32("int32"), -3);
  EXPECT_EQ(third->getInt64("int64"), int64_t{1} << 40);
  EXPECT_TRUE(log_->lines().empty());
}

// Reads one line from `fd`, waiting at most 30 s for each byte.
std::string readLine(int fd) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // poll() gives 0 on timeout and a negative number on error. Either way the text so far comes
    // back with a mark, so a child that hangs fails the caller's comparison instead of blocking
    // the test run.
    if (poll(&p, 1, 30000) <= 0) return line + "<timeout>";
    char c;
    // One byte at a time, so that nothing beyond the line break is taken from the pipe: the next
    // call still finds the following line there.
    if (::read(fd, &c, 1) != 1) return line + "<eof>";
    if (c == '\n') return line;
    line.push_back(c);
  }
}

TEST_F(SqliteSettingsTest, AnotherProcessSharesTheStoreAndAWriteSurvivesSigkill) {
  auto store = open();
  store->set("from parent", "p'1"s);

  int out[2];
  // With O_CLOEXEC both pipe ends vanish from the child at exec. The copy that dup2 puts on its
  // standard output does not inherit the flag and stays open.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child replaces itself at once, as a SQLite connection must not be carried across fork()
  // and the parent has the store open. The new run of this binary opens the file for itself.
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    const char* args[] = {"platform_tests", "--settings-child", path_.c_str(), "from parent", "from child", "c\"2", nullptr};
    execv("/proc/self/exe", const_cast<char**>(args));
    // Reached only if execv failed. _exit ends the copied process without running the exit
    // handlers it inherited from the test program.
    _exit(127);
  }
  // As long as the parent held a write end, the pipe would not report end of file, and a child
  // that ended early would be noticed only after the 30 s timeout.
  close(out[1]);
  EXPECT_EQ(readLine(out[0]), "read:p'1");
  EXPECT_EQ(readLine(out[0]), "written");
  kill(child, SIGKILL);  // Right after set() returned: no clean close.
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(out[0]);
  // Confirms that the signal ended the child; one that returned early with an exit code of its own
  // would prove nothing about a kill.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // The store that was open all along must see the other process's write. Reopening then shows
  // that the value is in the files and not just in a living connection.
  EXPECT_EQ(store->getText("from child"), "c\"2");
  store.reset();
  EXPECT_EQ(open()->getText("from child"), "c\"2");
}

TEST_F(SqliteSettingsTest, ACorruptFileIsMovedAsideAndAFreshStoreStarts) {
  struct Case { const char* name; std::streamoff keep; };  // bytes of the real file left in front
  // The first case overwrites everything from byte 0. The second spares the 100 bytes of SQLite's
  // file header, so the file still presents itself as a database and the damage lies behind that.
  const Case cases[] = {{"garbage over the whole file", 0}, {"garbage behind the header", 100}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    {
      // The inner scope closes the store, so its content is in the database file before the size
      // is taken and the bytes are overwritten.
      auto store = open();
      for (int i = 0; i < 200; ++i) store->set("key" + std::to_string(i), std::string(50, 'x'));
    }
    const auto size = fs::file_size(path_);
    {
      // Opening for both reading and writing keeps the content; writing alone would truncate the
      // file and leave nothing to damage.
      std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(c.keep);
      for (auto i = c.keep; i < static_cast<std::streamoff>(size); ++i) file.put(static_cast<char>(i * 7 + 1));
    }
    // The log is shared by both rounds, so the test counts the lines added since this point.
    const size_t linesBefore = log_->lines().size();
    auto store = open();
    EXPECT_EQ(store->get("key1"), std::nullopt);
    store->set("after", int32_t{1});
    const auto lines = log_->lines();
    ASSERT_EQ(lines.size(), linesBefore + 1);
    EXPECT_NE(lines.back().find("corrupt"), std::string::npos) << lines.back();
    // The number grows with the rounds: the second damaged file must go to ".corrupt-2" because
    // ".corrupt-1" is taken.
    const std::string aside = path_ + ".corrupt-" + std::to_string(n);
    EXPECT_NE(lines.back().find(aside), std::string::npos) << lines.back();
    ASSERT_TRUE(fs::exists(aside));
    // An equal size shows that the damaged file was set aside whole, with its content still there
    // to be examined.
    EXPECT_EQ(fs::file_size(aside), size);
    store.reset();
    EXPECT_EQ(open()->getInt32("after"), 1);  // The fresh store is sound: no second line.
    EXPECT_EQ(log_->lines().size(), linesBefore + 1);
  }
  EXPECT_TRUE(fs::exists(path_ + ".corrupt-1"));  // The second recovery kept the first file.
}

// Fills a store, closes it, then writes garbage over every page from the third on: the header and
// the schema stay readable, so only reading the pages finds the damage.
void fillAndDamage(const std::function<std::shared_ptr<SettingsStore>()>& open, const std::string& path) {
  {
    auto store = open();
    std::vector<SettingChange> changes;
    // 400 values of 100 characters make at least 40,000 bytes, well beyond the two pages that are
    // spared below.
    for (int i = 0; i < 400; ++i) changes.push_back({"key" + std::to_string(i), std::string(100, 'x')});
    store->apply(changes);
  }
  const auto size = static_cast<std::streamoff>(fs::file_size(path));
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  // With pages of 4096 bytes the third one starts at byte 8192, so the first two keep their
  // content.
  file.seekp(2 * 4096);
  for (auto i = file.tellp(); i < size; i += 1) file.put(static_cast<char>(i * 13 + 5));
}

// The markers of open stores beside the database.
std::vector<std::string> markersBeside(const std::string& path) {
  // Names are collected in the order the directory gives them, which is unspecified; callers count
  // them or compare with an empty list.
  std::vector<std::string> found;
  const std::string prefix = fs::path(path).filename().string() + ".open-";
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().filename().string());
  return found;
}

// Opens the store in a child process that then ends as `end` says; returns once the child has
// opened it (and, for kStaysOpen, while the child still has it open, until `release` is closed).
enum class ChildEnd { kClosesTheStore, kExitsWithoutClosing, kIsKilled, kStaysOpen };
// A negative release means there is nothing to let go, which callers test before closing it.
struct Child {
  pid_t pid = -1;
  int release = -1;  // closed by the parent to let a kStaysOpen child go
};
Child runChild(const std::string& path, ChildEnd end) {
  // The child reports on ready that it has opened the store; on release no data is sent, as
  // closing its write end is itself the message.
  int ready[2], release[2];
  if (pipe(ready) != 0 || pipe(release) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    // The child must drop its copy of the write end, or its own read below would never see end of
    // file when the parent closes the other.
    close(release[1]);
    {
      // Opening reads no damaged page; the child touches nothing else.
      auto store = openSqliteSettings(path, makeStderrLog());
      if (::write(ready[1], "r", 1) != 1) _exit(3);
      // _exit skips the destructor of store, so the process ends in good order while the store
      // stays unclosed.
      if (end == ChildEnd::kExitsWithoutClosing) _exit(0);
      if (end == ChildEnd::kIsKilled || end == ChildEnd::kStaysOpen) {
        char c;
        // Blocks until the parent closes its end. A kStaysOpen child then leaves the scope and
        // closes the store; a kIsKilled child is ended by the signal while waiting here.
        while (::read(release[0], &c, 1) > 0) {
        }
      }
    }
    // Keeps the forked copy from returning into the test runner and going on with the parent's
    // tests.
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char c = 0;
  if (::read(ready[0], &c, 1) != 1) ADD_FAILURE() << "the child did not open the store";
  close(ready[0]);
  // The signal has to come before release is closed; otherwise the child could see end of file
  // first and close its store after all.
  if (end == ChildEnd::kIsKilled) kill(pid, SIGKILL);
  Child child{pid, release[1]};
  // For the other three ends the child is waited for, so it is gone when the caller opens the
  // store. Setting release to -1 keeps the caller from closing the descriptor a second time.
  if (end != ChildEnd::kStaysOpen) {
    close(child.release);
    waitpid(pid, nullptr, 0);
    child.release = -1;
  }
  return child;
}

// The full page check runs at open only when an earlier run left the store without closing it.
TEST_F(SqliteSettingsTest, TheWholeFileIsCheckedAtOpenOnlyAfterARunThatDidNotCloseIt) {
  struct Case {
    const char* name;
    ChildEnd end;
    bool checkedAtOpen;
  };
  const Case cases[] = {
      {"closed", ChildEnd::kClosesTheStore, false},
      {"ended without closing", ChildEnd::kExitsWithoutClosing, true},
      {"killed", ChildEnd::kIsKilled, true},
      {"still open in another process", ChildEnd::kStaysOpen, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Folder, path and log are new for each case, so the line counts and the ".corrupt-1" name
    // start afresh.
    TempDir dir;
    const std::string path = dir.file("settings.sqlite");
    auto log = std::make_shared<MemoryLog>();
    const auto open = [&] { return openSqliteSettings(path, log); };
    fillAndDamage(open, path);
    EXPECT_TRUE(markersBeside(path).empty()) << "a closed store leaves no marker";
    const Child child = runChild(path, c.end);
    // A dead child leaves its marker behind and a living one still has its own, so the marker
    // alone does not say which it is; open() has to tell them apart.
    EXPECT_EQ(markersBeside(path).size(), c.end == ChildEnd::kClosesTheStore ? 0u : 1u);

    auto store = open();
    EXPECT_EQ(log->lines().size(), c.checkedAtOpen ? 1u : 0u);
    EXPECT_EQ(fs::exists(path + ".corrupt-1"), c.checkedAtOpen);
    // The living child is let go before any damaged page is read, so the file is not moved aside
    // while another process has it open.
    if (child.release >= 0) {
      close(child.release);
      waitpid(child.pid, nullptr, 0);
    }
    // Either way the damage is found, at the latest when a damaged page is read.
    int found = 0;
    for (int i = 0; i < 400; ++i) found += store->get("key" + std::to_string(i)).has_value();
    // Zero and not merely fewer than 400: even the first get() must already be answered by the
    // fresh store.
    EXPECT_EQ(found, 0);
    ASSERT_EQ(log->lines().size(), 1u);
    EXPECT_NE(log->lines()[0].find("corrupt"), std::string::npos) << log->lines()[0];
    EXPECT_TRUE(fs::exists(path + ".corrupt-1"));
    store->set("after", int32_t{1});
    store.reset();
    EXPECT_EQ(markersBeside(path), std::vector<std::string>{}) << "the abandoned marker was removed, ours too";
    EXPECT_EQ(open()->getInt32("after"), 1);
    EXPECT_EQ(log->lines().size(), 1u);
  }
}

// Damage found while the store is in use: moved aside with one line, and the call that found it
// runs on the fresh store.
TEST_F(SqliteSettingsTest, CorruptionFoundOnUseIsRecoveredAsAtOpen) {
  fillAndDamage([&] { return open(); }, path_);
  auto store = open();
  EXPECT_TRUE(log_->lines().empty());
  // This call runs into the damage, and the whole batch has to arrive on the fresh store. Below,
  // "key8" stood in the damaged file, so its absence proves the change of files, while the two new
  // values prove that no change was lost.
  store->apply({{"key7", "new"s}, {"other", int32_t{2}}});
  ASSERT_EQ(log_->lines().size(), 1u);
  EXPECT_NE(log_->lines()[0].find(path_ + ".corrupt-1"), std::string::npos) << log_->lines()[0];
  EXPECT_EQ(store->getMany({"key7", "other", "key8"}),
            (std::vector<std::optional<SettingValue>>{SettingValue("new"s), SettingValue(int32_t{2}), std::nullopt}));
  EXPECT_EQ(log_->lines().size(), 1u);
}

// The library closes its store as it unloads, while objects it made may still hold it.
TEST_F(SqliteSettingsTest, CloseCheckpointsReleasesEveryFileAndLaterUseRaises) {
  auto store = open();
  auto holder = store;  // another owner, as an object a host never released
  store->set("kept", "across the close"s);
  // In WAL mode recent writes sit in this side file until a checkpoint. Seeing it and one marker
  // here gives meaning to their absence after close().
  ASSERT_TRUE(fs::exists(path_ + "-wal"));
  ASSERT_EQ(markersBeside(path_).size(), 1u);
  store->close();
  EXPECT_FALSE(fs::exists(path_ + "-wal")) << "the WAL went into the database";
  EXPECT_FALSE(fs::exists(path_ + "-shm"));
  EXPECT_TRUE(markersBeside(path_).empty());
  // Each operation goes through the second owner, as close() must act on the store itself and not
  // on one pointer to it. The key exists, so the error cannot come from a missing one.
  for (const auto& [name, use] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"get", [&] { holder->get("kept"); }},
           {"set", [&] { holder->set("kept", int32_t{1}); }},
           {"remove", [&] { holder->remove("kept"); }},
           {"apply", [&] { holder->apply({{"kept", std::nullopt}}); }},
           {"getMany", [&] { holder->getMany({"kept"}); }}}) {
    try {
      use();
      ADD_FAILURE() << name << " worked on a closed store";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Failure) << name;
    }
  }
  holder->close();  // twice changes nothing
  holder.reset();
  store.reset();
  // A clean close: the next open reads what was written and finds no sign of a crash to check for.
  EXPECT_EQ(open()->getText("kept"), "across the close");
  EXPECT_TRUE(log_->lines().empty());
}

// What each first operation leaves behind: the database, made by it, holds what a plain open
// then reads.
TEST_F(SqliteSettingsTest, TheStoreOpenedOnFirstUseMakesNoFileUntilItsFirstOperation) {
  const std::vector<std::pair<const char*, std::function<void(SettingsStore&)>>> firsts = {
      {"get", [](SettingsStore& s) { EXPECT_EQ(s.get("k"), std::nullopt); }},
      {"set", [](SettingsStore& s) { s.set("k", int32_t{7}); }},
      {"remove", [](SettingsStore& s) { s.remove("k"); }},
      {"apply", [](SettingsStore& s) { s.apply({{"k", SettingValue(int32_t{7})}}); }},
      {"getMany", [](SettingsStore& s) { EXPECT_EQ(s.getMany({"k"}).size(), 1u); }},
  };
  for (const auto& [name, first] : firsts) {
    SCOPED_TRACE(name);
    // Each round starts without the database and without its folder, so whatever exists after
    // first() was made by that one operation.
    fs::remove_all(dir_.file("db"));
    const std::string path = dir_.file("db/settings.sqlite");
    auto store = openSqliteSettingsOnFirstUse(path, log_);
    EXPECT_FALSE(fs::exists(dir_.file("db")));
    first(*store);
    EXPECT_TRUE(fs::exists(path));
    store->set("after", "first"s);
    store->close();
    // Read through the plain factory, to show that the file made on first use is an ordinary store
    // that any later run can open.
    EXPECT_EQ(openSqliteSettings(path, log_)->getText("after"), "first");
  }
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(SqliteSettingsTest, TheStoreOpenedOnFirstUseClosedBeforeAnyUseMakesNothingAndRaisesAfter) {
  auto store = openSqliteSettingsOnFirstUse(path_, log_);
  // Closing counts even though nothing was opened: later calls must raise and not open the
  // database after all, so neither a file nor a marker may appear.
  store->close();
  EXPECT_THROW(store->get("k"), Error);
  EXPECT_THROW(store->set("k", int32_t{1}), Error);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(markersBeside(path_).empty());
}

// A folder in the way makes the first operation fail, not the call that made the store; once it is
// gone the next operation opens the store.
TEST_F(SqliteSettingsTest, TheStoreOpenedOnFirstUseRaisesFromAFailedOpenAndTriesAgain) {
  // A plain file sits where the folder should be, so the parent of the database path can be
  // neither entered nor created.
  std::ofstream(dir_.file("plain file")) << "not a folder";
  const std::string path = dir_.file("plain file/settings.sqlite");
  auto store = openSqliteSettingsOnFirstUse(path, log_);
  try {
    store->set("k", int32_t{1});
    ADD_FAILURE() << "opened " << path;
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Failure);
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  fs::remove(dir_.file("plain file"));
  // A failed open must not be remembered: with the obstacle gone, the same store object creates
  // the folder and the database now.
  store->set("k", int32_t{2});
  EXPECT_EQ(store->getInt32("k"), 2);
}

TEST_F(SqliteSettingsTest, AMissingParentFolderIsCreated) {
  const std::string nested = dir_.file("a/b/settings.sqlite");
  // Two folder levels are missing here. The temporary store is released at the end of the
  // statement, so the next line reads through a new one.
  openSqliteSettings(nested, log_)->set("k", int32_t{1});
  EXPECT_EQ(openSqliteSettings(nested, log_)->getInt32("k"), 1);
}

TEST_F(SqliteSettingsTest, AnUnopenablePathRaisesFailureNamingIt) {
  std::ofstream(dir_.file("plain file")) << "not a folder";
  fs::create_directory(dir_.file("locked"));
  // Read and execute without write: the folder can be entered, but no database can be created in
  // it.
  fs::permissions(dir_.file("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  std::vector<std::string> paths = {
      dir_.file("plain file/settings.sqlite"),  // the folder is a file
      dir_.file("plain file/deeper/settings.sqlite"),
      dir_.path().string(),  // the database is a folder
  };
  if (geteuid() != 0) paths.push_back(dir_.file("locked/settings.sqlite"));  // root writes anywhere
  for (const auto& path : paths) {
    try {
      openSqliteSettings(path, log_);
      ADD_FAILURE() << "opened " << path;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Failure) << path;
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  // A path that cannot be opened is not taken for a damaged database, so nothing is logged.
  EXPECT_TRUE(log_->lines().empty());
  EXPECT_TRUE(fs::is_directory(dir_.path()));  // Nothing was moved aside.
}

}  // namespace
}  // namespace platform
