#pragma once
// Signature of ad-server messages, shared by the server and its tests.

#include <string>
#include <string_view>

namespace devserver {

// The "Content-Hash" value of a message: SHA-1 over the key's bytes immediately followed by the
// body's bytes, as 40 lowercase hexadecimal digits. An empty key signs the body alone.
std::string contentHash(std::string_view key, std::string_view body);

// Whether `text` is valid UTF-8. A key must be: clients sign with its UTF-8 bytes.
bool isUtf8(std::string_view text);

}  // namespace devserver
