/*
 * Finds a helper program by testing a short list of candidate paths built around the folder of the
 * loaded library. A deployment setting, when not empty, replaces that search entirely. Failures
 * come back as text in the result, not as exceptions raised here.
 */
#include "platform/helper_path.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

// The install's <libexecdir>/tessera relative to its <libdir>, as the build was configured.
#ifndef TESSERA_LIBEXEC_FROM_LIBDIR
#define TESSERA_LIBEXEC_FROM_LIBDIR "../libexec/tessera"
#endif

namespace platform {

bool isExecutableFile(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  struct stat st {};
  // stat follows links, so a link to a program counts. The mode test wants an execute bit for
  // someone; access then asks whether this process's real user may run it, which a 0700 file of
  // another user fails.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
         ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::filesystem::path> helperPlaces(const std::string& name, const std::filesystem::path& libraryFolder,
                                                const std::filesystem::path& libexecFromLibdir) {
  // With "/opt/t/lib" and "../libexec/tessera" the first place is "/opt/t/libexec/tessera/<name>".
  // The ".." is folded as text, without looking at links, which is why findHelperBesideLibrary
  // passes a canonical folder.
  return {(libraryFolder / libexecFromLibdir / name).lexically_normal(), libraryFolder / name,
          (libraryFolder / ".." / "bin" / name).lexically_normal()};
}

FoundHelper firstHelperOf(const std::string& name, const std::vector<std::filesystem::path>& places) {
  std::string looked;
  for (const auto& place : places) {
    std::error_code ec;
    if (isExecutableFile(place)) return {std::filesystem::weakly_canonical(place, ec).string(), {}};
    looked += (looked.empty() ? "" : ", ") + place.string();
  }
  return {{}, name + " is in none of: " + looked};
}

FoundHelper findHelperBesideLibrary(const std::string& name) {
  Dl_info info{};
  // dladdr on a function of this file names the binary that contains it, whichever program loaded
  // it.
  if (!::dladdr(reinterpret_cast<void*>(&findHelperBesideLibrary), &info) || !info.dli_fname)
    return {{}, name + " was not looked for: the library's own path is unknown"};
  std::error_code ec;
  // Canonical first, so the folder is the real library's and not that of a link to it.
  const auto folder = std::filesystem::weakly_canonical(std::filesystem::path(info.dli_fname), ec).parent_path();
  return firstHelperOf(name, helperPlaces(name, folder, TESSERA_LIBEXEC_FROM_LIBDIR));
}

// A wrong setting is reported and does not fall back to the search, so a mistyped path cannot
// silently start another copy.
FoundHelper resolveHelper(const std::string& settingName, const std::string& settingValue, const std::string& name) {
  if (settingValue.empty()) return findHelperBesideLibrary(name);
  if (isExecutableFile(settingValue)) return {settingValue, {}};
  return {{}, "the deployment setting " + settingName + " (" + settingValue + ") is not an absolute path of an executable file"};
}

}  // namespace platform
