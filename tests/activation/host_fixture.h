// What the host-side tests share: a fresh local folder per test, and a child process in which the
// library loads afresh (each test already runs in its own process under ctest).
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "support/child_process.h"

namespace testhost {

// A new temporary folder per test, removed after it, with the library's local folder pointed at
// it or at `local` inside it (so a test can keep files of its own beside the library's).
// Fixtures that add to SetUp or TearDown call these first and last.
class HostFolderTest : public ::testing::Test {
 protected:
  explicit HostFolderTest(std::string local = "") : local_(std::move(local)) {}

  void SetUp() override {
    char pattern[] = "/tmp/tessera-host-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    setenv("TESSERA_LOCAL_FOLDER", localFolder().c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path localFolder() const { return local_.empty() ? folder_ : folder_ / local_; }

  std::filesystem::path folder_;

 private:
  std::string local_;
};

}  // namespace testhost
