/*
 * Builds small folder trees in a temporary directory and checks which helper program the lookup
 * picks from them. In one path helperPlaces turns a library folder and a relative libexec folder
 * into candidate places, and firstHelperOf picks among those. In the other, resolveHelper gets a
 * setting that names the helper itself. Both give a path and a whyMissing text, and a failed
 * lookup must leave the path empty and say why.
 */
#include "platform/helper_path.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Writes an executable (or, with `mode` 0644, a plain) file at `path`, making its folders.
void place(const fs::path& path, mode_t mode = 0755) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is written and closed by the end of this statement. The
  // mode is set afterwards because a newly created stream file has no execute bit.
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), mode);
}

// The layouts `cmake --install` and the build tree give, each with the libexec folder the build
// would have been configured with.
TEST(HelperPath, IsFoundInEveryLayoutTheLibraryComesIn) {
  struct Case {
    const char* layout;
    const char* libraryFolder;
    // Relative to libraryFolder: "../../libexec/tessera" from "stage/usr/lib/x86_64-linux-gnu"
    // leads to "stage/usr/libexec/tessera".
    const char* libexecFromLibdir;
    std::vector<const char*> helpers;  // where helpers are put
    const char* expected;              // empty: none found
  };
  const Case cases[] = {
      {"plain prefix", "opt/lib", "../libexec/tessera", {"opt/libexec/tessera/tessera-toast"},
       "opt/libexec/tessera/tessera-toast"},
      {"Debian multiarch, staged", "stage/usr/lib/x86_64-linux-gnu", "../../libexec/tessera",
       {"stage/usr/libexec/tessera/tessera-toast"}, "stage/usr/libexec/tessera/tessera-toast"},
      {"Debian layout: the old guess <libdir>/../libexec is not it", "usr/lib/x86_64-linux-gnu", "../../libexec/tessera",
       {"usr/lib/libexec/tessera/tessera-toast"}, ""},
      {"build tree, beside the library", "build/lib", "../libexec/tessera", {"build/lib/tessera-toast"},
       "build/lib/tessera-toast"},
      {"build tree, the programs' folder", "build/lib", "../libexec/tessera", {"build/bin/tessera-toast"},
       "build/bin/tessera-toast"},
      {"the install wins over the build tree", "p/lib", "../libexec/tessera",
       {"p/lib/tessera-toast", "p/libexec/tessera/tessera-toast"}, "p/libexec/tessera/tessera-toast"},
      {"nothing anywhere", "q/lib", "../libexec/tessera", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    test::TempDir dir;
    for (const char* helper : c.helpers) place(dir.path() / helper);
    const auto places = helperPlaces("tessera-toast", dir.path() / c.libraryFolder, c.libexecFromLibdir);
    const auto found = firstHelperOf("tessera-toast", places);
    // Looks at the first character, so an empty string selects the branch for a helper that is not
    // found.
    if (*c.expected) {
      // canonical() needs an existing file and resolves links and "..", so the found path must
      // come back in that resolved form.
      EXPECT_EQ(found.path, fs::canonical(dir.path() / c.expected).string());
      EXPECT_EQ(found.whyMissing, "");
    } else {
      EXPECT_EQ(found.path, "");
      // The log line names every place it looked.
      EXPECT_NE(found.whyMissing.find("tessera-toast"), std::string::npos) << found.whyMissing;
      for (const auto& p : places) EXPECT_NE(found.whyMissing.find(p.string()), std::string::npos) << p;
    }
  }
}

TEST(HelperPath, OnlyAnExecutableFileCounts) {
  test::TempDir dir;
  place(dir.path() / "libexec/tessera/tessera-toast", 0644);  // not executable: skipped
  fs::create_directories(dir.path() / "lib/tessera-toast");   // a folder: skipped
  place(dir.path() / "bin/tessera-toast");
  const auto found = firstHelperOf("tessera-toast", helperPlaces("tessera-toast", dir.path() / "lib", "../libexec/tessera"));
  EXPECT_EQ(found.path, fs::canonical(dir.path() / "bin/tessera-toast").string());
}

TEST(HelperPath, ASettingNamesTheHelperOrNone) {
  test::TempDir dir;
  place(dir.path() / "mine");
  place(dir.path() / "plain", 0644);
  EXPECT_EQ(resolveHelper("toast_helper", dir.file("mine"), "tessera-toast").path, dir.file("mine"));
  // In turn: a file without the execute bit, a path with nothing there, a bare relative name
  // (although "mine" exists in the temporary folder), and a folder.
  for (const std::string& bad : {dir.file("plain"), dir.file("absent"), std::string("mine"), dir.path().string()}) {
    SCOPED_TRACE(bad);
    const auto found = resolveHelper("toast_helper", bad, "tessera-toast");
    EXPECT_EQ(found.path, "");
    // The text must carry both the setting's name and the refused value, as in "toast_helper
    // (mine)".
    EXPECT_NE(found.whyMissing.find("toast_helper (" + bad + ")"), std::string::npos) << found.whyMissing;
  }
}

}  // namespace
}  // namespace platform
