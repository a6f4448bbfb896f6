#include "GCS/downloader.h"

#include <gtest/gtest.h>

#include <atomic>

#include <thread>

#include "download_fixture.h"
#include "platform/errors.h"

namespace GCS::test {
namespace {

using Code = Downloader::ErrorCode;
// Reports keeps codes as plain integers, so the enum is cast before any comparison with a recorded
// failure.
constexpr int32_t kUnknown = static_cast<int32_t>(Code::Unknown);

class EngineTest : public DownloadTest {
 protected:
  // An engine for "a.bin.tmp" in "DLC\" that reports into reports_.
  std::shared_ptr<Downloader> engine(int32_t id = 7) { return engineReportingTo(reports_, id); }
  // The same, reporting into `into` (one case of a table).
  std::shared_ptr<Downloader> engineReportingTo(Reports& into, int32_t id = 7) {
    auto e = std::make_shared<Downloader>(id, t_.services);
    e->fileUrl = "http://127.0.0.1:1/files/a.bin";
    e->filePath = "DLC\\";
    e->fileName = "a.bin.tmp";
    e->player = "player-1";
    e->originalFileName = "a.bin";
    e->onDownloadProgress = [&into](int32_t id, uint64_t c, uint64_t total) { into.progress(id, c, total); };
    e->onDownloadFailed = [&into](int32_t, Code code, const std::string& msg) {
      into.failed(static_cast<int32_t>(code), msg);
    };
    e->onDownloadFinished = [&into](int32_t, const std::string& name) { into.finished(name); };
    return e;
  }
  void run(std::shared_ptr<Downloader> e) {
    e->Download();
    ASSERT_TRUE(reports_.waitDone()) << "no final report";
    ASSERT_TRUE(t_.scheduler->waitIdle());
  }
  void expectFailure(int32_t code, const std::string& message) {
    ASSERT_EQ(reports_.failures().size(), 1u);
    EXPECT_EQ(reports_.failures()[0].first, code);
    EXPECT_EQ(reports_.failures()[0].second, message);
    EXPECT_TRUE(reports_.finishes().empty());
  }

  // Holds one download's reports. Tests that run several use a local Reports per round, since
  // failures()[0] here would stay the first round's.
  Reports reports_;
  // 50,000 is 2 * 24,576 + 848, which gives two full ranges and a short last one.
  std::string file_ = patternBytes(50000);
};

TEST_F(EngineTest, FreshDownloadAsksTheSizeThenThreeRangesAndReportsEveryPiece) {
  t_.http->setHandler(servingFile(file_));
  run(engine());
  // The finish carries originalFileName, while the bytes are still under the temporary name: the
  // engine itself does not rename the file.
  ASSERT_EQ(reports_.finishes(), std::vector<std::string>{"a.bin"});
  EXPECT_EQ(readFile(dlc("a.bin.tmp")), file_);

  const auto requests = t_.http->requests();
  // One HEAD and three GETs. Nothing was on disk at the start, so there is no old head to fetch
  // again.
  ASSERT_EQ(requests.size(), 4u) << "the replace pass of a fresh download sends nothing";
  EXPECT_EQ(requests[0].method, platform::HttpMethod::Head);
  // The whole header list is compared, so an extra header fails the test as well. Player goes with
  // the HEAD and is absent from the GET checked below.
  EXPECT_EQ(requests[0].headers, (std::vector<platform::HttpHeader>{{"Player", "player-1"}}));
  EXPECT_EQ(ranges(), (std::vector<std::string>{"0-24575", "24576-49151", "49152-49999"}));
  EXPECT_EQ(requests[1].headers, (std::vector<platform::HttpHeader>{
                                     {"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}, {"Range", "bytes=0-24575"}}));

  const auto progress = reports_.progressReports();
  // Each full range gives 24 pieces of 1,024 bytes and the last 848 bytes give one more: 24 + 24 +
  // 1 = 49.
  EXPECT_EQ(progress.size(), 49u);
  uint64_t previous = 0;
  for (const auto& p : progress) {
    EXPECT_EQ(p.id, 7);
    EXPECT_EQ(p.total, 50000u);
    // Strictly rising values rule out a repeated report, and the step limit rules out a skipped
    // piece. Only the last step is shorter, at 848 bytes.
    EXPECT_GT(p.current, previous);
    EXPECT_LE(p.current - previous, 1024u);
    previous = p.current;
  }
  EXPECT_EQ(progress.back().current, 50000u);
  EXPECT_EQ(loggedWith("Downloader::FileExists "), 1u) << "no temporary file: one look-up line";
}

TEST_F(EngineTest, EmptyPlayerSendsAnEmptyHeaderValue) {
  t_.http->setHandler(servingFile(file_));
  auto e = engine();
  e->player.clear();
  run(e);
  // An empty player does not drop the header; it is sent with an empty value.
  EXPECT_EQ(t_.http->requests()[0].headers, (std::vector<platform::HttpHeader>{{"Player", ""}}));
}

TEST_F(EngineTest, ResumeFetchesTheTailThenTheOldHeadAgain) {
  makeDlc();
  std::string partial = file_.substr(0, 30000);
  partial[100] ^= 0x55;  // a damaged byte in the head is fetched over
  writeFile(dlc("a.bin.tmp"), partial);
  t_.http->setHandler(servingFile(file_));
  run(engine());
  ASSERT_EQ(reports_.finishes().size(), 1u);
  // The tail of 20,000 bytes fits in one range. The old 30,000 bytes then take two: 24,576 and the
  // remaining 5,424.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"30000-49999", "0-24575", "24576-29999"}));
  EXPECT_EQ(readFile(dlc("a.bin.tmp")), file_);

  const auto progress = reports_.progressReports();
  ASSERT_FALSE(progress.empty());
  // The append pass counts from the length already on disk, so even its first report is above
  // 30,000.
  EXPECT_GT(progress.front().current, 30000u);
  EXPECT_EQ(progress.front().total, 50000u);
  // The total tells the passes apart: the file size, 50,000, while appending and the old length,
  // 30,000, while replacing. The loop stops at the first report of the replace pass.
  size_t replaceFrom = 0;
  while (replaceFrom < progress.size() && progress[replaceFrom].total == 50000u) ++replaceFrom;
  ASSERT_LT(replaceFrom, progress.size());
  EXPECT_EQ(progress[replaceFrom - 1].current, 50000u);
  EXPECT_LE(progress[replaceFrom].current, 1024u) << "the replace pass counts again from the start";
  EXPECT_EQ(progress.back().current, 30000u);
  EXPECT_EQ(progress.back().total, 30000u);
  EXPECT_EQ(loggedWith("Downloader::FileExists "), 0u);
}

TEST_F(EngineTest, TemporaryFileOfFullLengthIsFetchedAgainInFull) {
  makeDlc();
  // The old length equals the server's size, so no tail is missing and all 50,000 bytes count as
  // old head. The filler differs from the served bytes, which shows that the content is really
  // overwritten.
  writeFile(dlc("a.bin.tmp"), std::string(50000, 'x'));
  t_.http->setHandler(servingFile(file_));
  run(engine());
  ASSERT_EQ(reports_.finishes().size(), 1u);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"0-24575", "24576-49151", "49152-49999"}));
  EXPECT_EQ(readFile(dlc("a.bin.tmp")), file_);
}

TEST_F(EngineTest, TemporaryFileLongerThanTheServersFileFailsWithoutAnyGet) {
  makeDlc();
  // One byte over the size is enough to fail. The check needs the HEAD's answer, so that request
  // is still sent, but no GET follows.
  writeFile(dlc("a.bin.tmp"), std::string(50001, 'x'));
  t_.http->setHandler(servingFile(file_));
  run(engine());
  expectFailure(kUnknown, "Filesize is too large..");
  EXPECT_TRUE(ranges().empty());
  EXPECT_EQ(readFile(dlc("a.bin.tmp")).size(), 50001u) << "the file stays";
}

TEST_F(EngineTest, MissingFolderOrNameFailsAtOnceWithoutARequest) {
  // The first round clears the folder and the second the name; either one missing gives the same
  // message.
  for (int which = 0; which < 2; ++which) {
    Reports reports;
    auto e = engine();
    (which == 0 ? e->filePath : e->fileName).clear();
    e->onDownloadFailed = [&](int32_t, Code code, const std::string& msg) {
      reports.failed(static_cast<int32_t>(code), msg);
    };
    e->Download();
    // There is no wait here on purpose of the check: the failure must already be recorded when
    // Download returns.
    ASSERT_EQ(reports.failures().size(), 1u) << "reported before Download returned";
    EXPECT_EQ(reports.failures()[0], std::make_pair(kUnknown, std::string("Bad file path or name")));
  }
  EXPECT_TRUE(t_.http->requests().empty());
}

TEST_F(EngineTest, UnusableUrlIsReportedBeforeDownloadReturns) {
  // An empty URL, one without a scheme and one with a scheme other than HTTP all end as a size of
  // 0, each with one log line.
  for (const char* url : {"", "files/a.bin", "ftp://127.0.0.1/a.bin"}) {
    SCOPED_TRACE(url);
    Reports reports;
    auto e = engine();
    e->fileUrl = url;
    e->onDownloadFailed = [&](int32_t, Code code, const std::string& msg) {
      reports.failed(static_cast<int32_t>(code), msg);
    };
    // The log keeps the lines of earlier rounds, so only the difference counts.
    const size_t before = loggedWith("Downloader::ReceiveFileSize ");
    e->Download();
    ASSERT_EQ(reports.failures().size(), 1u);
    EXPECT_EQ(reports.failures()[0], std::make_pair(kUnknown, std::string("File Size can not be 0")));
    EXPECT_EQ(loggedWith("Downloader::ReceiveFileSize "), before + 1);
  }
  EXPECT_TRUE(t_.http->requests().empty());
}

TEST_F(EngineTest, SizeRequestFailuresCarryTheirCodes) {
  struct Case {
    const char* what;
    std::function<void(platform::FakeHttpClient&)> script;
    Code code;
    bool logged;
  };
  const Case cases[] = {
      {"404", [](auto& h) { h.reply(404, "", {}, "Not Found"); }, Code::Unknown, true},
      {"500", [](auto& h) { h.reply(500, ""); }, Code::Unknown, true},
      {"no Content-Length", [](auto& h) { h.reply(200, ""); }, Code::Unknown, false},
      {"Content-Length 0", [](auto& h) { h.reply(200, "", {{"Content-Length", "0"}}); }, Code::Unknown, false},
      {"Content-Length not a number", [](auto& h) { h.reply(200, "", {{"Content-Length", "12a"}}); }, Code::Unknown, true},
      {"time-out", [](auto& h) { h.fail(platform::hr::WININET_E_TIMEOUT_); }, Code::Timeout, true},
      {"unresolved", [](auto& h) { h.fail(platform::hr::WININET_E_NAME_NOT_RESOLVED_); }, Code::UnresolvedHost, true},
      {"refused", [](auto& h) { h.fail(platform::hr::WININET_E_CANNOT_CONNECT_); }, Code::CannotConnect, true},
      {"other", [](auto& h) { h.fail(E_FAIL); }, Code::Unknown, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reports reports;
    auto e = engineReportingTo(reports);
    c.script(*t_.http);
    const size_t before = loggedWith("Downloader::ReceiveFileSize ");
    e->Download();
    ASSERT_TRUE(reports.waitDone());
    EXPECT_EQ(reports.failures()[0], std::make_pair(static_cast<int32_t>(c.code), std::string("File Size can not be 0")));
    EXPECT_EQ(loggedWith("Downloader::ReceiveFileSize "), before + (c.logged ? 1 : 0));
  }
  EXPECT_TRUE(ranges().empty());
}

TEST_F(EngineTest, ErrorStatusDuringTheAppendPassKeepsEarlierChunks) {
  for (int status : {416, 500}) {
    SCOPED_TRACE(status);
    Reports reports;
    auto serve = servingFile(file_);
    t_.http->setHandler([&, serve](const platform::HttpRequest& r) {
      if (rangeOf(r) == "24576-49151") return platform::HttpResponse{status, "", {}, "garbage body", false};
      return serve(r);
    });
    auto e = engineReportingTo(reports);
    const size_t before = loggedWith("Downloader::DowloadChunk ");
    std::filesystem::remove(dlc("a.bin.tmp"));
    e->Download();
    ASSERT_TRUE(reports.waitDone());
    EXPECT_EQ(reports.failures()[0], std::make_pair(kUnknown, std::string("File append failed")));
    EXPECT_EQ(loggedWith("Downloader::DowloadChunk "), before + 1);
    EXPECT_EQ(readFile(dlc("a.bin.tmp")), file_.substr(0, 24576)) << "nothing of the error body is written";
  }
}

TEST_F(EngineTest, FailureDuringTheReplacePassIsReportedAsSuch) {
  makeDlc();
  writeFile(dlc("a.bin.tmp"), file_.substr(0, 30000));
  auto serve = servingFile(file_);
  t_.http->setHandler([serve](const platform::HttpRequest& r) {
    // The append pass starts at 30,000, so here this range is asked for only by the replace pass.
    if (rangeOf(r) == "0-24575") return platform::HttpResponse{500, "", {}, "", false};
    return serve(r);
  });
  run(engine());
  expectFailure(kUnknown, "File replace failed");
  EXPECT_EQ(readFile(dlc("a.bin.tmp")), file_) << "the append pass completed the file";
}

TEST_F(EngineTest, WholeFileAnsweredAtOffsetZeroEndsAfterOneRequest) {
  auto serve = servingFile(file_);
  t_.http->setHandler([&, serve](const platform::HttpRequest& r) {
    if (r.method == platform::HttpMethod::Head) return serve(r);
    // A 200 is acceptable at offset 0 because its body starts where the range does. All 50,000
    // bytes are taken from it, which leaves nothing to ask for.
    return platform::HttpResponse{200, "OK", {}, file_, false};
  });
  run(engine());
  ASSERT_EQ(reports_.finishes().size(), 1u);
  EXPECT_EQ(ranges(), std::vector<std::string>{"0-24575"});
  EXPECT_EQ(readFile(dlc("a.bin.tmp")), file_);
  EXPECT_EQ(reports_.progressReports().back().current, 50000u);
}

// A server that ignores "Range" would otherwise write the file's start at a resume offset, and one
// that answers with no bytes would have the loop ask for the same range for ever.
TEST_F(EngineTest, AnswersThatAreNotTheAskedRangeFailTheChunkWritingNothing) {
  struct Case {
    const char* what;
    platform::HttpResponse answer;
  };
  const Case cases[] = {
      {"200 with the whole file", {200, "OK", {}, "", false}},
      {"206 of another range", {206, "", {{"Content-Range", "bytes 0-24575/50000"}}, "", false}},
      {"206 without Content-Range", {206, "", {}, "", false}},
      {"206 of a file that changed", {206, "", {{"Content-Range", "bytes 24576-49151/60000"}}, "", false}},
      {"206 with a malformed Content-Range", {206, "", {{"Content-Range", "bytes 24576-49151/x"}}, "", false}},
      {"empty 206", {206, "", {{"Content-Range", "bytes 24576-49151/50000"}}, "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reports reports;
    auto answer = c.answer;
    if (answer.status == 200) answer.body = file_;
    if (answer.status == 206 && std::string(c.what) != "empty 206") answer.body = file_.substr(0, 24576);
    auto serve = servingFile(file_);
    t_.http->setHandler([answer, serve](const platform::HttpRequest& r) {
      return rangeOf(r) == "24576-49151" ? answer : serve(r);
    });
    std::filesystem::remove(dlc("a.bin.tmp"));
    auto e = engineReportingTo(reports);
    const size_t before = loggedWith("Downloader::DowloadChunk ");
    e->Download();
    ASSERT_TRUE(reports.waitDone());
    ASSERT_TRUE(t_.scheduler->waitIdle());
    EXPECT_EQ(reports.failures()[0], std::make_pair(kUnknown, std::string("File append failed")));
    EXPECT_EQ(loggedWith("Downloader::DowloadChunk "), before + 1);
    EXPECT_EQ(readFile(dlc("a.bin.tmp")), file_.substr(0, 24576));
  }
}

// The HEAD said 50,000 bytes; the file answered at offset 0 is another one.
TEST_F(EngineTest, AnswerAtOffsetZeroOfAnotherSizeFailsTheChunk) {
  const std::string next = patternBytes(60000, 9);
  struct Case {
    const char* what;
    platform::HttpResponse answer;
    const char* logPrefix;
    std::string written;
  };
  const Case cases[] = {
      {"206 with another total", {206, "", {{"Content-Range", "bytes 0-24575/60000"}}, next.substr(0, 24576), false},
       "Downloader::DowloadChunk the file changed on the server", ""},
      {"200 with a longer Content-Length", {200, "OK", {{"Content-Length", "60000"}}, next, false},
       "Downloader::DowloadChunk the file changed on the server", ""},
      {"200 with a shorter Content-Length", {200, "OK", {{"Content-Length", "40000"}}, next.substr(0, 40000), false},
       "Downloader::DowloadChunk the file changed on the server", ""},
      {"200 with a Content-Length that is no number", {200, "OK", {{"Content-Length", "5e4"}}, file_, false},
       "Downloader::DowloadChunk ", ""},
      // Without a length to tell, the change shows only when the body runs past the size; what was
      // written is the new version's head, which the next download's replace pass fetches again.
      {"200 without Content-Length, longer", {200, "OK", {}, next, false},
       "Downloader::SaveChunk the file changed on the server", next.substr(0, 50000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reports reports;
    auto serve = servingFile(file_);
    t_.http->setHandler([&c, serve](const platform::HttpRequest& r) {
      return r.method == platform::HttpMethod::Head ? serve(r) : c.answer;
    });
    std::filesystem::remove(dlc("a.bin.tmp"));
    auto e = engineReportingTo(reports);
    const size_t before = loggedWith(c.logPrefix);
    e->Download();
    ASSERT_TRUE(reports.waitDone());
    ASSERT_TRUE(t_.scheduler->waitIdle());
    EXPECT_EQ(reports.failures()[0], std::make_pair(kUnknown, std::string("File append failed")));
    EXPECT_EQ(loggedWith(c.logPrefix), before + 1);
    EXPECT_EQ(readFile(dlc("a.bin.tmp")), c.written);
  }
}

// A range's body is one write, made when its answer ends, and a whole-file answer is written every
// 24,576 bytes on the way; so a write that fails takes what it carried, while progress still comes
// after every 1,024 bytes and never for bytes not written.
TEST_F(EngineTest, EachRangeIsOneWriteWithProgressPerPiece) {
  struct Case {
    const char* what;
    bool wholeFile;
    size_t delivery;
    uint64_t failingWrite;
    size_t written;
    size_t reports;
  };
  const Case cases[] = {
      // 10, 10 and 5 pieces for the deliveries of 10,000, 10,000 and 4,576 bytes
      {"ranges in deliveries of 10,000", false, 10000, 2, 24576, 25},
      {"ranges in deliveries of 1,024", false, 1024, 3, 49152, 48},
      {"the whole file in one answer", true, 1024, 2, 24576, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reports reports;
    auto serve = servingFile(file_);
    t_.http->setHandler([&, serve](const platform::HttpRequest& r) {
      if (c.wholeFile && r.method == platform::HttpMethod::Get) return platform::HttpResponse{200, "OK", {}, file_, false};
      return serve(r);
    });
    t_.http->setChunkSize(c.delivery);
    std::filesystem::remove(dlc("a.bin.tmp"));
    t_.storage->failWritesFrom(c.failingWrite);
    auto e = engineReportingTo(reports);
    const size_t before = loggedWith("Downloader::SaveChunk write failed");
    e->Download();
    ASSERT_TRUE(reports.waitDone());
    ASSERT_TRUE(t_.scheduler->waitIdle());
    t_.storage->failWritesFrom(0);
    EXPECT_EQ(reports.failures()[0], std::make_pair(kUnknown, std::string("File append failed")));
    EXPECT_EQ(loggedWith("Downloader::SaveChunk write failed"), before + 1);
    EXPECT_EQ(readFile(dlc("a.bin.tmp")), file_.substr(0, c.written));
    const auto progress = reports.progressReports();
    ASSERT_EQ(progress.size(), c.reports);
    EXPECT_EQ(progress.back().current, c.written);
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i].current - progress[i - 1].current, 1024u);
  }
}

TEST_F(EngineTest, EmptyAnswerAtOffsetZeroFailsInsteadOfAskingAgain) {
  auto serve = servingFile(file_);
  t_.http->setHandler([serve](const platform::HttpRequest& r) {
    // With no Content-Length either, the lack of bytes is the only sign that something is wrong.
    return r.method == platform::HttpMethod::Head ? serve(r) : platform::HttpResponse{200, "OK", {}, "", false};
  });
  run(engine());
  expectFailure(kUnknown, "File append failed");
  EXPECT_EQ(ranges().size(), 1u);
}

TEST_F(EngineTest, NoByteIsWrittenPastThePassTarget) {
  // Replace pass of a 30,000-byte resume answered with the whole file at offset 0.
  makeDlc();
  writeFile(dlc("a.bin.tmp"), file_.substr(0, 30000));
  auto serve = servingFile(file_);
  t_.http->setHandler([&, serve](const platform::HttpRequest& r) {
    if (rangeOf(r) == "0-24575") return platform::HttpResponse{200, "OK", {}, file_, false};
    return serve(r);
  });
  run(engine());
  ASSERT_EQ(reports_.finishes().size(), 1u);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"30000-49999", "0-24575"}));
  EXPECT_EQ(readFile(dlc("a.bin.tmp")), file_);
  for (const auto& p : reports_.progressReports()) EXPECT_LE(p.current, p.total);

  // A 206 longer than its range: only the range is written.
  Reports reports;
  std::filesystem::remove(dlc("a.bin.tmp"));
  t_.http->setHandler([&, serve](const platform::HttpRequest& r) {
    auto answer = serve(r);
    if (rangeOf(r) == "0-24575") answer.body = file_.substr(0, 30000);
    return answer;
  });
  auto e = engineReportingTo(reports);
  e->Download();
  ASSERT_TRUE(reports.waitDone());
  EXPECT_EQ(readFile(dlc("a.bin.tmp")), file_);
}

TEST_F(EngineTest, FailingProgressCallbackFailsTheDownloadAfterThePieceIsWritten) {
  t_.http->setHandler(servingFile(file_));
  auto e = engine();
  // Atomic because the callback need not run on the test's thread.
  std::atomic<int> calls{0};
  e->onDownloadProgress = [&](int32_t, uint64_t, uint64_t) {
    ++calls;
    // The engine catches what the callback throws, logs its message and turns it into an ordinary
    // failed download.
    throw platform::Error(platform::ErrorKind::Failure, "host progress failed");
  };
  run(e);
  expectFailure(kUnknown, "File append failed");
  EXPECT_EQ(calls.load(), 1) << "nothing is reported after the failed report";
  // Progress follows the answer's end, and the next range may already be on its way when the
  // report fails: the file holds the first range, or the first two, and never the third.
  const std::string written = readFile(dlc("a.bin.tmp"));
  EXPECT_TRUE(written == file_.substr(0, 24576) || written == file_.substr(0, 49152)) << written.size();
  EXPECT_LE(ranges().size(), 2u);
  EXPECT_EQ(loggedWith("Downloader::SaveChunk host progress failed"), 1u);
}

TEST_F(EngineTest, FullDiskShowsAsAFailedWrite) {
  t_.http->setHandler(servingFile(file_));
  t_.storage->failWritesFrom(2);
  run(engine());
  expectFailure(kUnknown, "File append failed");
  EXPECT_EQ(loggedWith("Downloader::SaveChunk "), 1u);
  EXPECT_EQ(readFile(dlc("a.bin.tmp")).size(), 24576u);
}

TEST_F(EngineTest, FolderThatCannotBeCreatedFailsToOpen) {
  // A regular file takes the folder's name, so the folder cannot be made. The size request still
  // succeeds and the failure comes at opening.
  writeFile(t_.storage->pathOf("DLC"), "a file where the folder should be");
  t_.http->setHandler(servingFile(file_));
  run(engine());
  expectFailure(kUnknown, "Unable to open file for writing");
  EXPECT_EQ(loggedWith("Downloader::OpenFileForWrite "), 1u);
}

TEST_F(EngineTest, FileExistsLogsAMissingFileAndRefusedNames) {
  EXPECT_FALSE(Downloader::FileExists(*t_.storage, "DLC\\none.bin"));
  // A name that climbs out of the storage folder is answered with false and a log line, not with
  // an exception.
  EXPECT_FALSE(Downloader::FileExists(*t_.storage, "..\\outside.bin"));
  EXPECT_EQ(loggedWith("Downloader::FileExists "), 2u);
  makeDlc();
  writeFile(dlc("here.bin"), "x");
  EXPECT_TRUE(Downloader::FileExists(*t_.storage, "DLC\\here.bin"));
  // The count stays at 2: a file that is found logs nothing.
  EXPECT_EQ(loggedWith("Downloader::FileExists "), 2u);
}

}  // namespace
}  // namespace GCS::test
