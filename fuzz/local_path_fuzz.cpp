// The local folder's path rules: a path is refused with Error(InvalidArgument) or resolves to a
// place inside the local folder, never the folder's parent or anything beside it.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool isFile = data[0] & 1;
  const std::string_view relative(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string root = "/data/local";
  std::string path;
  try {
    path = platform::resolveLocalPath(root, relative, isFile);
  } catch (const platform::Error& e) {
    if (e.kind() != platform::ErrorKind::InvalidArgument) std::abort();
    return 0;
  }
  if (path.find('\0') != std::string::npos) std::abort();
  if (path != root && !path.starts_with(root + "/")) std::abort();
  // Lexically normal, so nothing in it climbs out or names the folder twice.
  const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
  if (normal.string() != path && normal.string() + "/" != path) std::abort();
  const std::filesystem::path inside = std::filesystem::path(path).lexically_relative(root);
  if (inside.empty() || *inside.begin() == "..") std::abort();
  if (isFile && (path == root || path.ends_with('/'))) std::abort();
  // The names the storage opens one at a time are the same path, name by name.
  std::string joined = root;
  for (const std::string& name : platform::splitLocalPath(relative, isFile)) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
      std::abort();
    joined += "/" + name;
  }
  if (joined != path) std::abort();
  return 0;
}
