/*
 * Runs the Linux storage against a real folder tree and checks the outcome on disk. The fixture
 * gives a test its own temporary folder with the storage root one level below it. Tests act
 * through the storage with backslash or slash names, then look at the result with std::filesystem
 * and a separate readFile helper, so reading and writing faults can't cancel out. Refused names
 * and symbolic links must raise InvalidArgument, and the refusal tests also check that the disk
 * was left alone.
 */
#include "platform/storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

// Reads without the storage, in binary mode so the bytes arrive unchanged. A file that can't be
// opened gives an empty string, so comparing with non-empty text also catches a missing file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StorageTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // The root sits one level inside the temporary folder, which leaves room beside it for targets
  // such as "outside" that a name or link might wrongly reach. The members depend on each other in
  // this order: dir_, then root_, then storage_.
  std::string root_ = (dir_.path() / "local").string();
  std::shared_ptr<Storage> storage_ = makeLinuxStorage(root_);
};

TEST_F(StorageTest, BackslashPathsMapToRealFoldersUnderTheLocalFolder) {
  // One call makes both levels, and the trailing backslash is accepted for a folder.
  storage_->createFolder("DLC\\sub\\");
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/DLC/sub"));
  storage_->createFolder("DLC\\sub");  // opening an existing folder is fine
  {
    // The inner scope destroys the file object before the contents are read back from disk.
    auto file = storage_->openForWrite("DLC\\sub\\a.bin");
    file->write("hello");
  }
  EXPECT_EQ(readFile(root_ + "/DLC/sub/a.bin"), "hello");
  EXPECT_TRUE(storage_->fileExists("DLC\\sub\\a.bin"));
  EXPECT_TRUE(storage_->fileExists("DLC/sub/a.bin"));
  EXPECT_EQ(storage_->fileLength("DLC\\sub\\a.bin"), 5u);
  EXPECT_EQ(storage_->localFolderPath(), root_);
}

TEST_F(StorageTest, OpeningForWriteNeverTruncatesAndWritesAtThePosition) {
  storage_->createFolder("DLC\\");
  // The temporary file object dies at the end of this statement, so the ten bytes are written and
  // the file is released before it is opened again.
  storage_->openForWrite("DLC\\f")->write("0123456789");
  auto file = storage_->openForWrite("DLC\\f");
  EXPECT_EQ(file->position(), 0u);
  // From position 4 the two bytes replace "4" and "5" and leave the position at 6. The tail "6789"
  // has to survive, which it would not if opening had emptied the file.
  file->seek(4);
  file->write("ab");
  EXPECT_EQ(file->position(), 6u);
  file.reset();
  EXPECT_EQ(readFile(root_ + "/DLC/f"), "0123ab6789");
}

TEST_F(StorageTest, MissingFilesAreFalseAndTheirLengthAnError) {
  // DLC itself doesn't exist yet, so a missing parent folder also counts as "no such file" and not
  // as an error.
  EXPECT_FALSE(storage_->fileExists("DLC\\none.tmp"));
  storage_->createFolder("DLC");
  EXPECT_FALSE(storage_->fileExists("DLC")) << "a folder is not a file";
  try {
    storage_->fileLength("DLC\\none.tmp");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Failure);
    // The message must quote the name as the caller spelled it, with its backslash, not the
    // resolved path.
    EXPECT_NE(std::string(e.what()).find("DLC\\none.tmp"), std::string::npos) << e.what();
  }
  EXPECT_THROW(storage_->openForWrite("Missing\\a.bin"), Error) << "the folder must exist";
}

TEST_F(StorageTest, ReadsAWholeFileAndRefusesMissingOnesAndFolders) {
  storage_->createFolder("DLC");
  std::string bytes(200000, '\0');
  // The cast keeps the low eight bits: i = 37 gives 259, stored as 3. As 7 is odd, the pattern
  // runs through all 256 byte values, zero included, before it repeats, so text handling or a
  // misplaced chunk boundary would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  storage_->openForWrite("DLC\\big.bin")->write(bytes);
  // Writing nothing still leaves a file behind, and reading it gives an empty string where a
  // missing file throws.
  storage_->openForWrite("DLC\\empty")->write("");
  EXPECT_EQ(storage_->readFile("DLC/big.bin"), bytes) << "past one read buffer";
  EXPECT_EQ(storage_->readFile("DLC\\empty"), "");
  EXPECT_THROW(storage_->readFile("DLC\\none"), Error);
  // This name would lead back to a file that exists, yet it is refused because it contains "..".
  EXPECT_THROW(storage_->readFile("DLC\\..\\DLC\\big.bin"), Error);
  storage_->createFolder("DLC\\sub");
  EXPECT_THROW(storage_->readFile("DLC\\sub"), Error);
}

TEST_F(StorageTest, FreeSpaceIsThatOfTheLocalFoldersVolume) {
  // Nothing has been created under the root at this point, so this first query has to cope with
  // the missing folder itself.
  EXPECT_GT(storage_->freeSpace(), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(root_)) << "created on first need";
  const auto expected = std::filesystem::space(root_).available;
  // Other processes write meanwhile; the two readings stay close.
  const uint64_t got = storage_->freeSpace();
  // Both values are unsigned, so the smaller is taken from the larger; a plain difference could
  // wrap round to a huge number. The allowed gap is 2^30 bytes.
  EXPECT_LT(got > expected ? got - expected : expected - got, uint64_t{1} << 30);
}

TEST_F(StorageTest, RenameReplacesAnExistingFile) {
  storage_->createFolder("DLC");
  storage_->openForWrite("DLC\\a.bin")->write("old");
  storage_->openForWrite("DLC\\a.bin.tmp")->write("new");
  storage_->renameReplacing("DLC\\a.bin.tmp", "DLC\\a.bin");
  EXPECT_EQ(readFile(root_ + "/DLC/a.bin"), "new");
  EXPECT_FALSE(storage_->fileExists("DLC\\a.bin.tmp"));
  EXPECT_THROW(storage_->renameReplacing("DLC\\gone", "DLC\\a.bin"), Error);
}

TEST_F(StorageTest, SyncsFilesAndFoldersAndFailsForWhatIsNoFolder) {
  storage_->createFolder("DLC");
  auto file = storage_->openForWrite("DLC\\a.bin");
  file->write("bytes");
  file->sync();
  storage_->syncFolder("DLC\\");
  // The empty name means the local folder itself here, while deleteFolder refuses it.
  storage_->syncFolder("");
  EXPECT_EQ(readFile(root_ + "/DLC/a.bin"), "bytes");
  struct Case {
    const char* folder;
    ErrorKind kind;
  };
  // The first two are well-formed names whose target is absent or is a file, hence Failure. The
  // last is rejected for its form, hence InvalidArgument.
  const Case failing[] = {
      {"missing", ErrorKind::Failure}, {"DLC\\a.bin", ErrorKind::Failure}, {"..", ErrorKind::InvalidArgument}};
  for (const auto& c : failing) {
    SCOPED_TRACE(c.folder);
    try {
      storage_->syncFolder(c.folder);
      ADD_FAILURE() << "synced";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
    }
  }
}

TEST_F(StorageTest, FilesReadBackWhole) {
  storage_->createFolder("Cache");
  // The explicit length keeps the embedded null; built from the bare literal, the string would
  // stop after "a". The file is 40003 bytes long.
  const std::string bytes = std::string("a\0b", 3) + std::string(40000, 'x');
  storage_->openForWrite("Cache\\f.bin")->write(bytes);
  EXPECT_EQ(storage_->readFile("Cache\\f.bin"), bytes);
  storage_->openForWrite("Cache\\empty")->write("");
  EXPECT_EQ(storage_->readFile("Cache\\empty"), "");
  EXPECT_THROW(storage_->readFile("Cache\\none"), Error);
  EXPECT_THROW(storage_->readFile("Cache\\..\\..\\x"), Error);
}

TEST_F(StorageTest, DeletingAFolderTakesItsContentsButNeverWhatLinksPointTo) {
  storage_->createFolder("Cache\\a\\b");
  storage_->openForWrite("Cache\\a\\b\\f")->write("1");
  const auto outside = dir_.path() / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  // The link lies inside the tree about to be deleted, so a recursive delete that followed it
  // would remove keep.txt.
  std::filesystem::create_directory_symlink(outside, root_ + "/Cache/a/link");
  storage_->deleteFolder("Cache\\a");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/Cache/a"));
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/Cache"));
  EXPECT_EQ(readFile((outside / "keep.txt").string()), "keep") << "a link is removed, not followed";

  storage_->deleteFolder("Cache\\a");  // missing: nothing to do
  storage_->deleteFolder("Missing\\x");
  storage_->openForWrite("Cache\\file")->write("1");
  EXPECT_THROW(storage_->deleteFolder("Cache\\file"), Error) << "a file is not a folder";
  // The empty name and "Cache\..\.." would reach the root or its parent, and the others are
  // absolute or climb out. ADD_FAILURE doesn't end the test, so the remaining names are still
  // tried.
  for (const char* refused : {"", "..", "Cache\\..\\..", "\\\\", "/tmp"}) {
    SCOPED_TRACE(refused);
    try {
      storage_->deleteFolder(refused);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
    }
  }
  EXPECT_TRUE(std::filesystem::exists(root_ + "/Cache/file"));
}

TEST_F(StorageTest, NamesThatCouldLeaveTheLocalFolderAreRefused) {
  struct Case {
    const char* path;
    // Tells whether the name is resolved as a file or a folder. "DLC\" is refused as a file but
    // accepted as a folder at the end of this test.
    bool isFile;
  };
  // The table covers parent steps, absolute names in both slash styles, doubled separators, a "."
  // component and names without a file part. "DLC/../x" is refused although it would stay inside
  // the root.
  const Case refused[] = {
      {"..\\outside.bin", true}, {"DLC\\..\\..\\outside.bin", true}, {"DLC/../x", true},
      {"\\etc\\passwd", true},   {"/etc/passwd", true},              {"DLC\\\\a", true},
      {"DLC\\", true},           {"", true},                         {".\\a", true},
      {"..", false},             {"/tmp", false},                    {"a\\\\b", false},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    try {
      resolveLocalPath(root_, c.path, c.isFile);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
    }
  }
  // A C-style call would read this name as just "a", so the embedded null has to be refused, not
  // cut off.
  EXPECT_THROW(resolveLocalPath(root_, std::string("a\0b", 3), true), Error);
  EXPECT_THROW(storage_->openForWrite("..\\x"), Error);
  EXPECT_THROW(storage_->renameReplacing("DLC\\a", "..\\a"), Error);
  // "..\x" would have landed here; the throw alone wouldn't show that no file was made first.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x"));
  // Only whole "." and ".." components are refused; a name that merely starts with a dot is fine.
  EXPECT_EQ(resolveLocalPath(root_, "DLC\\.tmp", true), root_ + "/DLC/.tmp");
  EXPECT_EQ(resolveLocalPath(root_, "DLC\\", false), root_ + "/DLC");
}

TEST_F(StorageTest, SymbolicLinksBelowTheLocalFolderAreNeverFollowed) {
  const auto outside = dir_.path() / "outside";
  std::filesystem::create_directories(outside / "sub");
  std::filesystem::create_directories(root_ + "/DLC/sub");
  auto reset = [&] { std::ofstream(outside / "victim.bin") << "victim"; };
  reset();
  std::ofstream(root_ + "/DLC/a.bin") << "inside";
  std::filesystem::create_symlink(outside / "victim.bin", root_ + "/DLC/file.link");
  // This link stays inside the root and is refused as well: what counts is being a link, not where
  // it points.
  std::filesystem::create_symlink(root_ + "/DLC/a.bin", root_ + "/DLC/inside.link");
  std::filesystem::create_directory_symlink(outside, root_ + "/DLC/folder.link");
  std::filesystem::create_directory_symlink(outside, root_ + "/Out");

  struct Case {
    const char* name;
    std::function<void()> call;
  };
  // Each entry uses a link as the last component or as a folder on the way. Most targets really
  // exist outside, so following the link would succeed and be noticed. The calls are stored as
  // lambdas and run one by one in the loop below.
  const Case refused[] = {
      {"open for write: final link", [&] { storage_->openForWrite("DLC\\file.link"); }},
      {"open for write: link to a file inside", [&] { storage_->openForWrite("DLC\\inside.link"); }},
      {"open for write: folder link", [&] { storage_->openForWrite("DLC\\folder.link\\victim.bin"); }},
      {"open for write: top folder link", [&] { storage_->openForWrite("Out\\new.bin"); }},
      {"read: final link", [&] { storage_->readFile("DLC\\file.link"); }},
      {"read in pieces: folder link", [&] { storage_->openForRead("DLC\\folder.link\\victim.bin"); }},
      {"exists: final link", [&] { storage_->fileExists("DLC\\file.link"); }},
      {"exists: folder link", [&] { storage_->fileExists("Out\\victim.bin"); }},
      {"length: final link", [&] { storage_->fileLength("DLC\\file.link"); }},
      {"rename from a link", [&] { storage_->renameReplacing("DLC\\file.link", "DLC\\b.bin"); }},
      {"rename into a folder link", [&] { storage_->renameReplacing("DLC\\a.bin", "Out\\a.bin"); }},
      {"create folder under a link", [&] { storage_->createFolder("Out\\x"); }},
      {"sync folder link", [&] { storage_->syncFolder("Out"); }},
      {"log through a folder link", [&] { storage_->openLog("Out\\x.log"); }},
      {"delete a folder through a folder link", [&] { storage_->deleteFolder("DLC\\folder.link\\sub"); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument) << e.what();
      EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
    }
    EXPECT_EQ(readFile((outside / "victim.bin").string()), "victim");
    // The two entries are victim.bin and sub. Checking after each call ties a stray file to the
    // case that made it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 2) << "nothing made outside";
  }
  EXPECT_EQ(readFile(root_ + "/DLC/a.bin"), "inside");
  EXPECT_TRUE(std::filesystem::is_directory(outside / "sub")) << "nothing deleted outside";

  // A link under the final name is replaced by a rename, never followed.
  storage_->openForWrite("DLC\\new.tmp")->write("new");
  // The source must not be a link, as the table showed, but a link as the destination's last
  // component is simply overwritten.
  storage_->renameReplacing("DLC\\new.tmp", "DLC\\file.link");
  EXPECT_FALSE(std::filesystem::is_symlink(root_ + "/DLC/file.link"));
  EXPECT_EQ(storage_->readFile("DLC\\file.link"), "new");
  EXPECT_EQ(readFile((outside / "victim.bin").string()), "victim");
  // Real sub-folders still work, and the local folder's own path may hold a link.
  storage_->openForWrite("DLC\\sub\\c.bin")->write("c");
  EXPECT_TRUE(storage_->fileExists("DLC\\sub\\c.bin"));
  const auto alias = dir_.path() / "alias";
  // Link checks start below the root, so a root that is itself reached through a link still works.
  std::filesystem::create_directory_symlink(root_, alias);
  EXPECT_EQ(makeLinuxStorage(alias.string())->readFile("DLC\\sub\\c.bin"), "c");
}

TEST_F(StorageTest, ReadsInPiecesToTheEnd) {
  storage_->createFolder("DLC");
  const std::string bytes(100000, 'z');
  storage_->openForWrite("DLC\\f")->write(bytes);
  auto file = storage_->openForRead("DLC\\f");
  std::string back;
  // The 100000 bytes don't divide evenly by 4096: after 24 full buffers 1696 bytes are left, so a
  // short last piece is covered too.
  char buffer[4096];
  while (const size_t n = file->read(buffer, sizeof buffer)) back.append(buffer, n);
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(file->read(buffer, sizeof buffer), 0u) << "stays at the end";
  EXPECT_THROW(storage_->openForRead("DLC\\none"), Error);
}

TEST_F(StorageTest, LogWritesOneWholeEscapedLinePerCallFromManyThreads) {
  // No folder was created beforehand; opening the log has to make Logs.
  auto log = storage_->openLog("Logs\\channel.log");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&log, t] {
      // Thread and counter make each of the 800 lines distinct, and the 300 trailing characters
      // make a torn or interleaved write likely to show.
      for (int i = 0; i < 100; ++i) log->write("t" + std::to_string(t) + " " + std::to_string(i) + std::string(300, 'x'));
    });
  // The threads hold a reference to log, so they must end before it is reset. Joining first also
  // guarantees that the next write is the last line.
  for (auto& thread : threads) thread.join();
  log->write("two\nlines\r and a \\ backslash");
  log.reset();

  std::ifstream in(root_ + "/Logs/channel.log");
  std::set<std::string> lines;
  std::string line, last;
  while (std::getline(in, line)) {
    lines.insert(line);
    last = line;
  }
  // 8 times 100 lines plus the escaped one. The set hides duplicates; the plain count of 802 at
  // the end would reveal them.
  EXPECT_EQ(lines.size(), 801u);
  EXPECT_EQ(last, "two\\nlines\\r and a \\\\ backslash");
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 100; ++i)
      EXPECT_TRUE(lines.count("t" + std::to_string(t) + " " + std::to_string(i) + std::string(300, 'x')));

  storage_->openLog("Logs\\channel.log")->write("appended");
  std::ifstream again(root_ + "/Logs/channel.log");
  size_t count = 0;
  while (std::getline(again, line)) ++count;
  EXPECT_EQ(count, 802u) << "a reopened log appends";
}

TEST(StorageCreation, NeedsAnAbsoluteFolder) {
  EXPECT_THROW(makeLinuxStorage("relative/folder"), Error);
}

}  // namespace
}  // namespace platform
