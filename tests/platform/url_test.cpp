#include "platform/url.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"
#include "platform/http.h"

namespace platform {
namespace {

using namespace std::string_literals;

// Raises unless `call` raises Error(InvalidArgument); returns its message.
template <class Call>
std::string refusal(Call call) {
  try {
    call();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "accepted";
  return {};
}

TEST(NormalizeHttpUrl, WritesTheFormThatIsSent) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/files/a.bin", "http://127.0.0.1:8080/files/a.bin"},
      {"https://example.invalid/x?y=1", "https://example.invalid/x?y=1"},
      {"HTTP://Host.Example/", "http://host.example/"},
      {"http://host", "http://host/"},
      {"http://host?q=1", "http://host/?q=1"},
      {"http://host:/p", "http://host/p"},
      {"http://host:0080/p", "http://host:80/p"},
      {"http://[::1]:8080/p", "http://[::1]:8080/p"},
      {"http://[FE80::1]/", "http://[fe80::1]/"},
      {"http://h/p?q=\xC3\xBC", "http://h/p?q=%C3%BC"},
      {"http://h/\xC3\xBC/x", "http://h/%C3%BC/x"},
      {"http://h/a b?c d", "http://h/a%20b?c%20d"},
      {"http://h/%41%zz%?%c3%bc", "http://h/%41%25zz%25?%c3%bc"},
      {"http://h/p?a=\"<>{}|^`[]", "http://h/p?a=%22%3C%3E%7B%7D%7C%5E%60%5B%5D"},
      {"http://h/p?x=/?:@!$&'()*+,;=", "http://h/p?x=/?:@!$&'()*+,;="},
      {"http://h/x\xED\xA0\xBDy", "http://h/x%EF%BF%BDy"},  // an unpaired surrogate's WTF-8 form
      {"http://h/p#frag ment", "http://h/p#frag%20ment"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeHttpUrl(c.in), c.out) << c.in;
}

TEST(NormalizeHttpUrl, RefusesWhatTheRuleDoesNotAllow) {
  struct Case {
    std::string url, why;
  };
  const Case cases[] = {
      {"", "not an absolute URL"},
      {"files/a.bin", "not an absolute URL"},
      {"/files/a.bin", "not an absolute URL"},
      {"not a url", "not an absolute URL"},
      {"ftp://host/a", "only http and https"},
      {"file:///etc/passwd", "only http and https"},
      {"http:/host/a", "no host"},
      {"http://", "no host"},
      {"http:///p", "no host"},
      {"http://:80/p", "no host"},
      {"http://127.0.0.1:8080\0x/p"s, "NUL"},
      {"http://h/p\0x"s, "NUL"},
      {"http://h/p\r\nX-Injected: 1", "control character"},
      {"http://h/p\tq", "control character"},
      {"http://h/\x7F", "control character"},
      {"http://127.0.0.1:8080\\@127.0.0.2:8080/p", "\"\\\""},
      {"http://h/a\\b", "\"\\\""},
      {"http://user:pass@127.0.0.1/p", "user name or password"},
      {"http://user@h/", "user name or password"},
      {"http://h:99999/", "port"},
      {"http://h:0/", "port"},
      {"http://h:8a/", "port"},
      {"http://h:80:81/", "port"},
      {"http://[::1/", "closing"},
      {"http://[::g]/", "IPv6"},
      {"http://[fe80::1%25eth0]/", "IPv6"},
      {"http://[::1]x/", "after the IPv6"},
      {"http://h\xC3\xBCst/", "ASCII"},
      {"http://a b/", "ASCII"},
      {"http://h%41/", "ASCII"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printableText(c.url));
    const std::string message = refusal([&] { normalizeHttpUrl(c.url); });
    EXPECT_NE(message.find(c.why), std::string::npos) << message;
    EXPECT_EQ(message.find('\0'), std::string::npos) << "the message holds no control character";
    EXPECT_EQ(message.find('\n'), std::string::npos);
  }
}

TEST(NormalizeHttpHost, TakesAHostWithAnOptionalPortOnly) {
  EXPECT_EQ(normalizeHttpHost("127.0.0.1:8080"), "127.0.0.1:8080");
  EXPECT_EQ(normalizeHttpHost("Ads.Example"), "ads.example");
  EXPECT_EQ(normalizeHttpHost("[::1]:9"), "[::1]:9");
  for (const std::string& bad : {""s, "127.0.0.1:8080\0x"s, "h/p"s, "h?q"s, "h#f"s, "u@h"s, "h\\x"s, "h x"s,
                                "h\r\nX: y"s, "h:70000"s, "http://h"s}) {
    SCOPED_TRACE(printableText(bad));
    refusal([&] { normalizeHttpHost(bad); });
  }
}

TEST(CheckHttpRedirect, AbsoluteTargetsPassTheRuleAndRelativeOnesStayClean) {
  for (const std::string& good : {"http://h/p"s, "/other?q=1"s, "next"s, "//h2:81/p"s, "https://[::1]/x"s})
    EXPECT_NO_THROW(checkHttpRedirect(good)) << good;
  for (const std::string& bad : {"ftp://h/"s, "http://u:p@h/"s, "//u@h/"s, "http://127.0.0.1\\@127.0.0.2/"s,
                                "/p\\@x"s, "/p\0x"s, "/p\r\nX: y"s}) {
    SCOPED_TRACE(printableText(bad));
    refusal([&] { checkHttpRedirect(bad); });
  }
}

TEST(CheckedHttpRequest, RefusesHeadersThatWouldChangeTheRequestAndNamesThemOnly) {
  struct Case {
    HttpHeader header;
    bool accepted;
  };
  const Case cases[] = {
      {{"Content-Hash", "abc"}, true},
      {{"X-Empty", ""}, true},
      {{"X-Tab", "a\tb"}, true},
      {{"X-Name", "caf\xC3\xA9"}, true},
      {{"Content-Hash", "abc\r\nX-Injected: hash"}, false},
      {{"Player", "p1\nX-Injected: player"}, false},
      {{"Player", "p1\rx"}, false},
      {{"Player", "p1\0secret"s}, false},
      {{"Player", "p1\x01"}, false},
      {{"Player", "p1\x7F"}, false},
      {{"", "v"}, false},
      {{"Bad Name", "v"}, false},
      {{"Bad:Name", "v"}, false},
      {{"X\r\nY", "v"}, false},
      {{"X\0Y"s, "v"}, false},
      {{"N\xC3\xA4me", "v"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printableText(c.header.name + ": " + c.header.value));
    HttpRequest request{HttpMethod::Post, "http://127.0.0.1/p", {{"Content-Type", "application/json"}, c.header}, "{}"};
    if (c.accepted) {
      EXPECT_EQ(checkedHttpRequest(request).headers.at(1), c.header);
      continue;
    }
    const std::string message = refusal([&] { checkedHttpRequest(request); });
    EXPECT_EQ(message.find("secret"), std::string::npos) << "never the value: " << message;
    EXPECT_EQ(message.find("X-Injected"), std::string::npos) << message;
    if (!c.header.name.empty() && printableText(c.header.name) == c.header.name) {
      EXPECT_NE(message.find("\"" + c.header.name + "\""), std::string::npos) << message;
    }
  }
}

TEST(CheckedHttpRequest, SendsValidUtf8AndTheNormalisedUrl) {
  const HttpRequest request{HttpMethod::Get, "HTTP://H/p?q=\xC3\xBC", {{"Player", "x\xED\xA0\xBDy"}}, ""};
  const HttpRequest checked = checkedHttpRequest(request);
  EXPECT_EQ(checked.url, "http://h/p?q=%C3%BC");
  EXPECT_EQ(checked.headers.at(0).value, "x\xEF\xBF\xBDy");
  EXPECT_THROW(checkedHttpRequest({HttpMethod::Get, "http://h\\@x/", {}, ""}), Error);
}

}  // namespace
}  // namespace platform
