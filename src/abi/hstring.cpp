/*
 * Implements the string handles as single heap blocks that carry their count, length and UTF-16
 * units. Creation copies the text into a block with one reference, duplication adds a reference to
 * the same block, and deletion drops one, the last freeing it. The conversions to and from Text
 * build on the same allocation and keep a null handle distinct from an empty string.
 */
#include "abi/hstring.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/errors.h"

// Immutable and reference-counted: duplicating a string shares it.
struct HSTRING__ {
  std::atomic<uint32_t> refs;
  uint32_t length;
  char16_t text[1];  // length + 1 units, null-terminated
};

namespace {

HSTRING allocate(const char16_t* source, uint32_t length) {
  // The header holds the terminator's unit (and its padding), so even the empty string gets the
  // whole struct that is constructed in it.
  const size_t bytes = sizeof(HSTRING__) + size_t(length) * sizeof(char16_t);
  void* memory = std::malloc(bytes);
  if (!memory) return nullptr;
  auto* s = new (memory) HSTRING__{};
  s->refs.store(1, std::memory_order_relaxed);
  s->length = length;
  if (length) std::memcpy(s->text, source, length * sizeof(char16_t));
  s->text[length] = 0;
  return s;
}

}  // namespace

TESSERA_API HRESULT WindowsCreateString(const char16_t* source, uint32_t length, HSTRING* string) {
  if (!string) return E_POINTER;
  *string = nullptr;
  // A null source with length 0 is accepted and yields a real empty handle, not null.
  if (!source && length) return E_POINTER;
  HSTRING s = allocate(source, length);
  if (!s) return E_OUTOFMEMORY;
  *string = s;
  return S_OK;
}

TESSERA_API HRESULT WindowsDeleteString(HSTRING string) {
  // fetch_sub returns the count before the drop, so 1 marks the last owner; acq_rel orders other
  // threads' earlier uses before the free.
  if (string && string->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    string->~HSTRING__();
    std::free(string);
  }
  return S_OK;
}

TESSERA_API HRESULT WindowsDuplicateString(HSTRING string, HSTRING* newString) {
  if (!newString) return E_POINTER;
  // Relaxed is enough, as the caller's own reference keeps the block alive.
  if (string) string->refs.fetch_add(1, std::memory_order_relaxed);
  *newString = string;
  return S_OK;
}

TESSERA_API const char16_t* WindowsGetStringRawBuffer(HSTRING string, uint32_t* length) {
  if (length) *length = string ? string->length : 0;
  return string ? string->text : u"";
}

namespace tessera::abi {

platform::Text textOf(HSTRING string) {
  if (!string) return std::nullopt;
  return platform::toUtf8(std::u16string_view(string->text, string->length));
}

HSTRING makeHString(std::u16string_view text) {
  HSTRING s = allocate(text.data(), static_cast<uint32_t>(text.size()));
  if (!s) throw platform::Error(platform::ErrorKind::OutOfMemory, "out of memory for a runtime string");
  return s;
}

HSTRING makeHString(const platform::Text& text) {
  if (!text) return nullptr;
  // The temporary UTF-16 string lives until the full expression ends, after allocate has copied
  // it.
  return makeHString(std::u16string_view(platform::toUtf16(*text)));
}

}  // namespace tessera::abi
