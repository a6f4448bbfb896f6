// Where the library's own helper programs are: in the libexec folder of the install this library
// was configured for (found relative to the library's own place, so a moved or DESTDIR-staged
// prefix still works), or in the build tree.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// The places, in the order they are tried, where helper `name` (for example "tessera-webauth") of
// a library in `libraryFolder` may be: <libraryFolder>/<libexecFromLibdir>/<name> (the install),
// then <libraryFolder>/<name> and <libraryFolder>/../bin/<name> (the build tree).
std::vector<std::filesystem::path> helperPlaces(const std::string& name, const std::filesystem::path& libraryFolder,
                                                const std::filesystem::path& libexecFromLibdir);

// A helper looked up: its absolute path, or empty and why (where it was looked for).
struct FoundHelper {
  std::string path;
  std::string whyMissing;
};

// The first of `places` that is an executable file, made canonical; otherwise an empty path and
// a text that names `name` and every place.
FoundHelper firstHelperOf(const std::string& name, const std::vector<std::filesystem::path>& places);

// The helper `name` of this library: helperPlaces() for the folder of the binary this code is
// linked into and the libexec folder the build was configured with. Empty path when none is
// there, or when the binary's own path cannot be found.
FoundHelper findHelperBesideLibrary(const std::string& name);

// The helper a deployment setting names, or the one beside the library when the setting is empty.
// A setting that is not an executable file names no helper (why says so, with the setting's name).
FoundHelper resolveHelper(const std::string& settingName, const std::string& settingValue, const std::string& name);

// Whether `path` is absolute and names an executable regular file. A relative path would depend
// on the host's working folder, so it never counts.
bool isExecutableFile(const std::filesystem::path& path);

}  // namespace platform
