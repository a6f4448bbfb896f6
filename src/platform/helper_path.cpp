/*
 * Finds a helper program by asking the dynamic linker which file this code was loaded from and
 * testing fixed places relative to that file's folder.
 */
#include "platform/helper_path.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool isExecutableFile(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string findHelperBesideLibrary(const std::string& name) {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&findHelperBesideLibrary), &info) || !info.dli_fname) return {};
  std::error_code ec;
  // Symbolic links are resolved before the file name is dropped, so the search starts from the
  // library's real folder.
  const auto dir = std::filesystem::weakly_canonical(std::filesystem::path(info.dli_fname), ec).parent_path();
  for (const auto& candidate : {dir / ".." / "libexec" / "tessera" / name, dir / name, dir / ".." / "bin" / name}) {
    if (isExecutableFile(candidate)) return std::filesystem::weakly_canonical(candidate, ec).string();
  }
  return {};
}

}  // namespace platform
