// The platform tests, plus a child mode in which the binary re-executed by a test acts as a second
// process on the same settings database.
#include <gtest/gtest.h>

#include <string_view>

namespace platform {
int settingsChildMain(int argc, char** argv);  // settings_test.cpp
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--settings-child")
    return platform::settingsChildMain(argc - 2, argv + 2);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
