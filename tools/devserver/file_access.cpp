/*
 * Confines a requested path to the served folder and turns a "Range" header into a byte span,
 * using no shared state. A lookup first rejects suspicious text, then lets the filesystem resolve
 * symlinks and compares the result with the root. The size it reports for a found file is what
 * range resolution needs.
 */
#include "file_access.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace devserver {
namespace fs = std::filesystem;

FileLookup lookupFile(const fs::path& root, std::string_view relative) {
  FileLookup lookup;
  if (relative.empty()) return lookup;
  // Joining a path that starts with "/" to the base would discard the base, and a NUL would cut
  // the name short in system calls.
  if (relative.front() == '/' || relative.find('\\') != std::string_view::npos ||
      relative.find('\0') != std::string_view::npos) {
    lookup.result = LookupResult::Escapes;
    return lookup;
  }
  for (size_t start = 0; start <= relative.size();) {
    size_t end = std::min(relative.find('/', start), relative.size());
    if (relative.substr(start, end - start) == "..") {
      lookup.result = LookupResult::Escapes;
      return lookup;
    }
    start = end + 1;
  }

  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return lookup;
  fs::path target = fs::canonical(base / fs::path(relative), ec);
  if (ec) return lookup;
  // canonical() has followed every symlink, so a prefix check on whole components is enough.
  auto [baseEnd, targetIt] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  // Comparing components rather than characters keeps a root of /srv/files from matching
  // /srv/files2.
  if (baseEnd != base.end()) {
    lookup.result = LookupResult::Escapes;
    return lookup;
  }
  if (!fs::is_regular_file(target, ec)) return lookup;
  auto size = fs::file_size(target, ec);
  if (ec) return lookup;
  lookup.result = LookupResult::Found;
  lookup.path = target;
  lookup.size = size;
  return lookup;
}

namespace {

// Parses a whole run of decimal digits; nullopt for anything else (empty, signs, blanks).
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

RangeAnswer resolveRange(std::optional<std::string_view> header, std::uint64_t size) {
  RangeAnswer whole;
  constexpr std::string_view kUnit = "bytes=";
  if (!header || !header->starts_with(kUnit)) return whole;
  std::string_view spec = header->substr(kUnit.size());
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return whole;
  std::string_view firstText = spec.substr(0, dash), lastText = spec.substr(dash + 1);
  auto first = decimal(firstText);
  auto last = decimal(lastText);
  // An empty side is legal but a malformed one is not, so "bytes=5-x" yields the whole file.
  if ((!first && !firstText.empty()) || (!last && !lastText.empty())) return whole;

  RangeAnswer answer{RangeKind::Partial, 0, 0};
  if (!first) {
    if (!last) return whole;
    if (*last == 0 || size == 0) return {RangeKind::Unsatisfiable};
    // With size 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" is clamped to 0 to 999.
    answer.first = size - std::min(*last, size);
    answer.last = size - 1;
    return answer;
  }
  if (last && *last < *first) return whole;
  // This also catches size 0, so size - 1 below cannot wrap.
  if (*first >= size) return {RangeKind::Unsatisfiable};
  answer.first = *first;
  answer.last = last ? std::min(*last, size - 1) : size - 1;
  return answer;
}

}  // namespace devserver
