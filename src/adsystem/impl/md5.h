// MD5: the message digest of RFC 1321, 16 bytes per message. Internal to the ad system and not
// used by it (the digests the system computes come from the platform's crypto service).
//
// Thread rules: an object holds the running digest and serves one caller at a time; every
// ComputeHash starts afresh, so one object digests any number of messages in turn.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace adsystem::impl {

class MD5 {
 public:
  using Digest = std::array<uint8_t, 16>;

  // What the stream form of ComputeHash reads a message from.
  class InputStream {
   public:
    virtual ~InputStream() = default;
    // Reads up to `buffer.size()` bytes into `buffer`; returns how many, 0 at the end.
    virtual size_t Read(std::span<uint8_t> buffer) = 0;
  };

  MD5();

  Digest ComputeHash(std::span<const uint8_t> buffer);
  // The digest of `count` bytes of `buffer` from `offset`; Error(OutOfRange) when they reach
  // outside it.
  Digest ComputeHash(std::span<const uint8_t> buffer, int32_t offset, int32_t count);
  // The digest of everything the stream delivers, read in blocks of 4,096 bytes.
  Digest ComputeHash(InputStream& inputStream);

 private:
  static constexpr uint8_t S11 = 7, S12 = 12, S13 = 17, S14 = 22;
  static constexpr uint8_t S21 = 5, S22 = 9, S23 = 14, S24 = 20;
  static constexpr uint8_t S31 = 4, S32 = 11, S33 = 16, S34 = 23;
  static constexpr uint8_t S41 = 6, S42 = 10, S43 = 15, S44 = 21;
  static const uint8_t PADDING[64];
  static constexpr size_t kStreamBlock = 4096;

  static uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
  static uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
  static uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
  static uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
  static uint32_t ROTATE_LEFT(uint32_t x, uint8_t n) { return (x << n) | (x >> (32 - n)); }
  static void FF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint8_t s, uint32_t ac) {
    a = ROTATE_LEFT(a + F(b, c, d) + x + ac, s) + b;
  }
  static void GG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint8_t s, uint32_t ac) {
    a = ROTATE_LEFT(a + G(b, c, d) + x + ac, s) + b;
  }
  static void HH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint8_t s, uint32_t ac) {
    a = ROTATE_LEFT(a + H(b, c, d) + x + ac, s) + b;
  }
  static void II(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint8_t s, uint32_t ac) {
    a = ROTATE_LEFT(a + I(b, c, d) + x + ac, s) + b;
  }
  // Words to bytes and back, least significant byte first; `count` counts bytes.
  static void Encode(uint8_t* output, size_t outputOffset, const uint32_t* input, size_t inputOffset, size_t count);
  static void Decode(uint32_t* output, size_t outputOffset, const uint8_t* input, size_t inputOffset, size_t count);

  void Initialize();
  void Update(std::span<const uint8_t> input, size_t offset, size_t count);
  Digest Finalize();
  void Transform(const uint8_t* block, size_t offset);

  std::array<uint32_t, 4> state{};
  std::array<uint32_t, 2> count{};  // bits processed so far, low word first
  std::array<uint8_t, 64> buffer{};
};

}  // namespace adsystem::impl
