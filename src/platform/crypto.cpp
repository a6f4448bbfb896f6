/*
 * Computes digests, HMACs, Base64 and UUID text with OpenSSL, and turns a failed library call into
 * Error(Failure). A Hasher keeps its OpenSSL context in a hidden State that is ready for input
 * from construction on, and finish() restarts it for the next message. sha1Hex and md5Hex are
 * one-shot uses of it, while newRandomGuid sends random bytes through uuidText and toHex.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/hmac.h>

#include <utility>

#include "platform/errors.h"

namespace platform {
namespace {

const EVP_MD* digestOf(HashAlgorithm algorithm) {
  return algorithm == HashAlgorithm::Sha1 ? EVP_sha1() : EVP_md5();
}

[[noreturn]] void cryptoFailure(const char* step) {
  throw Error(ErrorKind::Failure, std::string("digest failed: ") + step);
}

}  // namespace

struct Hasher::State {
  const EVP_MD* digest;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};

  // A failed context allocation surfaces here too, because the member initialiser then leaves a
  // null pointer.
  void start() {
    if (!context || EVP_DigestInit_ex(context.get(), digest, nullptr) != 1) cryptoFailure("init");
  }
};

Hasher::Hasher(HashAlgorithm algorithm) : state_(std::make_unique<State>()) {
  state_->digest = digestOf(algorithm);
  state_->start();
}

Hasher::~Hasher() = default;

void Hasher::update(std::string_view data) {
  if (EVP_DigestUpdate(state_->context.get(), data.data(), data.size()) != 1) cryptoFailure("update");
}

std::vector<uint8_t> Hasher::finish() {
  // The buffer has room for the longest digest OpenSSL makes; length then cuts it to 20 bytes for
  // SHA-1 or 16 for MD5.
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned length = 0;
  if (EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length) != 1) cryptoFailure("final");
  digest.resize(length);
  // A finalised context takes no further updates until it is initialised again.
  state_->start();
  return digest;
}

std::vector<uint8_t> hmacSha1(std::string_view key, std::string_view data) {
  std::vector<uint8_t> mac(EVP_MAX_MD_SIZE);
  unsigned length = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), mac.data(), &length))
    cryptoFailure("hmac");
  mac.resize(length);
  return mac;
}

std::string toHex(const std::vector<uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 0xF];
  }
  return text;
}

std::string sha1Hex(std::string_view data) {
  Hasher hasher(HashAlgorithm::Sha1);
  hasher.update(data);
  return hasher.finishHex();
}

std::string md5Hex(std::string_view data) {
  Hasher hasher(HashAlgorithm::Md5);
  hasher.update(data);
  return hasher.finishHex();
}

std::string base64Encode(std::string_view data) {
  // EVP_EncodeBlock writes padded Base64 without line breaks (unlike the EVP_Encode* stream); it
  // takes an int length, so long inputs go in pieces of whole 3-byte groups.
  constexpr size_t kPiece = 3 * 1024 * 1024;
  // Four characters per started 3-byte group, plus one for the NUL that EVP_EncodeBlock appends: 5
  // bytes need 4 * 2 + 1 = 9, trimmed to 8 at the end.
  std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
  size_t written = 0;
  // Padding can only come from the last piece, and each later piece overwrites the NUL left by the
  // one before. Empty input skips the loop and gives "".
  for (size_t at = 0; at < data.size(); at += kPiece) {
    const std::string_view piece = data.substr(at, kPiece);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + written),
                                  reinterpret_cast<const unsigned char*>(piece.data()),
                                  static_cast<int>(piece.size()));
    if (n < 0) cryptoFailure("base64");
    written += static_cast<size_t>(n);
  }
  text.resize(written);
  return text;
}

std::string uuidText(std::vector<uint8_t> bytes, unsigned version) {
  if (bytes.size() != 16) throw Error(ErrorKind::InvalidArgument, "a UUID has 16 bytes");
  // The high half of byte 6 becomes the version and the low half stays: 0xAB with version 5
  // becomes 0x5B.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | ((version & 0x0F) << 4));
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = toHex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string newRandomGuid() {
  std::vector<uint8_t> bytes(16);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw Error(ErrorKind::Failure, "no random bytes for a GUID");
  return uuidText(std::move(bytes), 4);
}

}  // namespace platform
