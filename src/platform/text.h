// Text inside the library is UTF-8 in std::string. Runtime strings at the boundary are UTF-16;
// where the design tells a null text from an empty one, the library uses Text (nullopt = null).
//
// A host may hand in any sequence of UTF-16 units, unpaired surrogates included, and gets the same
// units back: inside, such a text is WTF-8 (UTF-8 in which an unpaired surrogate is written as
// its own three-byte sequence, ED A0..BF xx). Valid UTF-16 gives plain UTF-8.
#pragma once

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

// Appends `piece` to `out` as toUtf8 would write their units one after the other: an unpaired
// high surrogate at the end of `out` and an unpaired low one at the start of `piece` join into the
// pair's four-byte sequence.
void appendUtf8(std::string& out, std::string_view piece);

// `text` with every byte but ASCII letters, digits and the ASCII characters in `keep` written as
// "%" and two uppercase hexadecimal digits, for a part of a URI.
std::string percentEncode(std::string_view text, std::string_view keep);

}  // namespace platform
