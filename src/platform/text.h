// Text inside the library is UTF-8 in std::string. Runtime strings at the boundary are UTF-16;
// where the design tells a null text from an empty one, the library uses Text (nullopt = null).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using Text = std::optional<std::string>;

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD: runtime strings may carry them, UTF-8
// cannot.
std::string toUtf8(std::u16string_view text);

// UTF-8 to UTF-16. Malformed sequences become U+FFFD.
std::u16string toUtf16(std::string_view text);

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
