#pragma once
// The file side of the development server: confining a requested path to the served folder and
// reading a "Range" header against a file's size.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace devserver {

enum class LookupResult {
  Found,
  Missing,  // nothing there, or not a regular file
  Escapes,  // "..", an absolute path, a backslash or a symlink that leads out of the folder
};

struct FileLookup {
  LookupResult result = LookupResult::Missing;
  std::filesystem::path path;  // canonical path when Found
  std::uint64_t size = 0;
};

// Looks up `relative` (slash-separated, already URL-decoded) inside `root`.
FileLookup lookupFile(const std::filesystem::path& root, std::string_view relative);

enum class RangeKind {
  Whole,          // no usable "Range": answer 200 with the whole file
  Partial,        // answer 206 with [first, last]
  Unsatisfiable,  // answer 416
};

struct RangeAnswer {
  RangeKind kind = RangeKind::Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// Reads one "bytes=a-b", "bytes=a-" or "bytes=-n" against `size`. A last byte past the end is
// cut to the end; a first byte at or past the end is unsatisfiable. Several ranges or a header
// that does not parse count as no range, which HTTP allows a server to ignore.
RangeAnswer resolveRange(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace devserver
