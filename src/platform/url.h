// The one rule for the URLs and hosts that leave the library: every URL from the host game, the
// deployment or a server is parsed here, strictly, and what goes on the wire is the form this
// module writes back, so the request line is always valid and always goes to the host the text
// names.
//
// The rule (RFC 3986 and RFC 9110 section 4.2):
//   - absolute, scheme http or https (any case), then "//" and a host;
//   - no NUL, no other control character (0x00-0x1F, 0x7F) and no "\" anywhere: a "\" is no URL
//     character, and parsers disagree on whether it ends the authority;
//   - no user name or password ("user:pass@"): RFC 9110 forbids them in http(s) URIs and they would
//     leave as an Authorization header;
//   - the host: a bracketed IPv6 literal ("[::1]", no zone), or ASCII letters, digits, "-", "." and
//     "_"; an optional port from 1 to 65535 (an empty one is dropped);
//   - path, query and fragment: non-ASCII as UTF-8 (after toValidUtf8) and every byte RFC 3986 does
//     not allow there percent-encoded; "%XX" already in the text is kept, a stray "%" becomes "%25".
// Thread rules: pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The form of `url` that may be sent: scheme and host in lower case, the path "/" when empty, the
// rest percent-encoded as above. Raises Error(InvalidArgument), its message saying why (and showing
// the URL with control characters escaped), for a URL the rule refuses.
std::string normalizeHttpUrl(std::string_view url);

// Raises Error(InvalidArgument) naming `url` unless normalizeHttpUrl takes it. Lets a caller refuse
// an unusable URL before it waits.
void checkHttpUrl(std::string_view url);

// A host setting ("host" or "host:port", the authority of an http URL) checked by the same rule as
// a URL's host, and returned in its normal form. Raises Error(InvalidArgument) saying why.
std::string normalizeHttpHost(std::string_view host);

// Raises Error(InvalidArgument) unless `location`, a redirect's target as a server sent it, leads
// somewhere the rule allows: an absolute or network-path ("//host/...") reference must pass it, and
// a relative one (which stays on the same host) must hold no control character and no "\".
void checkHttpRedirect(std::string_view location);

// `text` with every control character, "\" and non-ASCII byte written as "\xNN", for a message.
std::string printableText(std::string_view text);

}  // namespace platform
