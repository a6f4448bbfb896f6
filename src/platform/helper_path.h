// Where the library's own helper programs are: installed under <prefix>/libexec/tessera beside
// <prefix>/lib, or in the library's own folder (a build tree).
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// The absolute path of the helper executable `name` (for example "tessera-webauth"): the first of
// <library folder>/../libexec/tessera/<name>, <library folder>/<name> and
// <library folder>/../bin/<name> that is an executable file; empty when none is, or when the
// library's own path cannot be found.
std::string findHelperBesideLibrary(const std::string& name);

// Whether `path` is absolute and names an executable regular file. A relative path would depend
// on the host's working folder, so it never counts.
bool isExecutableFile(const std::filesystem::path& path);

}  // namespace platform
