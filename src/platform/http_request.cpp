// The checks every HTTP client applies to a request before anything of it is sent.
#include <string_view>

#include "platform/errors.h"
#include "platform/http.h"
#include "platform/text.h"

namespace platform {
namespace {

// RFC 9110 section 5.6.2: tchar.
bool isTokenCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// RFC 9110 section 5.5: a field value is visible characters, blanks, tabs and bytes from 0x80 up;
// CR, LF and NUL in particular would end the header (or the request) early.
const char* faultInValue(std::string_view value) {
  for (const char c : value) {
    if (c == '\r' || c == '\n') return "holds a line break";
    if (c == '\0') return "holds a NUL character";
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return "holds a control character";
  }
  return nullptr;
}

}  // namespace

HttpRequest checkedHttpRequest(HttpRequest request) {
  request.url = normalizeHttpUrl(request.url);
  for (auto& header : request.headers) {
    bool token = !header.name.empty();
    for (const char c : header.name) token = token && isTokenCharacter(c);
    if (!token)
      throw Error(ErrorKind::InvalidArgument,
                  "request header \"" + printableText(header.name) + "\" refused: its name is not an HTTP token");
    if (const char* fault = faultInValue(header.value))
      throw Error(ErrorKind::InvalidArgument, "request header \"" + header.name + "\" refused: its value " + fault);
    makeValidUtf8(header.value);
  }
  return request;
}

}  // namespace platform
