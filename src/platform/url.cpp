/*
 * Brings an http or https URL, or a bare host with an optional port, into one normal form, or
 * refuses it with Error(InvalidArgument). A URL passes through in a fixed order: forbidden
 * characters first, then scheme, authority, and last the path, query and fragment, which are
 * re-encoded rather than refused. The authority parser is shared by the URL and host entry points;
 * it only returns a reason, and its caller raises the error with the offending text made
 * printable. The check functions run the same normalization and drop its result, so checking and
 * normalizing cannot disagree.
 */
#include "platform/url.h"

#include <arpa/inet.h>

#include "platform/errors.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Plain ASCII ranges rather than <cctype>, whose answers depend on the locale and which is
// undefined for a negative char.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
// controls.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Builds the error without raising it; the caller throws. The URL goes through printableText, so
// line breaks or raw bytes in it cannot garble the message.
Error refusedUrl(std::string_view url, const char* why) {
  return Error(ErrorKind::InvalidArgument, "malformed URL \"" + printableText(url) + "\": " + why);
}

Error refusedHost(std::string_view host, const char* why) {
  return Error(ErrorKind::InvalidArgument, "malformed host \"" + printableText(host) + "\": " + why);
}

// The characters RFC 3986 allows as they are in a path (pchar and "/"); a query and a fragment
// allow "?" too.
bool allowedInPath(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                   // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':              // sub-delims
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

// Appends `part` (already valid UTF-8, no control character) percent-encoded where it must be.
void appendEncoded(std::string& out, std::string_view part, bool query) {
  for (size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (allowedInPath(c) || (query && c == '?')) {
      // An escape already present is copied as it stands, its digits' case included, so encoding
      // twice changes nothing. A "%" without two hex digits after it is encoded itself: "a b%2f%"
      // becomes "a%20b%2f%25".
      out += c;
    } else if (c == '%' && i + 2 < part.size() && isHexDigit(part[i + 1]) && isHexDigit(part[i + 2])) {
      out.append(part.substr(i, 3));
      i += 2;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
}

// Either the normal form of `authority` (host and optional port) or the reason it is refused.
struct Authority {
  std::string text;
  // Points to a string literal, so it stays valid after the parser returns; null means `text`
  // holds the result.
  const char* refused = nullptr;
};

// Expects text already cleared by forbiddenCharacter: a NUL inside an IPv6 literal would end the C
// string given to inet_pton early, and the remainder would go unchecked.
Authority parseAuthority(std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) return {{}, "a user name or password is not allowed"};
  std::string host;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return {{}, "an IPv6 address without its closing \"]\""};
    const std::string literal(authority.substr(1, close - 1));
    in6_addr address{};
    if (literal.find('%') != std::string::npos || inet_pton(AF_INET6, literal.c_str(), &address) != 1)
      return {{}, "not a valid IPv6 address"};
    // Only the case is normalized; zeros are not compressed, so two spellings of one address stay
    // different.
    host = "[" + lowered(literal) + "]";
    rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return {{}, "text after the IPv6 address"};
  } else {
    const size_t colon = authority.find(':');
    const std::string_view name = authority.substr(0, colon);
    if (name.empty()) return {{}, "no host"};
    for (const char c : name)
      if (!(isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_'))
        return {{}, "the host may hold only ASCII letters, digits, \"-\", \".\" and \"_\""};
    host = lowered(name);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (rest.empty()) return {host};
  const std::string_view port = rest.substr(1);  // after ':'
  // A colon with no port after it is dropped: "host:" gives "host".
  if (port.empty()) return {host};
  unsigned value = 0;
  for (const char c : port) {
    if (!isDigit(c)) return {{}, "the port must be a number from 1 to 65535"};
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested at each digit, so `value` never exceeds 655359 and a long run of digits cannot
    // overflow it. Leading zeros vanish: "0080" gives 80.
    if (value > 65535) return {{}, "the port must be a number from 1 to 65535"};
  }
  if (value == 0) return {{}, "the port must be a number from 1 to 65535"};
  return {host + ":" + std::to_string(value)};
}

// The length of the scheme at the start of `text` when it is followed by ":", else 0.
size_t schemeLength(std::string_view text) {
  if (text.empty() || !isAlpha(text.front())) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i;
    if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return 0;
  }
  return 0;
}

const char* forbiddenCharacter(std::string_view text) {
  for (const char c : text) {
    // Tested before isControl, which would also match it, to give NUL its own reason.
    if (c == '\0') return "a NUL character is not allowed";
    if (isControl(c)) return "a control character is not allowed";
    if (c == '\\') return "\"\\\" is not allowed";
  }
  return nullptr;
}

}  // namespace

std::string printableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so a "\x0A" in the result always stands for a byte and not for
    // text that looked like that.
    if (isControl(c) || c == '\\' || byte >= 0x80) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::string normalizeHttpUrl(std::string_view url) {
  if (const char* why = forbiddenCharacter(url)) throw refusedUrl(url, why);
  const size_t schemeEnd = schemeLength(url);
  if (schemeEnd == 0) throw refusedUrl(url, "not an absolute URL");
  const std::string scheme = lowered(url.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https") throw refusedUrl(url, "only http and https are supported");
  std::string_view rest = url.substr(schemeEnd + 1);
  if (!rest.starts_with("//")) throw refusedUrl(url, "no host");
  rest.remove_prefix(2);
  const size_t authorityEnd = rest.find_first_of("/?#");
  const Authority authority = parseAuthority(rest.substr(0, authorityEnd));
  if (authority.refused) throw refusedUrl(url, authority.refused);
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

  // Gives appendEncoded the valid UTF-8 it requires. The views below point into this string, so it
  // must outlive them.
  const std::string tail = toValidUtf8(rest);
  const std::string_view text(tail);
  // The fragment is cut off before the query is sought, since a "?" after "#" belongs to the
  // fragment.
  const size_t fragmentAt = text.find('#');
  const std::string_view beforeFragment = text.substr(0, fragmentAt);
  const size_t queryAt = beforeFragment.find('?');
  const std::string_view path = beforeFragment.substr(0, queryAt);

  std::string out = scheme + "://" + authority.text;
  if (path.empty()) out += '/';
  appendEncoded(out, path, false);
  // Tests for the "?" itself, not for text after it, so an empty query keeps its mark.
  if (queryAt != std::string_view::npos) {
    out += '?';
    appendEncoded(out, beforeFragment.substr(queryAt + 1), true);
  }
  if (fragmentAt != std::string_view::npos) {
    out += '#';
    appendEncoded(out, text.substr(fragmentAt + 1), true);
  }
  return out;
}

void checkHttpUrl(std::string_view url) { (void)normalizeHttpUrl(url); }

std::string normalizeHttpHost(std::string_view host) {
  if (const char* why = forbiddenCharacter(host)) throw refusedHost(host, why);
  if (host.find_first_of("/?#") != std::string_view::npos)
    throw refusedHost(host, "a host name with an optional port only");
  const Authority authority = parseAuthority(host);
  if (authority.refused) throw refusedHost(host, authority.refused);
  return authority.text;
}

// A relative location passes with only the character check, as it names no host. One starting with
// "//" does name a host but takes its scheme from the current page; "http:" is put in front merely
// so that it can be parsed.
void checkHttpRedirect(std::string_view location) {
  if (const char* why = forbiddenCharacter(location)) throw refusedUrl(location, why);
  if (schemeLength(location) != 0) {
    checkHttpUrl(location);
  } else if (location.starts_with("//")) {
    checkHttpUrl("http:" + std::string(location));
  }
}

}  // namespace platform
