/*
 * Points the process's stderr at a temporary file, lets eight threads write through one shared
 * log, then restores stderr and compares the file's lines with the expected set.
 */
#include "platform/log.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace platform {
namespace {

TEST(StderrLog, EachCallIsOneWholePrefixedLineEvenFromManyThreads) {
  test::TempDir dir;
  const std::string file = dir.file("stderr.txt");
  FILE* capture = fopen(file.c_str(), "w");
  ASSERT_NE(capture, nullptr);
  // Keeps the real stderr open under another descriptor, so that it can be put back afterwards.
  const int saved = dup(STDERR_FILENO);
  dup2(fileno(capture), STDERR_FILENO);
  {
    auto log = makeStderrLog();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 100; ++i) log->write("thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(200, 'x'));
      });
    for (auto& thread : threads) thread.join();
    log->write("two\nlines");
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  fclose(capture);

  std::set<std::string> expected;
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 100; ++i) expected.insert("tessera: thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(200, 'x'));
  expected.insert("tessera: two lines");
  std::ifstream in(file);
  std::set<std::string> seen;
  // A repeated line makes insert report false. Sets are compared because the order between threads
  // is not fixed.
  for (std::string line; std::getline(in, line);) EXPECT_TRUE(seen.insert(line).second) << line;
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace platform
