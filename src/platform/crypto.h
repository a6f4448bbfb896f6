// Digests and Base64 on OpenSSL. Inputs are bytes: a std::string_view of UTF-8 text or of raw
// bytes alike. Digest texts are lowercase hexadecimal.
//
// Thread rules: the free functions may run on any thread at once; a Hasher serves one caller at a
// time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class HashAlgorithm { Sha1, Md5 };

std::string sha1Hex(std::string_view data);  // 40 digits
std::string md5Hex(std::string_view data);    // 32 digits

// The HMAC-SHA1 of `data` under `key` (RFC 2104), 20 bytes.
std::vector<uint8_t> hmacSha1(std::string_view key, std::string_view data);

// RFC 4648 standard alphabet, "=" padding, no line breaks.
std::string base64Encode(std::string_view data);

// Lowercase hexadecimal of `bytes`, two digits per byte.
std::string toHex(const std::vector<uint8_t>& bytes);

// The 16 bytes of a UUID, with `version` (4 random, 5 name-based) and the RFC 4122 variant set
// in them, as text in the 8-4-4-4-12 form: 32 lowercase hexadecimal digits, no braces.
std::string uuidText(std::vector<uint8_t> bytes, unsigned version);

// A new random GUID (version 4) in the 8-4-4-4-12 form: 32 lowercase hexadecimal digits, no
// braces. Raises Error(Failure) when the system has no randomness to give.
std::string newRandomGuid();

// An incremental digest for data that arrives in pieces (files, streams). A library failure raises
// Error(Failure).
class Hasher {
 public:
  explicit Hasher(HashAlgorithm algorithm);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::string_view data);
  // The digest of everything given since construction or the last finish; the hasher then starts
  // over, so one object digests any number of messages in turn.
  std::vector<uint8_t> finish();
  std::string finishHex() { return toHex(finish()); }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
