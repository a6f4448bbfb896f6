#include "GCS/content_range.h"

#include <charconv>

namespace GCS {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Takes the digits at the start of `text` as a number; nullopt without digits or on overflow.
std::optional<uint64_t> takeNumber(std::string_view& text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || at == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(at - text.data()));
  return value;
}

bool takeChar(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

bool takeUnit(std::string_view& text) {
  constexpr std::string_view unit = "bytes";
  if (text.size() < unit.size()) return false;
  for (size_t i = 0; i < unit.size(); ++i)
    if ((text[i] | 0x20) != unit[i]) return false;
  text.remove_prefix(unit.size());
  return true;
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view value) {
  while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
  if (!takeUnit(value) || !takeChar(value, ' ')) return std::nullopt;
  // from_chars would take neither a sign nor a blank, so only digits get this far.
  ContentRange range;
  const auto first = takeNumber(value);
  if (!first || !takeChar(value, '-')) return std::nullopt;
  const auto last = takeNumber(value);
  if (!last || !takeChar(value, '/')) return std::nullopt;
  range.first = *first;
  range.last = *last;
  if (range.first > range.last) return std::nullopt;
  if (takeChar(value, '*')) return value.empty() ? std::optional(range) : std::nullopt;
  range.total = takeNumber(value);
  if (!range.total || !value.empty() || range.last >= *range.total) return std::nullopt;
  return range;
}

}  // namespace GCS
