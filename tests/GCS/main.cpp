// The GCS tests, plus a child mode in which the binary, re-executed by a test, runs one download
// until the test kills it.
#include <gtest/gtest.h>

#include <string_view>

namespace GCS::test {
int childMain(int argc, char** argv);  // network_download_test.cpp
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--download-child") return GCS::test::childMain(argc - 2, argv + 2);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
