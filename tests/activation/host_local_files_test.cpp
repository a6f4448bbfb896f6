// Files under the local folder as a host game meets them: a download, its rename and the file
// hashes never follow a symbolic link, so nothing outside the local folder is written or read
// through a name inside it; and hashing a file takes memory that does not grow with the file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dev_server.h"
#include "host_delegates.h"
#include "host_fixture.h"
#include "support/temp_dir.h"
#include "tessera/gcs.h"
#include "tessera/host.h"

namespace {

namespace fs = std::filesystem;
using namespace GCS;
using tessera::host::Library;
using tessera::host::Ref;

// Delegates built on this live on a test's stack, so each test clears them from the library object
// and checks released() before they go out of scope.
template <class Interface>
using Delegate = testhost::CountedDelegate<Interface>;
using testhost::released;

// What the host heard, in order: "finished", "failed <code>" or a hash.
using testhost::Heard;
constexpr auto kPatience = std::chrono::seconds(120);  // bounds every wait; never reached when things work

// Keeps only a reference to the Heard, which is therefore declared before the delegate and
// outlives it. The first argument is dropped, so an error of 5 is recorded as "failed 5", the form
// the case table compares with.
class OnFail final : public Delegate<DownloaderJovexOnFail> {
 public:
  explicit OnFail(Heard& h) : h_(h) {}
  HRESULT Invoke(int32_t, int32_t error) override {
    h_.add("failed " + std::to_string(error));
    return S_OK;
  }
  Heard& h_;
};
class OnFinish final : public Delegate<DownloaderJovexOnFinish> {
 public:
  explicit OnFinish(Heard& h) : h_(h) {}
  HRESULT Invoke(int32_t) override {
    h_.add("finished");
    return S_OK;
  }
  Heard& h_;
};
// Records nothing: an entry for progress would satisfy waitForItems(1) before the download had
// ended, and would break the exact comparison of the list.
class OnProgress final : public Delegate<DownloaderJovexOnProgress> {
 public:
  HRESULT Invoke(int32_t, uint64_t, uint64_t) override { return S_OK; }
};
class OnHash final : public Delegate<AsyncHashJovexFinish> {
 public:
  OnHash(const Library& lib, Heard& h) : lib_(lib), h_(h) {}
  HRESULT Invoke(HSTRING hash) override {
    const std::u16string text = lib_.text(hash);
    // Narrowing unit by unit loses nothing for hexadecimal digits. An empty hash is still added as
    // an item, so a wait also ends for a file that gets no hash.
    h_.add(std::string(text.begin(), text.end()));
    return S_OK;
  }
  const Library& lib_;
  Heard& h_;
};

using testhost::ascii;

using platform::test::readFile;

// The hash of `path` by GetFileHash and by GetFileHashAsync, which must agree.
std::string hashOf(const Library& lib, IUtilsJovexClass* utils, const std::string& path) {
  HSTRING text = lib.string(ascii(path));
  HSTRING direct = nullptr;
  EXPECT_EQ(utils->GetFileHash(text, &direct), S_OK);
  const std::u16string sync = lib.text(direct);
  // The characters were copied into `sync` above, so the handle can go now.
  lib.deleteString(direct);

  Heard heard(kPatience);
  OnHash onHash(lib, heard);
  Ref<IAsyncHashJovexClass> request(lib.activate<IAsyncHashJovexClass>(u"GCS.AsyncHashJovex"));
  EXPECT_EQ(request->put_path(text), S_OK);
  EXPECT_EQ(request->put_onFinish(&onHash), S_OK);
  // Both the direct call and put_path have used the string by now. The asynchronous hash starts
  // after this, so the test relies on the request keeping the path itself.
  lib.deleteString(text);
  EXPECT_EQ(utils->GetFileHashAsync(request.p), S_OK);
  EXPECT_TRUE(heard.waitForItems(1));
  const auto items = heard.items();
  // "(none)" marks a wait that ran out. It differs from the empty string, which is a real answer
  // for a refused path, so silence can't pass as a refusal.
  const std::string async = items.empty() ? "(none)" : items[0];
  EXPECT_EQ(async, std::string(sync.begin(), sync.end())) << "the two hashes of " << path;
  // The request is still alive here and would keep its reference to the delegate, so the property
  // is cleared before the count is checked.
  request->put_onFinish(nullptr);
  EXPECT_TRUE(released(onHash));
  return async;
}

class HostLocalFilesTest : public testhost::HostFolderTest {
 protected:
  HostLocalFilesTest() : HostFolderTest("local") {}

  void SetUp() override {
    HostFolderTest::SetUp();
    outside_ = folder_ / "outside";
    fs::create_directories(folder_ / "files");
    fs::create_directories(outside_);
    // The temporary stream closes at the end of the statement, so the whole body is on disk before
    // a server offers it.
    std::ofstream(folder_ / "files" / "pack1.bin", std::ios::binary) << body_;
  }

  // A victim outside the local folder, which no case may change.
  void resetOutside() {
    // Also removes whatever an earlier case left there, so the later listing starts from exactly
    // one entry.
    fs::remove_all(outside_);
    fs::create_directories(outside_);
    std::ofstream(outside_ / "victim.bin", std::ios::binary) << "victim";
  }

  // Unlike "victim" in both length and content, so a write through a link would show in the victim
  // file.
  const std::string body_ = std::string(30000, 'b');
  fs::path outside_;  // beside the local folder, set in SetUp
};

TEST_F(HostLocalFilesTest, DownloadsNeverWriteThroughASymbolicLink) {
  devserver::Options options;
  options.filesRoot = folder_ / "files";
  devserver::DevServer server(options);
  server.start();
  Library lib;
  Ref<IUtilsJovexClass> utils(lib.activate<IUtilsJovexClass>(u"GCS.UtilsJovex"));
  ASSERT_EQ(utils->Init(), S_OK);
  const fs::path dlc = localFolder() / "DLC";

  struct Case {
    const char* name;
    // Runs once DLC is a fresh, empty folder, and before the download starts.
    std::function<void()> plant;
    const char* heard;  // what the host hears
  };
  const Case cases[] = {
      {"the temporary file is a link to a file outside",
       [&] { fs::create_symlink(outside_ / "victim.bin", dlc / "pack1.bin.tmp"); }, "failed 5"},
      {"the final file is a link to a file outside: the link is replaced, not followed",
       [&] { fs::create_symlink(outside_ / "victim.bin", dlc / "pack1.bin"); }, "finished"},
      {"DLC is a link to a folder outside",
       [&] {
         // The name must be free before the link can be made, and fs::remove takes a folder only
         // when it is empty, as it is here.
         fs::remove(dlc);
         fs::create_directory_symlink(outside_, dlc);
       },
       "failed 5"},
      {"no link", [] {}, "finished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetOutside();
    // When the last case left DLC as a link, this removes the link and not its target, and the
    // next line makes a real folder again.
    fs::remove_all(dlc);
    fs::create_directories(dlc);
    c.plant();

    Ref<IDownloaderJovexClass> downloader(lib.activate<IDownloaderJovexClass>(u"GCS.DownloaderJovex"));
    Heard heard(kPatience);
    OnFail onFail(heard);
    OnFinish onFinish(heard);
    OnProgress onProgress;
    HSTRING url = lib.string(ascii(server.url("/files/pack1.bin")));
    HSTRING path = lib.string(u"pack1.bin");
    ASSERT_EQ(downloader->put_url(url), S_OK);
    ASSERT_EQ(downloader->put_path(path), S_OK);
    lib.deleteString(url);
    lib.deleteString(path);
    ASSERT_EQ(downloader->put_onFail(&onFail), S_OK);
    ASSERT_EQ(downloader->put_onFinish(&onFinish), S_OK);
    ASSERT_EQ(downloader->put_onProgress(&onProgress), S_OK);
    int32_t id = 0;
    ASSERT_EQ(downloader->Start(&id), S_OK);
    ASSERT_TRUE(heard.waitForItems(1));
    EXPECT_EQ(heard.items(), std::vector<std::string>{c.heard});
    EXPECT_EQ(readFile(outside_ / "victim.bin"), "victim");
    // Compares the whole listing, so a stray pack1.bin or pack1.bin.tmp beside the victim fails
    // the case even when the victim is unchanged.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(outside_), fs::directory_iterator()),
              std::vector<fs::path>{outside_ / "victim.bin"})
        << "nothing new outside the local folder";
    // The std::string makes this a comparison of text; two const char* would compare addresses.
    if (std::string(c.heard) == "finished") {
      EXPECT_FALSE(fs::is_symlink(dlc / "pack1.bin"));
      EXPECT_EQ(readFile(dlc / "pack1.bin"), body_);
      std::ofstream(localFolder() / "copy.bin", std::ios::binary) << body_;
      const std::string expected = hashOf(lib, utils.p, "copy.bin");
      // Refused files hash to an empty string, and two of those would agree below, so the length
      // is checked first.
      EXPECT_EQ(expected.size(), 32u);
      EXPECT_EQ(hashOf(lib, utils.p, "DLC/pack1.bin"), expected);
    }
    downloader->put_onFail(nullptr);
    downloader->put_onFinish(nullptr);
    downloader->put_onProgress(nullptr);
    EXPECT_TRUE(released(onFail) && released(onFinish) && released(onProgress));
  }
  const std::string log = readFile(localFolder() / "Logs" / "channel.log");
  EXPECT_NE(log.find("Unable to download file: Unable to open file for writing"), std::string::npos) << log;
  EXPECT_NE(log.find("symbolic link"), std::string::npos) << "the refusal says why: " << log;
}

TEST_F(HostLocalFilesTest, FileHashesNeverFollowASymbolicLink) {
  resetOutside();
  const fs::path dlc = localFolder() / "DLC";
  // Makes DLC as well as sub; the streams below create files but no folders.
  fs::create_directories(dlc / "sub");
  std::ofstream(dlc / "a.bin", std::ios::binary) << "abc";
  std::ofstream(dlc / "sub" / "b.bin", std::ios::binary) << "abc";
  // This link and those below lead to things that exist, so an empty hash can't be put down to a
  // dangling link.
  fs::create_symlink(outside_ / "victim.bin", dlc / "link.bin");
  fs::create_directory_symlink(outside_, dlc / "out");
  fs::create_symlink(dlc / "a.bin", dlc / "inside.bin");
  fs::create_directory_symlink(outside_, localFolder() / "Packs");
  Library lib;
  Ref<IUtilsJovexClass> utils(lib.activate<IUtilsJovexClass>(u"GCS.UtilsJovex"));
  ASSERT_EQ(utils->Init(), S_OK);

  const std::string abc = "900150983cd24fb0d6963f7d28e17f72";
  struct Case {
    const char* path;
    std::string hash;
  };
  // An empty hash means refused, though hashOf still expects S_OK from the calls. In the last path
  // the two ".." climb from DLC to the local folder and then to its parent, where
  // outside/victim.bin does exist.
  const Case cases[] = {
      {"DLC/a.bin", abc},
      {"DLC\\sub\\b.bin", abc},          // a real sub-folder
      {"DLC/link.bin", ""},              // the final name is a link to a file outside
      {"DLC/out/victim.bin", ""},        // a folder on the way is a link to a folder outside
      {"Packs/victim.bin", ""},          // the same one level up
      {"DLC/inside.bin", ""},            // no link is followed, even to a file inside
      {"DLC/../../outside/victim.bin", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(hashOf(lib, utils.p, c.path), c.hash);
  }
  EXPECT_EQ(readFile(outside_ / "victim.bin"), "victim");
}

// `field` must include the colon: for "VmRSS:" and a line "VmRSS:   5120 kB", the rest is "   5120
// kB", and stol skips the blanks, stops at the unit and gives 5120. Returns -1 when no line starts
// with the field or the file can't be read.
long statusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

TEST_F(HostLocalFilesTest, HashingAOneGibibyteFileKeepsThePeakMemoryFlat) {
  fs::create_directories(localFolder() / "DLC");
  const fs::path big = localFolder() / "DLC" / "big.bin";
  // resize_file needs an existing file, so an empty one is made and closed first.
  std::ofstream(big, std::ios::binary).close();
  fs::resize_file(big, uint64_t{1} << 30);  // sparse: all zeros, no disk used

  // The peak belongs to a whole process, so a child keeps the memory of other tests out of it. The
  // body reports by return code, explained in the message at the end.
  const int code = testhost::inChild([] {
    Library lib;
    Ref<IUtilsJovexClass> utils(lib.activate<IUtilsJovexClass>(u"GCS.UtilsJovex"));
    if (FAILED(utils->Init())) return 10;
    Heard heard(kPatience);
    OnHash onHash(lib, heard);
    Ref<IAsyncHashJovexClass> request(lib.activate<IAsyncHashJovexClass>(u"GCS.AsyncHashJovex"));
    HSTRING path = lib.string(u"DLC/big.bin");
    request->put_path(path);
    lib.deleteString(path);
    request->put_onFinish(&onHash);

    // Taken after the library, request and delegate are set up, so their memory counts towards the
    // starting size and not the growth.
    const long before = statusKib("VmRSS:");
    // Resets VmHWM to the present size, so the peak read below is this hash's alone.
    std::ofstream("/proc/self/clear_refs") << "5";
    if (FAILED(utils->GetFileHashAsync(request.p)) || !heard.waitForItems(1)) return 11;
    const long peak = statusKib("VmHWM:");
    std::fprintf(stderr, "resident before %ld KiB, peak while hashing %ld KiB\n", before, peak);
    request->put_onFinish(nullptr);
    if (!released(onHash)) return 15;
    // A flat peak proves little unless the file was really hashed, so the result is checked too.
    if (heard.at(0) != "cd573cfaace07e7949bc0c46028904ff") return 12;
    // Without this, two failed reads of -1 would differ by 0 and pass.
    if (before < 0 || peak < 0) return 13;
    // Both figures are in KiB, so the limit is 65536 KiB, or 64 MiB, a sixteenth of the file. From
    // 20000, a peak of 85535 passes and 85536 gives 14.
    return peak - before < 64 * 1024 ? 0 : 14;
  });
  EXPECT_EQ(code, 0) << "10-11: no hash, 12: a wrong hash, 13: no status, 14: the peak grew by 64 MiB or more, 15: the delegate is kept";
}

}  // namespace
