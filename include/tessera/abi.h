// tessera: the base shapes of the binary interface a host game compiles against.
//
// Objects are reached through interfaces laid out as vtables. Slots 0-2 are IUnknown
// (QueryInterface, AddRef, Release), slots 3-5 IInspectable (GetIids, GetRuntimeClassName,
// GetTrustLevel); the first operation of every class, static, factory and callback interface is
// slot 6. Delegates derive from IUnknown and have one operation, Invoke, at slot 3.
//
// Runtime strings (HSTRING) are immutable UTF-16 texts owned by handles:
//   - a null handle is the null text;
//   - a zero-length string has a non-null handle and is the empty text, so a host can always tell
//     null from empty (unlike the platform this mirrors, WindowsCreateString(u"", 0, &s) gives a
//     non-null handle here);
//   - create with WindowsCreateString, release with WindowsDeleteString; a string the library
//     returns is the caller's to delete.
//   - any sequence of UTF-16 units is kept unit for unit, unpaired surrogates and NUL included:
//     what the host stores (SaveCache, SaveToCache, Parameters) comes back exactly.
// GetIids fills an array allocated with malloc(); the caller frees it with free().
//
// Interface ids are name-based: the UUID version 5 (RFC 4122, SHA-1) in the URL namespace of the
// text "winrt-iid:" followed by the interface's full name, laid out as GUID (Data1..Data3 from the
// first 8 bytes big-endian, then Data4). tessera::iidOf computes it, also at compile time.
// IUnknown, IInspectable and IActivationFactory keep their well-known ids.
#pragma once

#include <cstddef>
#include <cstdint>

#define TESSERA_API extern "C" __attribute__((visibility("default")))

typedef int32_t HRESULT;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

constexpr bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

typedef struct HSTRING__* HSTRING;

enum TrustLevel : int32_t { BaseTrust = 0, PartialTrust = 1, FullTrust = 2 };

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_BOUNDS = static_cast<HRESULT>(0x8000000Bu);
inline constexpr HRESULT E_ILLEGAL_METHOD_CALL = static_cast<HRESULT>(0x8000000Eu);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT COR_E_FORMAT = static_cast<HRESULT>(0x80131537u);
inline constexpr HRESULT COR_E_OVERFLOW = static_cast<HRESULT>(0x80131516u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

namespace tessera {
namespace detail {

constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// SHA-1 of `prefix` followed by `text`, at compile time if need be.
struct Sha1 {
  uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  uint8_t block[64] = {};
  size_t used = 0;
  uint64_t total = 0;

  constexpr void compress() {
    uint32_t w[80] = {};
    for (int i = 0; i < 16; ++i)
      w[i] = (uint32_t(block[4 * i]) << 24) | (uint32_t(block[4 * i + 1]) << 16) |
             (uint32_t(block[4 * i + 2]) << 8) | uint32_t(block[4 * i + 3]);
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f = 0, k = 0;
      if (i < 20) { f = (b & c) | (~b & d); k = 0x5A827999u; }
      else if (i < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1u; }
      else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDCu; }
      else { f = b ^ c ^ d; k = 0xCA62C1D6u; }
      const uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d; d = c; c = rotl(b, 30); b = a; a = t;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
  }
  constexpr void add(uint8_t byte) {
    block[used++] = byte;
    ++total;
    if (used == 64) { compress(); used = 0; }
  }
  constexpr void finish() {
    const uint64_t bits = total * 8;
    add(0x80);
    while (used != 56) add(0);
    for (int i = 7; i >= 0; --i) add(uint8_t(bits >> (8 * i)));
  }
};

}  // namespace detail

// The interface id of the interface or delegate with full name `name` (for example
// "adsystem.impl.IAdSystemStatic").
constexpr GUID iidOf(const char* name) {
  // The URL namespace 6ba7b811-9dad-11d1-80b4-00c04fd430c8, as bytes.
  constexpr uint8_t ns[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                              0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  detail::Sha1 sha;
  for (uint8_t b : ns) sha.add(b);
  for (const char* p = "winrt-iid:"; *p; ++p) sha.add(uint8_t(*p));
  for (const char* p = name; *p; ++p) sha.add(uint8_t(*p));
  sha.finish();
  uint8_t u[16] = {};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) u[4 * i + j] = uint8_t(sha.h[i] >> (24 - 8 * j));
  u[6] = uint8_t((u[6] & 0x0F) | 0x50);  // version 5
  u[8] = uint8_t((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
  GUID g{};
  g.Data1 = (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
  g.Data2 = uint16_t((u[4] << 8) | u[5]);
  g.Data3 = uint16_t((u[6] << 8) | u[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = u[8 + i];
  return g;
}

}  // namespace tessera

// Each interface names its id as a static member IID.
#define TESSERA_IID(fullName) static constexpr GUID IID = ::tessera::iidOf(fullName)

// Out-values on failure: the library's other operations leave them as they were, but
// QueryInterface, ActivateInstance, DllGetActivationFactory and WindowsCreateString set them to
// null first, as COM does (a null out-pointer itself gives E_POINTER).
struct IUnknown {
  static constexpr GUID IID = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
  // *object is null on failure (E_NOINTERFACE).
  virtual HRESULT QueryInterface(const GUID& iid, void** object) = 0;  // slot 0
  virtual uint32_t AddRef() = 0;                                       // slot 1
  virtual uint32_t Release() = 0;                                      // slot 2
};

struct IInspectable : IUnknown {
  static constexpr GUID IID = {0xAF86E2E0, 0xB12D, 0x4C6A, {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}};
  virtual HRESULT GetIids(uint32_t* count, GUID** iids) = 0;      // slot 3
  virtual HRESULT GetRuntimeClassName(HSTRING* className) = 0;    // slot 4
  virtual HRESULT GetTrustLevel(TrustLevel* trustLevel) = 0;      // slot 5
};

struct IActivationFactory : IInspectable {
  static constexpr GUID IID = {0x00000035, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
  // *instance is null on failure.
  virtual HRESULT ActivateInstance(IInspectable** instance) = 0;  // slot 6
};

// The activation entry: the activation factory of the runtime class `activatableClassId` (its full
// name, for example "adsystem.impl.AdSystem"), or CLASS_E_CLASSNOTAVAILABLE and *factory = null
// for any other name. The factory also answers QueryInterface for the class's static and factory
// interfaces.
TESSERA_API HRESULT DllGetActivationFactory(HSTRING activatableClassId, IActivationFactory** factory);

// Runtime strings. `length` counts UTF-16 code units; `source` may be null only when length is 0.
// WindowsCreateString sets *string to null on failure.
TESSERA_API HRESULT WindowsCreateString(const char16_t* source, uint32_t length, HSTRING* string);
TESSERA_API HRESULT WindowsDeleteString(HSTRING string);
TESSERA_API HRESULT WindowsDuplicateString(HSTRING string, HSTRING* newString);
// The text of `string`, null-terminated; for a null handle an empty text and *length = 0.
TESSERA_API const char16_t* WindowsGetStringRawBuffer(HSTRING string, uint32_t* length);
