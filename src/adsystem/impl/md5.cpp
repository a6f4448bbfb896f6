/*
 * Turns a byte span, part of one or a stream into its 16-byte MD5 digest. Each ComputeHash resets
 * the running state, feeds its input through Update and closes with Finalize; Update passes whole
 * 64-byte blocks to Transform and holds the remainder in the buffer for the next call. The digest
 * therefore doesn't depend on how the input was cut into pieces. State, bit count and buffer
 * belong to the object and no lock guards them, so one object can't serve two computations at
 * once.
 */
#include "adsystem/impl/md5.h"

#include <algorithm>
#include <string>

#include "platform/errors.h"

namespace adsystem::impl {

// The one initializer sets the first byte and the language zeroes the other 63, giving the 1 bit
// and the zeros that MD5 padding needs.
const uint8_t MD5::PADDING[64] = {0x80};

MD5::MD5() { Initialize(); }

MD5::Digest MD5::ComputeHash(std::span<const uint8_t> buffer) {
  Initialize();
  Update(buffer, 0, buffer.size());
  return Finalize();
}

MD5::Digest MD5::ComputeHash(std::span<const uint8_t> buffer, int32_t offset, int32_t count) {
  // Negative values are refused before the casts, which would turn them into huge sizes. Comparing
  // count with what is left after offset avoids a sum that could overflow: for 10 bytes, offset 10
  // with count 0 passes, offset 8 with count 3 throws. A refused call leaves the state untouched.
  if (offset < 0 || count < 0 || static_cast<size_t>(offset) > buffer.size() ||
      static_cast<size_t>(count) > buffer.size() - static_cast<size_t>(offset))
    throw platform::Error(platform::ErrorKind::OutOfRange,
                          "MD5: " + std::to_string(count) + " bytes from " + std::to_string(offset) +
                              " reach outside " + std::to_string(buffer.size()));
  Initialize();
  Update(buffer, static_cast<size_t>(offset), static_cast<size_t>(count));
  return Finalize();
}

MD5::Digest MD5::ComputeHash(InputStream& inputStream) {
  Initialize();
  std::array<uint8_t, kStreamBlock> block{};
  for (;;) {
    const size_t read = inputStream.Read(block);
    // Only a read of 0 ends the input; a short read is hashed as it is and the loop goes on.
    if (read == 0) break;
    Update(block, 0, read);
  }
  return Finalize();
}

void MD5::Initialize() {
  // The buffer needs no clearing here: with a zero count, its bytes are overwritten before
  // Transform reads them.
  count = {0, 0};
  state = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
}

void MD5::Update(std::span<const uint8_t> input, size_t offset, size_t length) {
  // The count is in bits, so this is the number of bytes already waiting in the buffer, 0 to 63.
  // It must be taken before the count moves on.
  size_t index = (count[0] >> 3) & 0x3F;
  // The bit count is 64 bits wide over two words: the low word carries into the high one.
  const uint64_t bits = uint64_t{length} << 3;
  const uint32_t low = count[0] + static_cast<uint32_t>(bits);
  // The first term holds the length bits above the low word, the second the carry, seen when the
  // unsigned sum wraps below its old value.
  count[1] += static_cast<uint32_t>(bits >> 32) + (low < count[0] ? 1u : 0u);
  count[0] = low;

  const size_t partLength = 64 - index;
  size_t i = 0;
  // With 60 bytes waiting and 100 arriving, 4 complete the buffer, one block of 64 is hashed
  // straight from the input, and 32 are kept from index 0.
  if (length >= partLength) {
    std::copy_n(input.data() + offset, partLength, buffer.data() + index);
    Transform(buffer.data(), 0);
    for (i = partLength; i + 63 < length; i += 64) Transform(input.data(), offset + i);
    index = 0;
  }
  std::copy_n(input.data() + offset + i, length - i, buffer.data() + index);
}

MD5::Digest MD5::Finalize() {
  uint8_t bits[8];
  // The length is saved before padding, because the Update calls below also advance the count.
  Encode(bits, 0, count.data(), 0, 8);
  const size_t index = (count[0] >> 3) & 0x3F;
  // Padding runs to byte 56 of a block, leaving 8 for the length. It is at least 1 byte: index 55
  // gives 1, while index 56 gives 64 and spills into another block.
  const size_t padLength = index < 56 ? 56 - index : 120 - index;
  Update(std::span<const uint8_t>(PADDING, sizeof PADDING), 0, padLength);
  // These 8 bytes fill the block exactly, so Update runs the last Transform before the state is
  // read.
  Update(std::span<const uint8_t>(bits, sizeof bits), 0, 8);
  Digest digest{};
  Encode(digest.data(), 0, state.data(), 0, 16);
  state = {};
  count = {};
  buffer = {};
  Initialize();
  return digest;
}

void MD5::Transform(const uint8_t* block, size_t offset) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t x[16];
  Decode(x, 0, block, offset, 64);

  // Round 1
  FF(a, b, c, d, x[0], S11, 0xd76aa478u);
  FF(d, a, b, c, x[1], S12, 0xe8c7b756u);
  FF(c, d, a, b, x[2], S13, 0x242070dbu);
  FF(b, c, d, a, x[3], S14, 0xc1bdceeeu);
  FF(a, b, c, d, x[4], S11, 0xf57c0fafu);
  FF(d, a, b, c, x[5], S12, 0x4787c62au);
  FF(c, d, a, b, x[6], S13, 0xa8304613u);
  FF(b, c, d, a, x[7], S14, 0xfd469501u);
  FF(a, b, c, d, x[8], S11, 0x698098d8u);
  FF(d, a, b, c, x[9], S12, 0x8b44f7afu);
  FF(c, d, a, b, x[10], S13, 0xffff5bb1u);
  FF(b, c, d, a, x[11], S14, 0x895cd7beu);
  FF(a, b, c, d, x[12], S11, 0x6b901122u);
  FF(d, a, b, c, x[13], S12, 0xfd987193u);
  FF(c, d, a, b, x[14], S13, 0xa679438eu);
  FF(b, c, d, a, x[15], S14, 0x49b40821u);

  // Round 2
  GG(a, b, c, d, x[1], S21, 0xf61e2562u);
  // From the second round on, the words are taken in another order, here (5i + 1) mod 16: 1, 6,
  // 11, 0 and so on.
  GG(d, a, b, c, x[6], S22, 0xc040b340u);
  GG(c, d, a, b, x[11], S23, 0x265e5a51u);
  GG(b, c, d, a, x[0], S24, 0xe9b6c7aau);
  GG(a, b, c, d, x[5], S21, 0xd62f105du);
  GG(d, a, b, c, x[10], S22, 0x02441453u);
  GG(c, d, a, b, x[15], S23, 0xd8a1e681u);
  GG(b, c, d, a, x[4], S24, 0xe7d3fbc8u);
  GG(a, b, c, d, x[9], S21, 0x21e1cde6u);
  GG(d, a, b, c, x[14], S22, 0xc33707d6u);
  GG(c, d, a, b, x[3], S23, 0xf4d50d87u);
  GG(b, c, d, a, x[8], S24, 0x455a14edu);
  GG(a, b, c, d, x[13], S21, 0xa9e3e905u);
  GG(d, a, b, c, x[2], S22, 0xfcefa3f8u);
  GG(c, d, a, b, x[7], S23, 0x676f02d9u);
  GG(b, c, d, a, x[12], S24, 0x8d2a4c8au);

  // Round 3
  HH(a, b, c, d, x[5], S31, 0xfffa3942u);
  HH(d, a, b, c, x[8], S32, 0x8771f681u);
  HH(c, d, a, b, x[11], S33, 0x6d9d6122u);
  HH(b, c, d, a, x[14], S34, 0xfde5380cu);
  HH(a, b, c, d, x[1], S31, 0xa4beea44u);
  HH(d, a, b, c, x[4], S32, 0x4bdecfa9u);
  HH(c, d, a, b, x[7], S33, 0xf6bb4b60u);
  HH(b, c, d, a, x[10], S34, 0xbebfbc70u);
  HH(a, b, c, d, x[13], S31, 0x289b7ec6u);
  HH(d, a, b, c, x[0], S32, 0xeaa127fau);
  HH(c, d, a, b, x[3], S33, 0xd4ef3085u);
  HH(b, c, d, a, x[6], S34, 0x04881d05u);
  HH(a, b, c, d, x[9], S31, 0xd9d4d039u);
  HH(d, a, b, c, x[12], S32, 0xe6db99e5u);
  HH(c, d, a, b, x[15], S33, 0x1fa27cf8u);
  HH(b, c, d, a, x[2], S34, 0xc4ac5665u);

  // Round 4
  II(a, b, c, d, x[0], S41, 0xf4292244u);
  II(d, a, b, c, x[7], S42, 0x432aff97u);
  II(c, d, a, b, x[14], S43, 0xab9423a7u);
  II(b, c, d, a, x[5], S44, 0xfc93a039u);
  II(a, b, c, d, x[12], S41, 0x655b59c3u);
  II(d, a, b, c, x[3], S42, 0x8f0ccc92u);
  II(c, d, a, b, x[10], S43, 0xffeff47du);
  II(b, c, d, a, x[1], S44, 0x85845dd1u);
  II(a, b, c, d, x[8], S41, 0x6fa87e4fu);
  II(d, a, b, c, x[15], S42, 0xfe2ce6e0u);
  II(c, d, a, b, x[6], S43, 0xa3014314u);
  II(b, c, d, a, x[13], S44, 0x4e0811a1u);
  II(a, b, c, d, x[4], S41, 0xf7537e82u);
  II(d, a, b, c, x[11], S42, 0xbd3af235u);
  II(c, d, a, b, x[2], S43, 0x2ad7d2bbu);
  II(b, c, d, a, x[9], S44, 0xeb86d391u);

  // The block's result is added to the state it started from, modulo 2^32, which chains each block
  // to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void MD5::Encode(uint8_t* output, size_t outputOffset, const uint32_t* input, size_t inputOffset, size_t count) {
  for (size_t i = 0, j = 0; j < count; ++i, j += 4) {
    const uint32_t word = input[inputOffset + i];
    // Lowest byte first, whatever the machine's own order: 0x67452301 is written as 01 23 45 67.
    // The count is in bytes and must be a multiple of 4.
    for (size_t k = 0; k < 4; ++k) output[outputOffset + j + k] = static_cast<uint8_t>(word >> (8 * k));
  }
}

void MD5::Decode(uint32_t* output, size_t outputOffset, const uint8_t* input, size_t inputOffset, size_t count) {
  for (size_t i = 0, j = 0; j < count; ++i, j += 4) {
    // Each byte is widened to unsigned before shifting, since a promoted int could have its sign
    // bit hit by the shift of 24.
    output[outputOffset + i] = uint32_t{input[inputOffset + j]} | (uint32_t{input[inputOffset + j + 1]} << 8) |
                               (uint32_t{input[inputOffset + j + 2]} << 16) |
                               (uint32_t{input[inputOffset + j + 3]} << 24);
  }
}

}  // namespace adsystem::impl
