// Runtime strings: what a host reads back, and the allocation behind each handle.
#include "abi/hstring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace tessera::abi {
namespace {

// A handle's header: the reference count and the length (32 bits each), then the units and their
// terminator; the struct is padded to its 4-byte alignment, so even an empty string's header is
// 12 bytes, all of which its construction may write. The sanitizer build reports a read past the
// allocation.
TEST(HString, EveryAllocationHoldsItsWholeHeader) {
  constexpr size_t kHeaderBytes = 2 * sizeof(uint32_t) + sizeof(uint32_t);
  for (const std::u16string& text : {std::u16string(), std::u16string(u"a"), std::u16string(u"ab")}) {
    SCOPED_TRACE(text.size());
    HSTRING s = nullptr;
    ASSERT_EQ(WindowsCreateString(text.data(), static_cast<uint32_t>(text.size()), &s), S_OK);
    ASSERT_NE(s, nullptr);
    unsigned char header[kHeaderBytes];
    std::memcpy(header, static_cast<const void*>(s), sizeof header);
    uint32_t length = 0;
    std::memcpy(&length, header + sizeof(uint32_t), sizeof length);
    EXPECT_EQ(length, text.size());
    uint32_t read = 99;
    const char16_t* units = WindowsGetStringRawBuffer(s, &read);
    EXPECT_EQ(std::u16string(units, read), text);
    EXPECT_EQ(units[read], u'\0');
    EXPECT_EQ(WindowsDeleteString(s), S_OK);
  }
}

}  // namespace
}  // namespace tessera::abi
