// An OAuth 1.0a (HMAC-SHA1) signature check written apart from the library's signer, for the fake
// APIs of the tests: it rebuilds the base string from what arrived on the wire and compares.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tessera_test {

// Works on bytes, so a multi-byte UTF-8 character becomes several escapes: bytes C3 A9 give
// "%C3%A9". A blank becomes "%20", not "+", and the hex digits are upper case, as OAuth demands.
// The unsigned loop variable keeps c >> 4 within 0 to 15.
inline std::string oauthEncode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Percent-decoding; in a form body "+" is a blank as well.
inline std::string formDecode(const std::string& text, bool plusIsBlank = true) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" with fewer than two characters after it is copied as it stands, so "5%" stays "5%".
    // Two characters such as "zz" make stoi throw.
    if (text[i] == '+' && plusIsBlank) out += ' ';
    else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else out += text[i];
  }
  return out;
}

inline std::vector<std::pair<std::string, std::string>> formPairs(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t at = 0;
  // Without another "&", amp is the body size and at moves one past it, which ends the loop. For
  // "a=1&" the last part is empty and is dropped.
  while (at <= body.size() && !body.empty()) {
    const size_t amp = std::min(body.find('&', at), body.size());
    const std::string part = body.substr(at, amp - at);
    const size_t eq = part.find('=');
    // Splits at the first "=", so "a=b=c" gives "a" and "b=c". A part without "=" is a name with
    // an empty value.
    if (!part.empty()) pairs.emplace_back(formDecode(part.substr(0, eq)), eq == std::string::npos ? "" : formDecode(part.substr(eq + 1)));
    at = amp + 1;
  }
  return pairs;
}

// The oauth_ parameters of an "Authorization: OAuth k="v", ..." header, decoded.
inline std::map<std::string, std::string> oauthHeader(std::string header) {
  std::map<std::string, std::string> oauth;
  if (header.rfind("OAuth ", 0) != 0) return oauth;
  header.erase(0, 6);
  for (size_t at = 0; at < header.size();) {
    const size_t eq = header.find("=\"", at);
    const size_t close = header.find('"', eq + 2);
    // Both searches are checked here, before eq or close is used to cut text; a malformed rest
    // keeps the parameters read so far.
    if (eq == std::string::npos || close == std::string::npos) break;
    oauth[header.substr(at, eq - at)] = formDecode(header.substr(eq + 2, close - eq - 2), false);
    at = header.find_first_not_of(", ", close + 1);
    if (at == std::string::npos) break;
  }
  return oauth;
}

// Whether `oauth` (with its oauth_signature) signs POST `url` with `body` under the secrets.
inline bool oauthSignatureValid(const std::string& url, std::map<std::string, std::string> oauth, const std::string& body,
                                const std::string& consumerSecret, const std::string& tokenSecret) {
  // The signature does not sign itself, so it is taken out of this by-value copy. If it is absent,
  // operator[] yields an empty string, which the last line rejects.
  const std::string signature = oauth["oauth_signature"];
  oauth.erase("oauth_signature");
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& [k, v] : oauth) all.emplace_back(oauthEncode(k), oauthEncode(v));
  for (const auto& [k, v] : formPairs(body)) all.emplace_back(oauthEncode(k), oauthEncode(v));
  // OAuth orders the encoded pairs by name and then by value. A vector keeps repeated names from
  // the body, which a map would merge.
  std::sort(all.begin(), all.end());
  std::string normalized;
  for (const auto& [k, v] : all) normalized += (normalized.empty() ? "" : "&") + k + "=" + v;
  // The parameters are encoded a second time here: "a=1&b=2" becomes "a%3D1%26b%3D2", and a blank
  // already written as "%20" becomes "%2520".
  const std::string base = "POST&" + oauthEncode(url) + "&" + oauthEncode(normalized);
  // The "&" stays even when the token secret is empty.
  const std::string key = oauthEncode(consumerSecret) + "&" + oauthEncode(tokenSecret);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(base.data()),
       base.size(), mac, &length);
  // A SHA-1 digest of 20 bytes gives 28 Base64 characters and a closing null.
  unsigned char encoded[64];
  const int n = EVP_EncodeBlock(encoded, mac, static_cast<int>(length));
  return !signature.empty() && signature == std::string(reinterpret_cast<char*>(encoded), n);
}

}  // namespace tessera_test
