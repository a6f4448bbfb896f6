/*
 * Checks the hashing, GUID and Base64 helpers against fixed expected texts. The one-shot digests
 * are proved first with known vectors and then serve as the reference for the incremental hasher.
 * Inputs are chosen for the places where such code tends to break: empty data, messages longer
 * than one block, embedded zero bytes and lengths that do not divide evenly.
 */
#include "platform/crypto.h"
#include "platform/errors.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// These 56 bytes fit in one 64-byte block, but the padding byte and the 8-byte length do not fit
// behind them, so the digest needs a second block.
const std::string kMultiBlock = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(Crypto, UuidTextSetsVersionAndVariant) {
  // Only the version digit and the top two variant bits are overwritten. With all bits set, 0xFF
  // becomes 0x4F in the seventh byte and 0xBF in the ninth; with all bits clear, version 5 gives
  // 0x50 and 0x80.
  EXPECT_EQ(uuidText(std::vector<uint8_t>(16, 0xFF), 4), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(uuidText(std::vector<uint8_t>(16, 0x00), 5), "00000000-0000-5000-8000-000000000000");
  EXPECT_THROW(uuidText(std::vector<uint8_t>(15, 0x00), 4), Error);
  const std::string random = newRandomGuid();
  ASSERT_EQ(random.size(), 36u);
  // Index 14 is the version digit: eight digits, a dash, four digits and a dash come before it.
  EXPECT_EQ(random[14], '4');
}

TEST(Crypto, KnownDigests) {
  struct Case { std::string in, sha1, md5; };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
      {kMultiBlock, "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "8215ef0796a20bcaaae116d3876c664a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha1Hex(c.in), c.sha1) << c.in;
    EXPECT_EQ(md5Hex(c.in), c.md5) << c.in;
  }
}

TEST(Crypto, IncrementalHasherMatchesOneShotAndStartsOver) {
  for (auto algorithm : {HashAlgorithm::Sha1, HashAlgorithm::Md5}) {
    Hasher hasher(algorithm);
    // Pieces of 5 do not line up with the block size, and substr shortens the last one to the
    // single byte left of 56.
    for (size_t at = 0; at < kMultiBlock.size(); at += 5) hasher.update(std::string_view(kMultiBlock).substr(at, 5));
    const std::string whole = algorithm == HashAlgorithm::Sha1 ? sha1Hex(kMultiBlock) : md5Hex(kMultiBlock);
    EXPECT_EQ(hasher.finishHex(), whole);
    // Fresh state after finish: the next message is not mixed with the previous one.
    EXPECT_EQ(hasher.finishHex(), algorithm == HashAlgorithm::Sha1 ? sha1Hex("") : md5Hex(""));
    // The explicit length is needed because a string built from the literal alone would end at its
    // leading zero byte.
    hasher.update(std::string("\x00\xff", 2));
    EXPECT_EQ(hasher.finish().size(), algorithm == HashAlgorithm::Sha1 ? 20u : 16u);
  }
}

TEST(Crypto, HmacSha1KnownVectors) {
  struct Case { std::string key, data, mac; };
  const Case cases[] = {
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      // A key longer than the block is hashed first.
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const auto& c : cases) EXPECT_EQ(toHex(hmacSha1(c.key, c.data)), c.mac) << c.data;
}

TEST(Crypto, Base64WithPaddingAndNoLineBreaks) {
  struct Case { std::string in, out; };
  // The three bytes FB FF BF split into the 6-bit values 62, 63, 62, 63, which covers both
  // characters that are neither letters nor digits.
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Encode(c.in), c.out);
  // Long enough to be encoded in several pieces: the seams must not show.
  std::string expected;
  // 4 MiB is 4194304 bytes, or 1398101 groups of three and one byte over. Each "xxx" encodes to
  // "eHh4" and the last byte to "eA==". A piece whose length is not a multiple of three would
  // leave padding in the middle.
  for (size_t i = 0; i < (4u << 20) / 3; ++i) expected += "eHh4";
  EXPECT_EQ(base64Encode(std::string(4u << 20, 'x')), expected + "eA==");
}

}  // namespace
}  // namespace platform
