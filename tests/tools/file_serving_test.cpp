// The development server's file host for the downloader: sizes, ranges, confinement, faults.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "dev_server.h"
#include "http_fetch.h"

namespace devserver {
namespace {

namespace fs = std::filesystem;
using test::fetch;
using test::Reply;

// The size is chosen so that 24576-byte ranges do not divide it evenly: two full ones end at 49151
// and leave 848 bytes, which gives the range tests a short last piece.
constexpr size_t kSize = 50'000;

// Builds repeatable test bytes in which a misplaced range shows. Since i * 31 alone repeats every
// 256 bytes, i / 251 is added to shift the sequence: byte 0 is 0, but byte 24576, a multiple of
// 256, is 97. Without that term a body served from the wrong 256-byte boundary would compare
// equal. Different seeds give different contents of the same length.
std::string pattern(size_t size, size_t seed = 0) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed + i / 251) & 0xff);
  return s;
}

// Compares bodies without printing them: they are large and binary.
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // The four-iterator form stops at the end of the shorter string, so for a truncated body the
  // reported offset is its length: 12288 bytes of an expected 24576 give a first difference at
  // 12288.
  auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  return ::testing::AssertionFailure() << actual.size() << " bytes instead of " << expected.size()
                                       << ", first difference at " << (diff.first - actual.begin());
}

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the function returns and the server can read all of it.
  std::ofstream(path, std::ios::binary) << content;
}

// Gives each test its own folder tree and running server. Only "served" is handed to the server;
// secret.txt lies one level above it, so any answer containing its text proves an escape.
// GoogleTest builds a new fixture object for each test, which is why the tests can count recorded
// requests from zero.
class FileServingTest : public ::testing::Test {
 protected:
  // Static because the initializer of server_ needs it before SetUp runs. The process id keeps
  // test processes that run at the same time out of each other's folders.
  static fs::path base() {
    return fs::temp_directory_path() / ("devserver-files-" + std::to_string(::getpid()));
  }

  void SetUp() override {
    // Clears what an interrupted run with the same process id may have left; create_symlink would
    // throw if the link already existed.
    fs::remove_all(base());
    writeFile(base() / "served" / "data.bin", content_);
    writeFile(base() / "served" / "sub dir" / "small.txt", "hello");
    writeFile(base() / "served" / "empty.bin", "");
    writeFile(base() / "secret.txt", "SECRET-CONTENT");
    fs::create_symlink(base() / "secret.txt", base() / "served" / "link-out");
    // This link points to the parent of the served folder, so the tree loops back into itself.
    // remove_all deletes links without following them, so the cleanup still ends.
    fs::create_directory_symlink(base(), base() / "served" / "dir-out");
    fs::create_symlink(base() / "served" / "data.bin", base() / "served" / "link-in");
    server_.start();
  }
  void TearDown() override {
    // The server stops before its files go. StopEndsAStall has already stopped it by then, so
    // stop() has to accept a second call.
    server_.stop();
    fs::remove_all(base());
  }

  // A request that gets no answer within the timeout comes back with CURLE_OPERATION_TIMEDOUT in
  // reply.code instead of hanging the test.
  Reply get(const std::string& path, std::vector<std::string> headers = {},
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return fetch({"GET", server_.url(path), std::move(headers), std::nullopt, timeout});
  }
  Reply head(const std::string& path, std::vector<std::string> headers = {}) {
    return fetch({"HEAD", server_.url(path), std::move(headers), std::nullopt});
  }
  // Sends the spec as a raw header, so malformed values such as "bytes=x-5" reach the server
  // exactly as written.
  Reply range(const std::string& spec, const std::string& path = "/files/data.bin") {
    return get(path, {"Range: " + spec});
  }

  const std::string content_ = pattern(kSize);
  // Constructed before the folder exists; SetUp creates the files first and only then calls
  // start().
  DevServer server_{Options{.filesRoot = base() / "served"}};
};

TEST_F(FileServingTest, HeadGivesTheSizeAndRecordsPlayer) {
  Reply reply = head("/files/data.bin", {"Player: player-7"});
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Length"), "50000");
  EXPECT_TRUE(reply.body.empty());
  EXPECT_EQ(head("/files/sub%20dir/small.txt").header("Content-Length"), "5");
  EXPECT_EQ(head("/files/empty.bin").header("Content-Length"), "0");

  auto recorded = server_.requests();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].method, "HEAD");
  EXPECT_EQ(recorded[0].header("Player"), "player-7");
  // The recorded path is the percent-decoded one: "%20" was sent and a space is expected here.
  EXPECT_EQ(recorded[1].path, "/files/sub dir/small.txt");
}

// Checks status, body and both length headers for each form of range. Bounds are inclusive, so
// "bytes=24576-49151" is 49151 - 24576 + 1 = 24576 bytes. A suffix counts from the end: "-100"
// starts at 50000 - 100 = 49900, and one longer than the file yields all of it, still as 206. A
// header that cannot be read as one byte range is ignored and answered with 200 and the whole
// file.
TEST_F(FileServingTest, RangesAreAnsweredExactly) {
  struct Case {
    std::string spec;
    long status;
    size_t first, last;  // inclusive; for 200 the whole file
  } cases[] = {
      {"bytes=0-24575", 206, 0, 24575},
      {"bytes=24576-49151", 206, 24576, 49151},
      {"bytes=49152-49999", 206, 49152, 49999},
      {"bytes=49152-73727", 206, 49152, 49999},  // past the end: cut to the end
      {"bytes=49999-49999", 206, 49999, 49999},
      {"bytes=100-", 206, 100, 49999},
      {"bytes=-100", 206, 49900, 49999},
      {"bytes=-60000", 206, 0, 49999},
      {"bytes=5-2", 200, 0, 49999},  // not a valid range: ignored
      {"bytes=0-1,5-6", 200, 0, 49999},
      {"items=0-5", 200, 0, 49999},
      {"bytes=x-5", 200, 0, 49999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    Reply reply = range(c.spec);
    // Ends the test at the first transport error, as the checks below would then compare an
    // incomplete reply.
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(sameBytes(reply.body, content_.substr(c.first, c.last - c.first + 1)));
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.last - c.first + 1));
    if (c.status == 206) {
      EXPECT_EQ(reply.header("Content-Range"),
                "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/50000");
    } else {
      // A 200 answer must not carry Content-Range, or a client could take the whole file for a
      // part.
      EXPECT_EQ(reply.header("Content-Range"), std::nullopt);
    }
  }
  Reply whole = get("/files/data.bin");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(sameBytes(whole.body, content_));

  auto recorded = server_.requests();
  // One request per case plus the plain GET, 13 in all; the last must have no Range header because
  // get() adds none of its own.
  ASSERT_EQ(recorded.size(), std::size(cases) + 1);
  EXPECT_EQ(recorded[0].header("Range"), "bytes=0-24575");
  EXPECT_EQ(recorded.back().header("Range"), std::nullopt);
}

TEST_F(FileServingTest, UnsatisfiableRanges) {
  for (std::string spec : {"bytes=50000-50010", "bytes=60000-", "bytes=-0"}) {
    SCOPED_TRACE(spec);
    Reply reply = range(spec);
    EXPECT_EQ(reply.status, 416);
    EXPECT_EQ(reply.header("Content-Range"), "bytes */50000");
    EXPECT_TRUE(reply.body.empty());
  }
  // An empty file has no byte 0, so even a range starting at 0 cannot be satisfied.
  EXPECT_EQ(range("bytes=0-10", "/files/empty.bin").status, 416);
}

// The decision depends on where the decoded path finally leads, not on its spelling: encoded dots
// and slashes, absolute paths and links that leave the folder give 403, while a link or detour
// ending inside is served. A missing file and a directory give 404. The "/../" cases work only
// because fetch sets CURLOPT_PATH_AS_IS; otherwise libcurl would collapse them before sending.
TEST_F(FileServingTest, PathsStayInsideTheFolder) {
  struct Case {
    const char* path;
    long status;
  } cases[] = {
      {"/files/../secret.txt", 403},
      {"/files/%2e%2e/secret.txt", 403},
      {"/files/sub%20dir/../../secret.txt", 403},
      {"/files/sub%20dir%2f..%2f..%2fsecret.txt", 403},
      {"/files//etc/passwd", 403},
      {"/files/%2fetc%2fpasswd", 403},
      {"/files/..%5csecret.txt", 403},
      {"/files/link-out", 403},
      {"/files/dir-out/secret.txt", 403},
      {"/files/dir-out/served/data.bin", 200},  // out and back in: the file itself is inside
      {"/files/missing.bin", 404},
      {"/files/sub%20dir", 404},
      {"/files/", 404},
      {"/files/link-in", 200},
      {"/files/./sub%20dir/./small.txt", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply reply = get(c.path);
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, c.status);
    if (c.status != 200) {
      // The status alone is not enough: a refusal must not carry the protected file's text in its
      // body either.
      EXPECT_EQ(reply.body.find("SECRET"), std::string::npos);
    }
  }
  // HEAD has to be confined as well, since its Content-Length would reveal that a file outside
  // exists and how large it is.
  EXPECT_EQ(head("/files/../secret.txt").status, 403);
  EXPECT_EQ(fetch({"POST", server_.url("/files/data.bin"), {}, std::string("x")}).status, 404);
}

// Runs one fault after another against the same file. Each case sends the same valid range,
// including the HEAD ones, so a deviation from the normal 206 and 24576 bytes comes from the fault
// and not from the request.
TEST_F(FileServingTest, FaultModes) {
  const std::vector<std::string> ranged = {"Range: bytes=0-24575"};
  struct Case {
    const char* name;
    FileFaultKind kind;
    const char* method;
    // The checks that compare bodies capture the fixture to reach content_; the others need only
    // the reply.
    std::function<void(const Reply&)> check;
  } cases[] = {
      {"404", FileFaultKind::NotFound, "GET", [](const Reply& r) { EXPECT_EQ(r.status, 404); }},
      {"404 head", FileFaultKind::NotFound, "HEAD", [](const Reply& r) { EXPECT_EQ(r.status, 404); }},
      {"416", FileFaultKind::RangeNotSatisfiable, "GET",
       [](const Reply& r) {
         EXPECT_EQ(r.status, 416);
         // The requested range 0-24575 does exist in the file, so this 416 can only be the fault's
         // doing.
         EXPECT_EQ(r.header("Content-Range"), "bytes */50000");
       }},
      {"500", FileFaultKind::ServerError, "GET", [](const Reply& r) { EXPECT_EQ(r.status, 500); }},
      {"500 head", FileFaultKind::ServerError, "HEAD", [](const Reply& r) { EXPECT_EQ(r.status, 500); }},
      {"head without length", FileFaultKind::HeadWithoutLength, "HEAD",
       [](const Reply& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.header("Content-Length"), std::nullopt);
       }},
      {"get unaffected by head fault", FileFaultKind::HeadWithoutLength, "GET",
       [this](const Reply& r) {
         EXPECT_EQ(r.status, 206);
         // The fault applies to HEAD alone; a GET under it still honours the range.
         EXPECT_TRUE(sameBytes(r.body, content_.substr(0, 24576)));
       }},
      {"head zero length", FileFaultKind::HeadZeroLength, "HEAD",
       [](const Reply& r) {
         EXPECT_EQ(r.status, 200);
         // Looks at all values, because header() returns only the first and would hide a second
         // Content-Length with the real size.
         EXPECT_THAT(r.values("Content-Length"), ::testing::ElementsAre("0"));
       }},
      {"ignore range", FileFaultKind::IgnoreRange, "GET",
       [this](const Reply& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.header("Content-Range"), std::nullopt);
         EXPECT_TRUE(sameBytes(r.body, content_));
       }},
      {"empty body", FileFaultKind::EmptyBody, "GET",
       [](const Reply& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.header("Content-Length"), "0");
         EXPECT_TRUE(r.body.empty());
       }},
      {"close mid body", FileFaultKind::CloseMidBody, "GET",
       [this](const Reply& r) {
         // The headers promise 24576 bytes but the connection closes after half of them, 12288.
         // curl reports the shortfall as a partial file, and the bytes that did arrive stay in the
         // reply.
         EXPECT_EQ(r.code, CURLE_PARTIAL_FILE);
         EXPECT_EQ(r.status, 206);
         EXPECT_EQ(r.header("Content-Length"), "24576");
         EXPECT_TRUE(sameBytes(r.body, content_.substr(0, 12288)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call has to replace the fault of the previous case, as nothing is cleared between
    // iterations.
    server_.setFileFault(FileFault{.kind = c.kind});
    Reply reply = fetch({c.method, server_.url("/files/data.bin"), ranged, std::nullopt});
    if (c.kind != FileFaultKind::CloseMidBody) {
      EXPECT_EQ(reply.code, CURLE_OK);
    }
    c.check(reply);
  }
  server_.clearFileFaults();
  Reply normal = range("bytes=0-24575");
  EXPECT_EQ(normal.status, 206);
  EXPECT_TRUE(sameBytes(normal.body, content_.substr(0, 24576)));
}

TEST_F(FileServingTest, StallOutlastsClientTimeout) {
  server_.setFileFault(FileFault{.kind = FileFaultKind::Stall, .stall = std::chrono::seconds(30)});
  // The client gives up after 300 ms, long before the 30-second stall ends. The next request
  // allows only 10 seconds, so it must not have to wait behind this one.
  EXPECT_EQ(get("/files/data.bin", {}, std::chrono::milliseconds(300)).code, CURLE_OPERATION_TIMEDOUT);
  server_.setFileFault(FileFault{.kind = FileFaultKind::Stall, .stall = std::chrono::milliseconds(50)});
  Reply late = range("bytes=10-19");
  EXPECT_EQ(late.status, 206);  // after the stall the answer is normal
  EXPECT_TRUE(sameBytes(late.body, content_.substr(10, 10)));
}

// The count starts at 1 and takes in requests of different methods: the HEAD is number 1, so the
// first GET is number 2 and fails. Later requests are normal again without clearing the fault.
TEST_F(FileServingTest, FaultForTheNthRequestOnly) {
  server_.setFileFault(FileFault{.kind = FileFaultKind::ServerError, .nth = 2});
  EXPECT_EQ(head("/files/data.bin").status, 200);
  EXPECT_EQ(range("bytes=0-9").status, 500);
  EXPECT_EQ(range("bytes=0-9").status, 206);
  EXPECT_EQ(range("bytes=0-9").status, 206);
}

TEST_F(FileServingTest, PathFaultWinsOverGlobal) {
  server_.setFileFault(FileFault{.kind = FileFaultKind::NotFound});
  // Path faults are keyed by the decoded path relative to the served folder, with a real space and
  // no "/files/" prefix.
  server_.setFileFault("sub dir/small.txt", FileFault{.kind = FileFaultKind::EmptyBody});
  // None as a path fault is an exemption: it shields this file from the global 404.
  server_.setFileFault("data.bin", FileFault{.kind = FileFaultKind::None});
  EXPECT_TRUE(sameBytes(get("/files/data.bin").body, content_));
  Reply empty = get("/files/sub%20dir/small.txt");
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.body.empty());
  // This file exists and has no entry of its own, so the global fault applies.
  EXPECT_EQ(get("/files/empty.bin").status, 404);
}

TEST_F(FileServingTest, StopEndsAStall) {
  server_.setFileFault(FileFault{.kind = FileFaultKind::Stall, .stall = std::chrono::minutes(10)});
  Reply reply;
  // The client runs on its own thread because get() blocks until the stall is broken. reply may be
  // read only after join().
  std::thread client([&] { reply = get("/files/data.bin", {}, std::chrono::seconds(60)); });
  // Waits until the server has the request, so that stop() meets a stalled answer and not a client
  // that has yet to connect.
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(10)));
  server_.stop();
  client.join();
  EXPECT_NE(reply.code, CURLE_OK);
  // Together with the check above this shows that the server ended the connection; a client that
  // ran into its own 60-second limit would report a timeout.
  EXPECT_NE(reply.code, CURLE_OPERATION_TIMEDOUT);
}

TEST(LargeFileTest, StreamsRangesOfA64MiBFile) {
  const fs::path dir = fs::temp_directory_path() / ("devserver-large-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Three bytes over 64 MiB, 67108867 in all, so the size is not a multiple of a usual block size.
  constexpr std::uint64_t kLarge = 64ull * 1024 * 1024 + 3;
  const std::string head = pattern(4096, 1), tail = pattern(4096, 2);
  {
    std::ofstream out(dir / "big.bin", std::ios::binary);
    out << head;
    // Seeking past the end leaves a gap that reads as zeros, so only 8192 bytes are written. The
    // enclosing block closes the stream before the server opens the file.
    out.seekp(static_cast<std::streamoff>(kLarge - tail.size()));
    out << tail;
  }
  DevServer server(Options{.filesRoot = dir});
  server.start();
  Reply size = fetch({"HEAD", server.url("/files/big.bin"), {}, std::nullopt});
  EXPECT_EQ(size.header("Content-Length"), std::to_string(kLarge));

  // The request ends 100 bytes past the file, so the server must cut it to last = 67108866. The
  // 24576 bytes returned are 20480 zeros from the gap followed by the 4096-byte tail.
  const std::uint64_t last = kLarge - 1, first = kLarge - 24576;
  Reply end = fetch({"GET", server.url("/files/big.bin"),
                     {"Range: bytes=" + std::to_string(first) + "-" + std::to_string(last + 100)}, std::nullopt});
  EXPECT_EQ(end.status, 206);
  EXPECT_EQ(end.header("Content-Range"),
            "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(kLarge));
  // An assertion, since the substr calls below would throw on a body that is too short.
  ASSERT_EQ(end.body.size(), 24576u);
  EXPECT_TRUE(sameBytes(end.body.substr(24576 - tail.size()), tail));
  EXPECT_TRUE(sameBytes(end.body.substr(0, 24576 - tail.size()), std::string(24576 - tail.size(), 0)));

  Reply whole = fetch({"GET", server.url("/files/big.bin"), {}, std::nullopt, std::chrono::seconds(60)});
  EXPECT_EQ(whole.code, CURLE_OK);
  // Of the whole download only the length and both ends are compared; the zeros between them are
  // not.
  ASSERT_EQ(whole.body.size(), kLarge);
  EXPECT_TRUE(sameBytes(whole.body.substr(0, head.size()), head));
  EXPECT_TRUE(sameBytes(whole.body.substr(kLarge - tail.size()), tail));
  server.stop();
  fs::remove_all(dir);
}

// Without a filesRoot the server still runs, and a request under "/files/" is a plain 404.
TEST(NoFilesFolderTest, FilesAreNotFound) {
  DevServer server;
  server.start();
  EXPECT_EQ(fetch({"GET", server.url("/files/anything"), {}, std::nullopt}).status, 404);
}

}  // namespace
}  // namespace devserver
