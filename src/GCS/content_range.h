// The value of a "Content-Range" header of a 206 answer ("bytes 0-24575/50000"), parsed without
// trusting it: outside input, so every malformed or contradictory value is refused, never guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace GCS {

struct ContentRange {
  uint64_t first = 0;             // first byte of the body, inclusive
  uint64_t last = 0;              // last byte of the body, inclusive; first <= last
  std::optional<uint64_t> total;  // the whole file's length; nullopt for "*" (unknown)

  bool operator==(const ContentRange&) const = default;
};

// `value` as "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*" (the unit without regard to case,
// spaces and tabs around the whole value allowed), with decimal numbers that fit 64 bits,
// FIRST <= LAST and LAST < TOTAL. Anything else, the "bytes */TOTAL" form of a refused range
// included, is nullopt.
std::optional<ContentRange> parseContentRange(std::string_view value);

}  // namespace GCS
