// Text inside the library is UTF-8 in std::string. Runtime strings at the boundary are UTF-16;
// where the design tells a null text from an empty one, the library uses Text (nullopt = null).
//
// A host may hand in any sequence of UTF-16 units, unpaired surrogates included, and gets the same
// units back: inside, such a text is WTF-8 (UTF-8 in which an unpaired surrogate is written as
// its own three-byte sequence, ED A0..BF xx). Valid UTF-16 gives plain UTF-8.
//
// The rule at the library's edges:
//   - inside (settings, saved answers, parameters, what goes back to the host) text stays lossless,
//     WTF-8 as above;
//   - where text leaves the process as bytes or is named UTF-8 (a request body, the input of a hash
//     of text, a file written as text) it goes through toValidUtf8, so an unpaired surrogate
//     becomes U+FFFD; the JSON writer instead escapes it as "\udXXX" (json.h), which is valid
//     UTF-8 and reads back as the same unit;
//   - bytes read from outside (an answer body, a page, a file) become host text through
//     toUtf16Strict, or toValidUtf8 where they stay std::string on their way to the host, so
//     whatever is not valid UTF-8, a three-byte surrogate form included, becomes U+FFFD.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using Text = std::optional<std::string>;

// UTF-16 to UTF-8, lossless: a pair becomes its four-byte sequence, an unpaired surrogate its
// three-byte one. toUtf16(toUtf8(x)) == x for every x.
std::string toUtf8(std::u16string_view text);

// UTF-8 (WTF-8) to UTF-16. A three-byte surrogate sequence gives that unit; any other malformed
// sequence (overlong, cut short, beyond U+10FFFF, a stray byte) becomes U+FFFD.
std::u16string toUtf16(std::string_view text);

// Where text leaves the process as UTF-8 (a request body, a URL, a header value, the input of a
// hash, a file written as text) it must be valid UTF-8, not WTF-8: `text` with every malformed
// sequence, an unpaired surrogate's three-byte form (ED A0..BF xx) included, replaced by U+FFFD.
// Valid UTF-8 comes back unchanged.
std::string toValidUtf8(std::string_view text);
// The same in place, copying nothing when `text` is valid already (an answer may be megabytes).
void makeValidUtf8(std::string& text);

// Bytes read from outside (an answer body, a file) to UTF-16: as toUtf16, but a three-byte
// surrogate form is malformed there too and becomes U+FFFD, so no unpaired surrogate reaches the
// host from outside.
std::u16string toUtf16Strict(std::string_view bytes);

// Appends `piece` to `out` as toUtf8 would write their units one after the other: an unpaired
// high surrogate at the end of `out` and an unpaired low one at the start of `piece` join into the
// pair's four-byte sequence.
void appendUtf8(std::string& out, std::string_view piece);

// `text` with every byte but ASCII letters, digits and the ASCII characters in `keep` written as
// "%" and two uppercase hexadecimal digits, for a part of a URI.
std::string percentEncode(std::string_view text, std::string_view keep);

// The decimal integer in `text`: digits with one optional leading "+" or "-", and white space
// (blank, tab to carriage return) allowed before and after, whatever the locale. Raises
// Error(Format) for any other text and Error(Overflow) for a value outside [min, max]; the
// messages name `what`.
int64_t parseDecimal(std::string_view text, std::string_view what,
                     int64_t min = std::numeric_limits<int64_t>::min(),
                     int64_t max = std::numeric_limits<int64_t>::max());

}  // namespace platform
