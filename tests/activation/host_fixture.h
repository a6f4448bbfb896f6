// What the host-side tests share: a fresh local folder per test, and a child process in which the
// library loads afresh (each test already runs in its own process under ctest).
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "child_process.h"

namespace testhost {

// Points the library's local folder at a new temporary folder, removed after the test.
class HostFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tessera-host-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    setenv("TESSERA_LOCAL_FOLDER", folder_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string folder_;
};

}  // namespace testhost
