/*
 * Pins down how exceptions become HRESULT codes and message texts, and how text passes between
 * UTF-8 and UTF-16 and from decimal digits to integers. Most cases are table rows run through one
 * loop, so a new case is usually a new row. The conversions come in two flavours: toUtf8 and
 * toUtf16 carry unpaired surrogates through unchanged, while toValidUtf8, makeValidUtf8 and
 * toUtf16Strict replace them with U+FFFD. The error helpers read the exception being handled, so
 * the tests call them from inside a catch block.
 */
#include "platform/errors.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>

namespace platform {
namespace {

// Returns 0 when `raise` comes back without throwing; no row expects 0, so such a row fails.
int32_t codeOf(void (*raise)()) {
  try {
    raise();
  } catch (...) {
    return hresultOfCurrentException();
  }
  return 0;
}

TEST(Errors, EachKindOfExceptionHasItsCode) {
  // Lambdas without captures convert to plain function pointers, so a row's `raise` can't use
  // local variables.
  struct Case { void (*raise)(); uint32_t code; };
  // The Failure row passes its own code, which must come back unchanged; the other Error rows get
  // theirs from the kind alone. std::out_of_range and std::invalid_argument have codes of their
  // own, while std::runtime_error and a thrown int share the general 0x80004005.
  const Case cases[] = {
      {[] { throw Error(ErrorKind::NullPointer, "x"); }, 0x80004003u},
      {[] { throw Error(ErrorKind::InvalidOperation, "x"); }, 0x8000000Eu},
      {[] { throw Error(ErrorKind::OutOfRange, "x"); }, 0x8000000Bu},
      {[] { throw Error(ErrorKind::InvalidArgument, "x"); }, 0x80070057u},
      {[] { throw Error(ErrorKind::Format, "x"); }, 0x80131537u},
      {[] { throw Error(ErrorKind::Overflow, "x"); }, 0x80131516u},
      {[] { throw Error(ErrorKind::InvalidCast, "x"); }, 0x80004002u},
      {[] { throw Error(ErrorKind::NotImplemented, "x"); }, 0x80004001u},
      {[] { throw Error(ErrorKind::Failure, static_cast<int32_t>(0x80072EE2u), "x"); }, 0x80072EE2u},
      {[] { throw std::bad_alloc(); }, 0x8007000Eu},
      {[] { throw std::out_of_range("x"); }, 0x8000000Bu},
      {[] { throw std::invalid_argument("x"); }, 0x80070057u},
      {[] { throw std::runtime_error("x"); }, 0x80004005u},
      {[] { throw 42; }, 0x80004005u},
  };
  // Compared unsigned because these codes have the top bit set and are negative as int32_t.
  for (const auto& c : cases) EXPECT_EQ(static_cast<uint32_t>(codeOf(c.raise)), c.code);
}

TEST(Text, RoundTripsAndReplacesMalformedInput) {
  // Seven bytes become four units: one for the letter, one for U+00E9 and a surrogate pair for
  // U+1F600.
  EXPECT_EQ(toUtf16("a\xC3\xA9\xF0\x9F\x98\x80"), std::u16string(u"a\u00e9\U0001F600"));
  EXPECT_EQ(toUtf8(u"a\u00e9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(toUtf16("\xFF"), std::u16string(1, char16_t(0xFFFD)));
  // A malformed sequence gives one U+FFFD as a whole, not one for each of its three bytes.
  EXPECT_EQ(toUtf16("\xE0\x80\x80"), std::u16string(1, char16_t(0xFFFD)));  // overlong
  EXPECT_EQ(toUtf16("\xF4\x90\x80\x80"), std::u16string(1, char16_t(0xFFFD)));  // beyond U+10FFFF
  EXPECT_EQ(toUtf16("\xED\xA0"), std::u16string(1, char16_t(0xFFFD)));  // cut short
}

// What leaves the process is valid UTF-8, and what comes from outside never gives the host an
// unpaired surrogate.
TEST(Text, OutsideTextIsValidUtf8BothWays) {
  struct Case {
    std::string in;
    std::string valid;       // toValidUtf8
    std::u16string strict;   // toUtf16Strict
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // The split pair yields two replacements: its halves are judged separately here, though toUtf16
  // would join them. The last row gives its length, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"plain", "plain", u"plain"},
      {"a\xC3\xA9\xF0\x9F\x98\x80", "a\xC3\xA9\xF0\x9F\x98\x80", u"a\u00e9\U0001F600"},
      {"x\xED\xA0\xBDy", "x" + fffd + "y", u"x\uFFFDy"},                          // lone high
      {"\xED\xBF\xBF", fffd, u"\uFFFD"},                                         // lone low
      {"\xED\xA0\xBD\xED\xB8\x80", fffd + fffd, u"\uFFFD\uFFFD"},                // split pair
      {"\xFF", fffd, u"\uFFFD"},
      {"\xE0\x80\x80", fffd, u"\uFFFD"},                                         // overlong
      {"\xED\xA0", fffd, u"\uFFFD"},                                              // cut short
      {"\xEF\xBF\xBD", fffd, u"\uFFFD"},                                         // U+FFFD itself
      {std::string("a\0b", 3), std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toValidUtf8(c.in), c.valid) << c.in;
    EXPECT_EQ(toUtf16Strict(c.in), c.strict) << c.in;
    std::string inPlace = c.in;
    makeValidUtf8(inPlace);
    EXPECT_EQ(inPlace, c.valid) << c.in;
  }
  // toUtf8 lets the lone surrogate out as three bytes, which is not valid UTF-8, so toValidUtf8
  // has to follow it.
  EXPECT_EQ(toValidUtf8(toUtf8(u"x\xD83Dy")), "x" + fffd + "y");
}

// Whatever units a host hands in come back: unpaired surrogates and NUL included.
TEST(Text, EveryUtf16SequenceRoundTripsUnitForUnit) {
  struct Case {
    std::u16string units;
    std::string bytes;
  };
  // A lone surrogate takes the ordinary three-byte form: 0xD83D splits into the bits 1101, 100000
  // and 111101, giving ED A0 BD. In the fourth row the first 0xD800 stays alone and the second
  // pairs up as U+10000. The last literal is split before "b", which \x80 would otherwise take as
  // another hex digit.
  const Case cases[] = {
      {{u'x', char16_t(0xD83D), u'y'}, "x\xED\xA0\xBDy"},                       // high alone
      {{char16_t(0xDFFF)}, "\xED\xBF\xBF"},                                      // low alone
      {{char16_t(0xDC00), char16_t(0xD800)}, "\xED\xB0\x80\xED\xA0\x80"},      // reversed pair
      {{char16_t(0xD800), char16_t(0xD800), char16_t(0xDC00)}, "\xED\xA0\x80\xF0\x90\x80\x80"},
      {{u'a', char16_t(0xD800), u'b', 0, u'c', char16_t(0xDFFF)}, std::string("a\xED\xA0\x80" "b\0c\xED\xBF\xBF", 10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toUtf8(c.units), c.bytes);
    EXPECT_EQ(toUtf16(c.bytes), c.units);
  }
  // Every single unit, and every two-unit sequence over the surrogate boundaries.
  for (uint32_t u = 0; u <= 0xFFFF; ++u) {
    // The 32-bit counter lets the loop end, as a char16_t would wrap from 0xFFFF to 0. ASSERT
    // stops at the first bad unit instead of reporting thousands.
    const std::u16string one(1, static_cast<char16_t>(u));
    ASSERT_EQ(toUtf16(toUtf8(one)), one) << u;
  }
  // Both sides of each change in encoded length (0x7F/0x80, 0x7FF/0x800) and of the surrogate
  // ranges.
  const char16_t edges[] = {0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFF};
  for (char16_t a : edges)
    for (char16_t b : edges) {
      const std::u16string two{a, b};
      EXPECT_EQ(toUtf16(toUtf8(two)), two) << int(a) << " " << int(b);
    }
  // Two halves written apart join into the pair they make.
  EXPECT_EQ(toUtf16(toUtf8(std::u16string(1, char16_t(0xD83D))) + toUtf8(std::u16string(1, char16_t(0xDE00)))),
            u"\U0001F600");
}

TEST(Errors, TheTextOfAnExceptionIsItsMessageOrAFixedText) {
  const auto textOf = [](void (*raise)()) {
    try {
      raise();
    } catch (...) {
      // Both texts are taken while the exception is still being handled; after the catch block
      // there is no current exception.
      return std::pair(currentExceptionText(), exceptionText(std::current_exception()));
    }
    return std::pair(std::string(), std::string());
  };
  const auto ours = textOf([] { throw Error(ErrorKind::Format, "bad stamp"); });
  EXPECT_EQ(ours.first, "bad stamp");
  EXPECT_EQ(ours.second, "bad stamp");
  const auto other = textOf([] { throw 42; });
  EXPECT_EQ(other.first, "an exception that is not a std::exception");
  EXPECT_EQ(other.second, other.first);
  // A null exception_ptr gives an empty text and must not be rethrown.
  EXPECT_EQ(exceptionText(nullptr), "");
}

// Decimal texts as the host's JSON carries them: blanks are the whole set of ASCII white space,
// one sign, nothing else; the range decides between a format and an overflow error.
TEST(Text, ParseDecimalAcceptsBlanksAroundOneSignAndDigits) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* text;
    std::optional<int64_t> value;            // nullopt: an error
    ErrorKind error = ErrorKind::Format;
  };
  // The minimum's digits are one more than the maximum, so parsing them as a positive int64_t and
  // then negating would overflow.
  const Case cases[] = {
      {"42", 42},
      {" \t\n\v\f\r-42 \t\n\v\f\r", -42},
      {"+7", 7},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt, ErrorKind::Overflow},
      {"-9223372036854775809", std::nullopt, ErrorKind::Overflow},
      {"99999999999999999999999", std::nullopt, ErrorKind::Overflow},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"4 2", std::nullopt},
      {"4.0", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\xC2\xA0" "5", std::nullopt},  // a no-break space is not a blank
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.value) {
      EXPECT_EQ(parseDecimal(c.text, "n"), *c.value);
      continue;
    }
    try {
      parseDecimal(c.text, "n");
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.error);
      // The message must name the value by the caller's label, in quotes.
      EXPECT_NE(std::string(e.what()).find("\"n\""), std::string::npos);
    }
  }
}

TEST(Text, ParseDecimalHonoursTheRangeAsked) {
  constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
  // Both limits are inclusive. The texts refused below lie one step outside and would fit an
  // int64_t, so the overflow comes from the range asked for.
  EXPECT_EQ(parseDecimal("-2147483648", "n", kMin32, kMax32), kMin32);
  EXPECT_EQ(parseDecimal("2147483647", "n", kMin32, kMax32), kMax32);
  for (const char* text : {"2147483648", "-2147483649"}) {
    SCOPED_TRACE(text);
    try {
      parseDecimal(text, "n", kMin32, kMax32);
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Overflow);
    }
  }
}

}  // namespace
}  // namespace platform
