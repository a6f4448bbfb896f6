#include "platform/errors.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <new>

namespace platform {
namespace {

int32_t codeOf(void (*raise)()) {
  try {
    raise();
  } catch (...) {
    return hresultOfCurrentException();
  }
  return 0;
}

TEST(Errors, EachKindOfExceptionHasItsCode) {
  struct Case { void (*raise)(); uint32_t code; };
  const Case cases[] = {
      {[] { throw Error(ErrorKind::NullPointer, "x"); }, 0x80004003u},
      {[] { throw Error(ErrorKind::InvalidOperation, "x"); }, 0x8000000Eu},
      {[] { throw Error(ErrorKind::OutOfRange, "x"); }, 0x8000000Bu},
      {[] { throw Error(ErrorKind::InvalidArgument, "x"); }, 0x80070057u},
      {[] { throw Error(ErrorKind::Format, "x"); }, 0x80131537u},
      {[] { throw Error(ErrorKind::Overflow, "x"); }, 0x80131516u},
      {[] { throw Error(ErrorKind::InvalidCast, "x"); }, 0x80004002u},
      {[] { throw Error(ErrorKind::NotImplemented, "x"); }, 0x80004001u},
      {[] { throw Error(ErrorKind::Failure, static_cast<int32_t>(0x80072EE2u), "x"); }, 0x80072EE2u},
      {[] { throw std::bad_alloc(); }, 0x8007000Eu},
      {[] { throw std::out_of_range("x"); }, 0x8000000Bu},
      {[] { throw std::invalid_argument("x"); }, 0x80070057u},
      {[] { throw std::runtime_error("x"); }, 0x80004005u},
      {[] { throw 42; }, 0x80004005u},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<uint32_t>(codeOf(c.raise)), c.code);
}

TEST(Text, RoundTripsAndReplacesMalformedInput) {
  EXPECT_EQ(toUtf16("a\xC3\xA9\xF0\x9F\x98\x80"), std::u16string(u"a\u00e9\U0001F600"));
  EXPECT_EQ(toUtf8(u"a\u00e9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(toUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(toUtf16("\xFF"), std::u16string(1, char16_t(0xFFFD)));
  EXPECT_EQ(toUtf16("\xE0\x80\x80"), std::u16string(1, char16_t(0xFFFD)));  // overlong
}

}  // namespace
}  // namespace platform
