/*
 * Runs parseContentRange over a table of header values and compares the answer with the expected
 * range, or with nullopt where the value must be refused as a whole.
 */
#include "GCS/content_range.h"

#include <gtest/gtest.h>

namespace GCS::test {
namespace {

TEST(ContentRangeTest, ParsesTheRangeAndTotalAndRefusesEverythingElse) {
  // The largest total that fits in 64 bits, with kMax - 1 as its last offset; one more,
  // 18446744073709551616, must be refused rather than wrap to 0.
  constexpr uint64_t kMax = UINT64_MAX;
  struct Case {
    const char* value;
    std::optional<ContentRange> expected;
  };
  // Both offsets are inclusive: 0-0/1 is one byte, and 0-10/10 fails because offset 10 lies past a
  // ten-byte file. Blanks around the value pass, blanks within the range do not.
  const Case cases[] = {
      {"bytes 0-24575/50000", ContentRange{0, 24575, 50000}},
      {"bytes 49152-49999/50000", ContentRange{49152, 49999, 50000}},
      {"bytes 0-0/1", ContentRange{0, 0, 1}},
      {"bytes 0-24575/*", ContentRange{0, 24575, std::nullopt}},
      {"Bytes 5-9/10", ContentRange{5, 9, 10}},
      {" \tbytes 5-9/10 ", ContentRange{5, 9, 10}},
      {"bytes 0-18446744073709551614/18446744073709551615", ContentRange{0, kMax - 1, kMax}},
      {"", std::nullopt},
      {"bytes", std::nullopt},
      {"bytes */50000", std::nullopt},
      {"items 0-9/10", std::nullopt},
      {"bytes=0-9/10", std::nullopt},
      {"bytes  0-9/10", std::nullopt},
      {"bytes 0-9", std::nullopt},
      {"bytes 0-9/", std::nullopt},
      {"bytes -9/10", std::nullopt},
      {"bytes 0-/10", std::nullopt},
      {"bytes +0-9/10", std::nullopt},
      {"bytes 0-+9/10", std::nullopt},
      {"bytes 0-9/-10", std::nullopt},
      {"bytes 9-0/10", std::nullopt},
      {"bytes 0-10/10", std::nullopt},
      {"bytes 0-9/10x", std::nullopt},
      {"bytes 0-9/*x", std::nullopt},
      {"bytes 0 -9/10", std::nullopt},
      {"bytes 0-9/10, 20-29/30", std::nullopt},
      {"bytes 0-9/18446744073709551616", std::nullopt},
      {"bytes 18446744073709551616-18446744073709551617/*", std::nullopt},
      {"bytes 0x0-9/10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseContentRange(c.value), c.expected);
  }
}

}  // namespace
}  // namespace GCS::test
