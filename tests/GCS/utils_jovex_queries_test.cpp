// UtilsJovex's device, system and package queries, its chunked settings cache and its hashes, on
// doubles.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "GCS/logging_channel.h"
#include "GCS/utils_jovex.h"
#include "inbox.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "support/test_services.h"

namespace GCS::test {
namespace {

using platform::ErrorKind;

// Tests swap members of t_.services after utils_ is built and expect the next call to use the
// replacement, so utils_ has to work through the same Services object. t_ is declared first
// because utils_ is constructed from it.
class UtilsJovexQueriesTest : public ::testing::Test {
 protected:
  platform::test::TestServices t_ = platform::test::makeTestServices({{"package_version", "2.7.31.4"}});
  UtilsJovex utils_{t_.services};
};

TEST_F(UtilsJovexQueriesTest, PackageAndDeviceQueries) {
  EXPECT_EQ(utils_.GetVersion(), "2.7");
  EXPECT_EQ(utils_.GetBuild(), 31);
  EXPECT_EQ(utils_.GetDeviceIdentifier(), t_.device->deviceId());
  EXPECT_EQ(utils_.GetDeviceModel(), "Test Device");
  EXPECT_EQ(utils_.GetDeviceRegion(), "US") << "upper case";
  EXPECT_EQ(utils_.GetDeviceLanguage(), "EN");
  t_.device->setDescription({.productName = "to be filled", .homeRegion = "at", .language = "de"});
  EXPECT_EQ(utils_.GetDeviceModel(), "to be filled") << "read anew, unchanged";
  EXPECT_EQ(utils_.GetDeviceRegion(), "AT");
  EXPECT_EQ(utils_.GetDeviceLanguage(), "DE");
  const std::string root = utils_.GetPathToRootFolder();
  EXPECT_EQ(root, t_.storage->localFolderPath() + "/");
  // The last character is the separator itself, so the one before it must not be another.
  EXPECT_NE(root[root.size() - 2], '/') << "exactly one separator";
}

// The decimal text is one unsigned 64-bit number, read from the highest 16 bits down.
// 2814751014977537 is 10 * 2^48 + 0 * 2^32 + 19041 * 2^16 + 1, which gives 10.0.19041.1.
TEST_F(UtilsJovexQueriesTest, OsVersionIsTheNumbersFourSixteenBitFields) {
  struct Case {
    const char* number;
    const char* version;
  };
  const Case cases[] = {
      {"2814751014977537", "10.0.19041.1"},
      {"18446744073709551615", "65535.65535.65535.65535"},
      {"0", "0.0.0.0"},
      {"65536", "0.0.1.0"},
  };
  for (const auto& c : cases) {
    t_.device->setDescription({.deviceFamilyVersion = c.number});
    EXPECT_EQ(utils_.GetOSVersion(), c.version) << c.number;
  }
  struct Bad {
    const char* number;
    ErrorKind kind;
  };
  // Parsing is strict: a sign, a leading blank or trailing characters are format errors, though
  // strtoull would accept them. The last number is 2^64, one more than fits, so it is well formed
  // but overflows.
  const Bad bad[] = {{"", ErrorKind::Format},    {"12a", ErrorKind::Format}, {"-1", ErrorKind::Format},
                     {" 1", ErrorKind::Format},  {"1.2", ErrorKind::Format},
                     {"18446744073709551616", ErrorKind::Overflow}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.number);
    t_.device->setDescription({.deviceFamilyVersion = b.number});
    // A plain EXPECT_THROW could not look at the error's kind, hence the explicit try.
    try {
      utils_.GetOSVersion();
      ADD_FAILURE() << "accepted";
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.kind(), b.kind);
    }
  }
}

TEST_F(UtilsJovexQueriesTest, UpTimeDoesNotTurnHugeOrWrapWithTheTickCount) {
  t_.clock->setUpTime(1234);
  EXPECT_EQ(utils_.GetUpTime(), 1234u);
  // 30 days are 2,592,000,000 ms, above the signed 32-bit maximum of 2,147,483,647.
  t_.clock->setUpTime(30ull * 24 * 3600 * 1000);  // the 32-bit tick count is negative by now
  ASSERT_LT(t_.clock->tickCount(), 0);
  EXPECT_EQ(utils_.GetUpTime(), 2592000000u);
  // 20 more days make 4,320,000,000 ms, past 2^32 = 4,294,967,296. An up time derived from the
  // 32-bit count would restart near 25 million here.
  t_.clock->advance(20ll * 24 * 3600 * 1000);  // and has wrapped by now
  EXPECT_EQ(utils_.GetUpTime(), 4320000000u);
}

// Wraps a working storage and breaks two operations: the free-space query and reading from an
// opened file. The hash tests use it for the second.
class FailingFreeSpace : public platform::StorageWrapper {
 public:
  using StorageWrapper::StorageWrapper;
  uint64_t freeSpace() override { throw platform::Error(ErrorKind::Failure, "statvfs failed"); }
  // Opens, then fails the first read, as a disk error would.
  std::unique_ptr<platform::ReadableFile> openForRead(std::string_view file) override {
    struct Failing : platform::ReadableFile {
      size_t read(char*, size_t) override { throw platform::Error(ErrorKind::Failure, "read failed"); }
    };
    // The wrapped open runs first, so whatever it raises still comes out of the open; its result
    // is dropped in favour of the failing file.
    StorageWrapper::openForRead(file);
    return std::make_unique<Failing>();
  }
};

TEST_F(UtilsJovexQueriesTest, FreeSpaceOfTheLocalFolderAndItsFailure) {
  EXPECT_GT(utils_.GetFreeSpaceOnDevice(), 0u);
  t_.services->storage = std::make_shared<FailingFreeSpace>(t_.storage);
  EXPECT_THROW(utils_.GetFreeSpaceOnDevice(), platform::Error);
}

// --- the chunked cache

std::string repeated(size_t n, char c = 'x') { return std::string(n, c); }

// Pins the stored layout: "<key>~chunks" holds the int32 count and "<key>~0", "<key>~1" and so on
// hold the pieces. 9000 units become 4095 + 4095 + 810, and 4096 leaves a second chunk of a single
// unit.
TEST_F(UtilsJovexQueriesTest, CacheChunksAreAtMostFourThousandNinetyFiveUnits) {
  struct Case {
    size_t length;
    std::vector<size_t> chunks;
  };
  const Case cases[] = {{4095, {4095}}, {4096, {4095, 1}}, {9000, {4095, 4095, 810}}, {1, {1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // Each case gets its own store; otherwise the third chunk's neighbours left by the 9000-unit
    // case would break the later check that no chunk follows the last.
    auto t = platform::test::makeTestServices();
    UtilsJovex utils(t.services);
    std::string text;
    // 4095 is not a multiple of 26, so chunk 1 starts at 'n' rather than 'a' and swapped chunks
    // would show. The letters are ASCII, so byte offsets equal unit offsets.
    for (size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
    utils.SaveCache("profile", text);
    EXPECT_EQ(t.settings->getInt32("profile~chunks"), static_cast<int32_t>(c.chunks.size()));
    size_t at = 0;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(t.settings->getText("profile~" + std::to_string(i)), text.substr(at, c.chunks[i]));
      at += c.chunks[i];
    }
    EXPECT_FALSE(t.settings->get("profile~" + std::to_string(c.chunks.size())));
    EXPECT_EQ(utils.LoadCache("profile"), text);
  }
}

TEST_F(UtilsJovexQueriesTest, CacheCountsUtf16UnitsAndKeepsSurrogatePairsWhole) {
  // 4095 two-byte characters are 4095 units: one chunk.
  std::string accents;
  // In UTF-8 this text is 8190 bytes, so counting bytes instead of units would give two chunks.
  for (int i = 0; i < 4095; ++i) accents += "é";
  utils_.SaveCache("a", accents);
  EXPECT_EQ(t_.settings->getInt32("a~chunks"), 1);

  // A pair at units 4094 and 4095 is parted by the cut, each half kept exactly, and joins again.
  const std::string pair = "\xF0\x9F\x98\x80";  // U+1F600 = D83D DE00
  const std::string text = repeated(4094) + pair + repeated(10);
  utils_.SaveCache("b", text);
  EXPECT_EQ(t_.settings->getInt32("b~chunks"), 2);
  // A lone surrogate is stored in its three-byte form: D83D as ED A0 BD, DE00 as ED B8 80. Loading
  // must join the halves before converting back, or the text would return with six bytes where
  // four were saved.
  EXPECT_EQ(t_.settings->getText("b~0"), repeated(4094) + "\xED\xA0\xBD");
  EXPECT_EQ(t_.settings->getText("b~1"), "\xED\xB8\x80" + repeated(10));
  EXPECT_EQ(utils_.LoadCache("b"), text) << "comes back whole";

  // Unpaired surrogates and NUL are units like any other.
  const std::string odd = std::string("a\xED\xA0\x80" "b\0c\xED\xBF\xBF", 10) + repeated(5000) + "\xED\xA0\x80";
  // The explicit length 10 carries the literal past its NUL. With 6 units in front, 5000 in the
  // middle and one at the end, the text spans two chunks and ends in an unpaired half.
  utils_.SaveCache("c", odd);
  EXPECT_EQ(utils_.LoadCache("c"), odd);
}

TEST_F(UtilsJovexQueriesTest, EmptyTextsNullArgumentsAndTheEmptyKey) {
  utils_.SaveCache("k", "");
  // An empty text is stored as a count of 0 without chunks, while a null text below stores no
  // count at all. A key never saved also loads as "".
  EXPECT_EQ(t_.settings->getInt32("k~chunks"), 0);
  EXPECT_FALSE(t_.settings->get("k~0"));
  EXPECT_EQ(utils_.LoadCache("k"), "");
  EXPECT_EQ(utils_.LoadCache("never saved"), "");

  utils_.SaveCache(std::nullopt, "text");
  utils_.SaveCache("n", std::nullopt);
  EXPECT_FALSE(t_.settings->get("n~chunks"));
  EXPECT_EQ(utils_.LoadCache(std::nullopt), "");

  // The empty key is an ordinary key, unlike a null one; its entries simply begin with "~".
  utils_.SaveCache("", "for the empty key");
  EXPECT_EQ(t_.settings->getInt32("~chunks"), 1);
  EXPECT_EQ(t_.settings->getText("~0"), "for the empty key");
  EXPECT_EQ(utils_.LoadCache(""), "for the empty key");
}

// Saving overwrites the chunks it needs and leaves the others in the store, so the count alone
// decides how much is read. Here chunk 0 and the count change, while chunks 1 and 2 keep the old
// text.
TEST_F(UtilsJovexQueriesTest, AShorterTextLeavesTheOldTailChunksUnread) {
  utils_.SaveCache("p", repeated(9000, 'o'));
  utils_.SaveCache("p", "new");
  EXPECT_EQ(t_.settings->getInt32("p~chunks"), 1);
  EXPECT_EQ(t_.settings->getText("p~1"), repeated(4095, 'o'));
  EXPECT_EQ(t_.settings->getText("p~2"), repeated(810, 'o'));
  EXPECT_EQ(utils_.LoadCache("p"), "new");
}

TEST_F(UtilsJovexQueriesTest, LoadCacheRaisesForDamagedEntries) {
  struct Case {
    const char* what;
    std::function<void(platform::SettingsStore&)> damage;
    std::string loaded;  // "" with raises = true
    bool raises;
  };
  // The count must be an int32, and every chunk it covers must exist and be text, or loading
  // raises. Zero or a negative count loads as "" even if a chunk is present, and chunks beyond the
  // count are ignored.
  const Case cases[] = {
      {"count is text", [](auto& s) { s.set("d~chunks", std::string("2")); }, "", true},
      {"count is 64-bit", [](auto& s) { s.set("d~chunks", int64_t{1}); }, "", true},
      {"chunk missing", [](auto& s) { s.set("d~chunks", int32_t{2}); s.set("d~0", std::string("a")); }, "", true},
      {"chunk not text", [](auto& s) { s.set("d~chunks", int32_t{1}); s.set("d~0", int32_t{5}); }, "", true},
      {"count zero", [](auto& s) { s.set("d~chunks", int32_t{0}); s.set("d~0", std::string("a")); }, "", false},
      {"count negative", [](auto& s) { s.set("d~chunks", int32_t{-3}); }, "", false},
      {"count below chunks", [](auto& s) { s.set("d~chunks", int32_t{1}); s.set("d~0", std::string("a")); s.set("d~1", std::string("b")); }, "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = platform::test::makeTestServices();
    UtilsJovex utils(t.services);
    c.damage(*t.settings);
    if (c.raises)
      EXPECT_THROW(utils.LoadCache("d"), platform::Error);
    else
      EXPECT_EQ(utils.LoadCache("d"), c.loaded);
  }
}

TEST_F(UtilsJovexQueriesTest, AFailedSettingsWriteReachesTheCallerAndChangesNothing) {
  utils_.SaveCache("w", repeated(9000, 'o'));
  auto faulty = std::make_shared<platform::FaultySettings>(t_.settings);
  faulty->failWritesFrom(1);
  t_.services->settings = faulty;
  EXPECT_THROW(utils_.SaveCache("w", repeated(5000, 'n')), platform::Error);
  // The new text would have needed two chunks (4095 + 905), so a count of 3 shows the old entry is
  // still in force.
  EXPECT_EQ(t_.settings->getInt32("w~chunks"), 3);
  EXPECT_EQ(utils_.LoadCache("w"), repeated(9000, 'o')) << "the old text, whole";
}

// Settings that let another SaveCache in between LoadCache's first look at the count and its
// reading of the chunks.
class InterleavingSettings : public platform::FaultySettings {
 public:
  using FaultySettings::FaultySettings;
  std::function<void()> beforeGetMany;
  std::vector<std::optional<platform::SettingValue>> getMany(const std::vector<std::string>& keys) override {
    // The hook is cleared before it runs, so it fires once: getMany calls made from within it, or
    // by a repeated read, go straight through.
    if (auto hook = std::exchange(beforeGetMany, nullptr)) hook();
    return FaultySettings::getMany(keys);
  }
};

TEST_F(UtilsJovexQueriesTest, LoadCacheReadsAgainWhenTheCountChangedMeanwhile) {
  utils_.SaveCache("r", repeated(9000, 'o'));
  auto interleaving = std::make_shared<InterleavingSettings>(t_.settings);
  t_.services->settings = interleaving;
  // LoadCache has seen a count of 3 when this save makes it 2 (4095 + 5). Keeping the first count
  // would append the stale 810-unit chunk to the new text.
  interleaving->beforeGetMany = [&] { utils_.SaveCache("r", repeated(4100, 'n')); };
  EXPECT_EQ(utils_.LoadCache("r"), repeated(4100, 'n'));
  // Now the count drops from 2 to 0 while the old chunks remain readable, so only a second look at
  // the count reveals the change.
  interleaving->beforeGetMany = [&] { utils_.SaveCache("r", ""); };
  EXPECT_EQ(utils_.LoadCache("r"), "");
}

TEST(UtilsJovexSplitString, PiecesOfTheChunkSize) {
  const std::u16string text = u"abcdefg";
  EXPECT_EQ(UtilsJovex::SplitString(text, 3), (std::vector<std::u16string_view>{u"abc", u"def", u"g"}));
  // Empty text yields no pieces rather than one empty piece, in line with the stored count of 0.
  EXPECT_EQ(UtilsJovex::SplitString(u"", 3), std::vector<std::u16string_view>{});
  const std::u16string pairs = u"ab\U0001F600c";  // a b D83D DE00 c
  // The cut falls inside the pair. The expected halves are taken with substr because a literal
  // cannot spell a lone surrogate.
  EXPECT_EQ(UtilsJovex::SplitString(pairs, 3),
            (std::vector<std::u16string_view>{std::u16string_view(pairs).substr(0, 3), std::u16string_view(pairs).substr(3)}));
  EXPECT_EQ(UtilsJovex::SplitString(text, 1).size(), 7u);
  // Pieces of size 0 would make no headway through the text, so the size is refused.
  EXPECT_THROW(UtilsJovex::SplitString(text, 0), platform::Error);
}

// --- hashes

class UtilsJovexHashTest : public UtilsJovexQueriesTest {
 protected:
  void SetUp() override {
    utils_.Init();
    t_.storage->createFolder("DLC");
    t_.storage->openForWrite("DLC\\a.bin")->write(content_);
  }
  // Returns the channel's message lines without their eight-character "message " prefix, so tests
  // can count and match them.
  std::vector<std::string> logged() const {
    std::vector<std::string> messages;
    for (const auto& line : t_.storage->logLines(LoggingChannel::logFileOf(UtilsJovex::kChannelName)))
      if (line.starts_with("message ")) messages.push_back(line.substr(8));
    return messages;
  }

  // The length 24 keeps the bytes after the NUL; a hash that stopped at the NUL would differ.
  std::string content_ = std::string("file content\n\0with a NUL", 24);
};

TEST_F(UtilsJovexHashTest, DataHashIsSha1OfTheUtf8Text) {
  EXPECT_EQ(utils_.GetDataHash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(utils_.GetDataHash(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(utils_.GetDataHash(std::nullopt), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(utils_.GetDataHash("é"), platform::sha1Hex("\xC3\xA9"));
}

TEST_F(UtilsJovexHashTest, FileHashIsMd5OfAFileUnderTheLocalFolder) {
  const std::string md5 = platform::md5Hex(content_);
  EXPECT_EQ(utils_.GetFileHash("DLC/a.bin"), md5);
  EXPECT_EQ(utils_.GetFileHash("DLC\\a.bin"), md5);
  EXPECT_TRUE(logged().empty());
  t_.storage->openForWrite("DLC\\empty")->write("");
  // An empty file has a real digest, which keeps it distinct from the "" returned for a failure.
  EXPECT_EQ(utils_.GetFileHash("DLC/empty"), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(UtilsJovexHashTest, MissingRefusedAndUnreadableFilesHashAsEmpty) {
  EXPECT_EQ(utils_.GetFileHash("DLC/missing.bin"), "");
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_TRUE(logged()[0].starts_with("Downloader::FileExists ")) << logged()[0];
  EXPECT_EQ(utils_.GetFileHash("DLC"), "") << "a folder";
  EXPECT_EQ(utils_.GetFileHash("../settings.sqlite"), "") << "outside the local folder";
  EXPECT_EQ(utils_.GetFileHash(std::nullopt), "");
  // One line for each of the four refusals above: missing, folder, outside and null.
  EXPECT_EQ(logged().size(), 4u);
  t_.services->storage = std::make_shared<FailingFreeSpace>(t_.storage);
  EXPECT_EQ(utils_.GetFileHash("DLC/a.bin"), "") << "found, then unreadable";
  EXPECT_EQ(logged().size(), 4u) << "no line for a failed read";
}

// The request is changed right after the call, possibly before the job has run, so the job must
// work with the path and delegate as they were at the call.
TEST_F(UtilsJovexHashTest, AsyncHashGoesToTheDelegateSetAtTheCall) {
  Inbox<std::string> first, second;
  AsyncHashJovex request;
  request.path.set("DLC/a.bin");
  request.onFinish.set([&](const std::string& hash) { first.push(hash); });
  utils_.GetFileHashAsync(request);
  request.onFinish.set([&](const std::string& hash) { second.push(hash); });
  request.path.set("DLC/missing.bin");
  ASSERT_TRUE(first.waitFor(1));
  // Waiting for idle makes the empty second inbox conclusive, since no late callback can still be
  // pending.
  EXPECT_TRUE(t_.scheduler->waitIdle());
  EXPECT_EQ(first.items(), std::vector<std::string>{platform::md5Hex(content_)});
  EXPECT_TRUE(second.items().empty());

  // The request now carries the missing path and the second delegate: a failed hash is still
  // reported, as "".
  utils_.GetFileHashAsync(request);
  ASSERT_TRUE(second.waitFor(1));
  EXPECT_EQ(second.items(), std::vector<std::string>{""});

  AsyncHashJovex quiet;  // no delegate, no path: nothing to tell
  utils_.GetFileHashAsync(quiet);
  EXPECT_TRUE(t_.scheduler->waitIdle());
}

}  // namespace
}  // namespace GCS::test
