// Text inside the library is UTF-8 in std::string. Runtime strings at the boundary are UTF-16;
// where the design tells a null text from an empty one, the library uses Text (nullopt = null).
#pragma once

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

}  // namespace platform
