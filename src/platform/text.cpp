/*
 * Converts text between UTF-16 and UTF-8, repairs malformed UTF-8, percent-encodes and parses
 * decimal integers. Reading goes through decodeAt, which judges one sequence and says how far to
 * move; decode, toValidUtf8 and makeValidUtf8 are loops around it that differ in what they do with
 * the result. Its `strict` flag decides whether a surrogate's three-byte form counts as a unit or
 * as damage. Multi-byte sequences are built by appendCodePoint. The functions share no mutable
 * state.
 */
#include "platform/text.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/errors.h"

namespace platform {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

// Does not check `cp`: a surrogate value comes out in its three-byte form, which toUtf8 relies on
// for unpaired units. U+20AC takes the third branch and gives E2 82 AC.
void appendCodePoint(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

std::string toUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // U+1F600. The extra ++i skips the low half, which would otherwise be written again as an
      // unpaired unit.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    // An unpaired surrogate falls through as its own three-byte form.
    appendCodePoint(out, c);
  }
  return out;
}

namespace {
// The code point of the UTF-8 sequence at text[i] and its length, or U+FFFD with the length of the
// malformed part (overlong, cut short, beyond U+10FFFF, a stray byte). A surrogate's three-byte
// form gives that unit unless `strict`, where it is malformed too.
std::pair<char32_t, size_t> decodeAt(std::string_view text, size_t i, bool strict) {
  const auto b0 = static_cast<uint8_t>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  // 80..BF are continuation bytes with no lead, C0 and C1 could only begin overlong two-byte
  // forms, and F5 upwards would exceed U+10FFFF. Refusing C0 and C1 here is why the overlong test
  // below covers lengths 3 and 4 only.
  if (b0 < 0xC2 || b0 > 0xF4) return {kReplacement, 1};
  const size_t need = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t v = b0 & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
  size_t k = 1;
  for (; k < need && i + k < text.size(); ++k) {
    const auto b = static_cast<uint8_t>(text[i + k]);
    if ((b & 0xC0) != 0x80) break;
    v = (v << 6) | (b & 0x3F);
  }
  // `k` counts the lead and the continuation bytes that did fit, so the byte that broke the
  // sequence is decoded afresh: E2 82 41 gives one U+FFFD of length 2, then "A". The length is at
  // least 1 in every return, which keeps the callers' loops moving.
  if (k != need) return {kReplacement, k};
  const bool overlong = (need == 3 && v < 0x800) || (need == 4 && v < 0x10000);
  const bool surrogate = v >= 0xD800 && v <= 0xDFFF;
  if (overlong || v > 0x10FFFF || (strict && surrogate)) return {kReplacement, need};
  return {v, need};
}

std::u16string decode(std::string_view text, bool strict) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = decodeAt(text, i, strict);
    if (cp >= 0x10000) {
      // The reverse of the joining in toUtf8: U+1F600 leaves 0xF600, whose upper ten bits 0x3D
      // give D83D and lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}
}  // namespace

std::u16string toUtf16(std::string_view text) { return decode(text, false); }

std::u16string toUtf16Strict(std::string_view bytes) { return decode(bytes, true); }

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto [cp, len] = decodeAt(text, i, true);
    // A U+FFFD that was already in the input also lands here and is written back as the same three
    // bytes, so no separate case is needed.
    if (cp == kReplacement)
      appendCodePoint(out, kReplacement);
    else
      out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

void makeValidUtf8(std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto [cp, len] = decodeAt(text, i, true);
    // decodeAt answers U+FFFD both for damage and for a real U+FFFD, so the bytes themselves are
    // compared. Without that, valid text holding EF BF BD would be copied for nothing.
    if (cp == kReplacement && std::string_view(text).substr(i, len) != "\xEF\xBF\xBD") {
      text = toValidUtf8(text);
      return;
    }
    i += len;
  }
}

void appendUtf8(std::string& out, std::string_view piece) {
  const auto byte = [](std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); };
  const size_t n = out.size();
  const bool highAtEnd = n >= 3 && byte(out, n - 3) == 0xED && byte(out, n - 2) >= 0xA0 && byte(out, n - 2) <= 0xAF &&
                         (byte(out, n - 1) & 0xC0) == 0x80;
  const bool lowAtStart = piece.size() >= 3 && byte(piece, 0) == 0xED && byte(piece, 1) >= 0xB0 &&
                          byte(piece, 1) <= 0xBF && (byte(piece, 2) & 0xC0) == 0x80;
  if (!highAtEnd || !lowAtStart) {
    out += piece;
    return;
  }
  // Rebuilds the unit from its last two bytes, the lead ED standing for the top bits 0xD000: ED A0
  // BD gives D83D, and ED B8 80 gives DE00. Together they are written as F0 9F 98 80. The high
  // half must be read before the resize below cuts it off.
  const char16_t high = static_cast<char16_t>(0xD000 | ((byte(out, n - 2) & 0x3F) << 6) | (byte(out, n - 1) & 0x3F));
  const char16_t low = static_cast<char16_t>(0xD000 | ((byte(piece, 1) & 0x3F) << 6) | (byte(piece, 2) & 0x3F));
  out.resize(n - 3);
  appendCodePoint(out, 0x10000 + ((char32_t(high) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
  out.append(piece.substr(3));
}

std::string percentEncode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool alnum = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
    // The test for ASCII comes before `keep`, so a byte of a multi-byte character is escaped
    // whatever `keep` holds: C3 A9 becomes "%C3%A9".
    if (alnum || (byte < 0x80 && keep.find(c) != std::string_view::npos)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

int64_t parseDecimal(std::string_view text, std::string_view what, int64_t min, int64_t max) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  const auto quoted = "\"" + std::string(what) + "\"";
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches empty text, blanks alone and a lone sign. Blanks are stripped before the sign only, so
  // "- 5" fails in the digit loop instead.
  if (text.empty()) throw Error(ErrorKind::Format, quoted + " holds no integer");
  // The magnitude in 64 unsigned bits, so that the 64-bit minimum parses.
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') throw Error(ErrorKind::Format, quoted + " is not a decimal integer");
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying whether magnitude * 10 + digit would pass UINT64_MAX. The loop goes
    // on after an overflow so that a later non-digit still raises Format rather than Overflow; the
    // wrapped magnitude is not used then.
    if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
    magnitude = magnitude * 10 + digit;
  }
  // The largest magnitude the sign allows. Subtracting in unsigned arithmetic gives 2^63 for the
  // 64-bit minimum, which could not be negated as int64_t. A positive `min` gives 0 for negative
  // input, and a negative `max` gives 0 for positive input.
  const uint64_t limit = negative ? uint64_t{0} - static_cast<uint64_t>(std::min<int64_t>(min, 0))
                                  : static_cast<uint64_t>(std::max<int64_t>(max, 0));
  if (overflow || magnitude > limit) throw Error(ErrorKind::Overflow, quoted + " is out of range");
  const int64_t value = negative ? static_cast<int64_t>(uint64_t{0} - magnitude) : static_cast<int64_t>(magnitude);
  // The magnitude limit covers one side of the range only: with min 10 and max 20, "5" passes it
  // and is refused here.
  if (value < min || value > max) throw Error(ErrorKind::Overflow, quoted + " is out of range");
  return value;
}

}  // namespace platform
