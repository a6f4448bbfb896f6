// MD5 against the RFC 1321 test suite and the platform's digest, in its three forms.
#include "adsystem/impl/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "adsystem/impl/utils.h"
#include "platform/crypto.h"
#include "platform/errors.h"

namespace adsystem::impl {
namespace {

// The span points into `text` itself, so the string must outlive it. A temporary made from a
// literal lasts until the end of the full expression, by which time the digest has been computed.
std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
std::string hex(const MD5::Digest& digest) { return Utils::AsHex(digest); }

// Delivers the message in reads of at most `most` bytes.
class ChunkedStream : public MD5::InputStream {
 public:
  ChunkedStream(const std::string& data, size_t most) : data_(data), most_(most) {}
  size_t Read(std::span<uint8_t> buffer) override {
    // Keeps the size asked for, not the size delivered, and counts the closing read of 0 bytes as
    // well.
    reads_.push_back(buffer.size());
    // Buffer, cap and remaining bytes each bound a read; once nothing remains it returns 0, the
    // end of the stream. 10,000 bytes under a cap of 4,096 arrive as 4,096, 4,096, 1,808 and 0.
    const size_t n = std::min({buffer.size(), most_, data_.size() - position_});
    std::copy_n(data_.data() + position_, n, buffer.data());
    position_ += n;
    return n;
  }
  const std::vector<size_t>& reads() const { return reads_; }

 private:
  const std::string data_;
  const size_t most_;
  size_t position_ = 0;
  std::vector<size_t> reads_;
};

TEST(MD5Test, GivesTheDigestsOfTheStandardsTestSuite) {
  const std::pair<std::string, std::string> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  MD5 md5;  // one object for every message in turn
  for (const auto& [message, digest] : suite) {
    SCOPED_TRACE(message);
    EXPECT_EQ(hex(md5.ComputeHash(bytesOf(message))), digest);
  }
}

TEST(MD5Test, TheThreeFormsAgreeWithThePlatformAroundEveryBlockEdge) {
  MD5 md5;
  // Padding adds at least one byte and an 8-byte length: 55 + 9 fills one 64-byte block and 119 +
  // 9 fills two, so 56 and 120 each need a further block. 4,095 to 4,097 lie around the stream's
  // read size.
  for (size_t size : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 4095u, 4096u, 4097u, 10000u}) {
    SCOPED_TRACE(size);
    std::string message(size, '\0');
    // 131 is odd, so 256 successive indexes give every byte value once, zero included.
    for (size_t i = 0; i < size; ++i) message[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    const std::string expected = platform::md5Hex(message);
    EXPECT_EQ(hex(md5.ComputeHash(bytesOf(message))), expected);

    const std::string framed = "head" + message + "tail";
    EXPECT_EQ(hex(md5.ComputeHash(bytesOf(framed), 4, static_cast<int32_t>(size))), expected);

    for (size_t most : {size_t{4096}, size_t{1000}, size_t{1}}) {
      if (most == 1 && size > 200) continue;
      ChunkedStream stream(message, most);
      EXPECT_EQ(hex(md5.ComputeHash(stream)), expected) << "reads of at most " << most;
      EXPECT_EQ(stream.reads().front(), 4096u) << "asks for blocks of 4,096 bytes";
      // Rounded-up division plus the final empty read: 10,000 bytes at 1,000 take 10 + 1 reads,
      // 4,097 at 4,096 take 2 + 1.
      EXPECT_EQ(stream.reads().size(), (size + most - 1) / most + 1) << "reads until a read delivers nothing";
    }
  }
}

TEST(MD5Test, AnEmptyStreamGivesTheEmptyMessagesDigest) {
  MD5 md5;
  ChunkedStream stream("", 4096);
  EXPECT_EQ(hex(md5.ComputeHash(stream)), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex(md5.ComputeHash(bytesOf("xabc"), 1, 3)), "900150983cd24fb0d6963f7d28e17f72");
  // An offset equal to the length is allowed when the count is 0.
  EXPECT_EQ(hex(md5.ComputeHash(bytesOf("abc"), 3, 0)), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MD5Test, ARangeOutsideTheArrayIsRefused) {
  MD5 md5;
  const std::string data = "abcdef";
  // {7, 0} starts past the six bytes even though it takes none, and {4, 3} ends one too far. For
  // {1, INT32_MAX} a 32-bit sum would overflow, so the bounds check can't rest on offset + count.
  const std::pair<int32_t, int32_t> ranges[] = {{-1, 2}, {0, -1}, {7, 0}, {4, 3}, {1, INT32_MAX}};
  for (const auto& [offset, count] : ranges) {
    SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(count));
    try {
      md5.ComputeHash(bytesOf(data), offset, count);
      ADD_FAILURE() << "accepted";
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.kind(), platform::ErrorKind::OutOfRange);
    }
  }
  EXPECT_EQ(hex(md5.ComputeHash(bytesOf("abc"))), "900150983cd24fb0d6963f7d28e17f72") << "still usable";
}

}  // namespace
}  // namespace adsystem::impl
