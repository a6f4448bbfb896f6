// Error types raised inside the library. The ABI guard turns each into one HRESULT; OS and
// library errors (SQLite, libcurl, the file system) are translated into these once, in the
// platform layer, so components never see errno or CURLcode values.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform {

// The kinds of failure the ABI distinguishes. Each maps to one HRESULT (see hresultOf).
enum class ErrorKind {
  NullPointer,       // E_POINTER
  InvalidOperation,  // E_ILLEGAL_METHOD_CALL
  OutOfRange,        // E_BOUNDS
  InvalidArgument,   // E_INVALIDARG
  Format,            // COR_E_FORMAT
  Overflow,          // COR_E_OVERFLOW
  InvalidCast,       // E_NOINTERFACE
  OutOfMemory,       // E_OUTOFMEMORY
  NotImplemented,    // E_NOTIMPL
  Failure,           // E_FAIL
};

namespace hr {
inline constexpr int32_t S_OK_ = 0;
inline constexpr int32_t E_POINTER_ = static_cast<int32_t>(0x80004003u);
inline constexpr int32_t E_ILLEGAL_METHOD_CALL_ = static_cast<int32_t>(0x8000000Eu);
inline constexpr int32_t E_BOUNDS_ = static_cast<int32_t>(0x8000000Bu);
inline constexpr int32_t E_INVALIDARG_ = static_cast<int32_t>(0x80070057u);
inline constexpr int32_t COR_E_FORMAT_ = static_cast<int32_t>(0x80131537u);
inline constexpr int32_t COR_E_OVERFLOW_ = static_cast<int32_t>(0x80131516u);
inline constexpr int32_t E_NOINTERFACE_ = static_cast<int32_t>(0x80004002u);
inline constexpr int32_t E_OUTOFMEMORY_ = static_cast<int32_t>(0x8007000Eu);
inline constexpr int32_t E_NOTIMPL_ = static_cast<int32_t>(0x80004001u);
inline constexpr int32_t E_FAIL_ = static_cast<int32_t>(0x80004005u);
inline constexpr int32_t CLASS_E_CLASSNOTAVAILABLE_ = static_cast<int32_t>(0x80040111u);
// Network failures as the platform reports them; components map them to their own codes.
inline constexpr int32_t WININET_E_TIMEOUT_ = static_cast<int32_t>(0x80072EE2u);
inline constexpr int32_t WININET_E_NAME_NOT_RESOLVED_ = static_cast<int32_t>(0x80072EE7u);
inline constexpr int32_t WININET_E_CANNOT_CONNECT_ = static_cast<int32_t>(0x80072EFDu);
}  // namespace hr

// The HRESULT the ABI returns for an error of `kind`.
int32_t hresultOf(ErrorKind kind) noexcept;

// An error of one kind with a message. The HRESULT is the kind's unless one is given, which lets
// the platform carry codes such as WININET_E_TIMEOUT_ up to a component that maps them.
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind), hresult_(hresultOf(kind)) {}
  Error(ErrorKind kind, int32_t hresult, const std::string& message)
      : std::runtime_error(message), kind_(kind), hresult_(hresult) {}

  ErrorKind kind() const noexcept { return kind_; }
  int32_t hresult() const noexcept { return hresult_; }

 private:
  ErrorKind kind_;
  int32_t hresult_;
};

// Raised when a call into host code (a callback or delegate) returns a failure HRESULT; it
// carries that code unchanged back across the boundary.
inline Error hostFailure(int32_t hresult, const std::string& what) {
  return Error(ErrorKind::Failure, hresult, what);
}

// The HRESULT for whatever exception is in flight; call only inside a catch block.
int32_t hresultOfCurrentException() noexcept;

}  // namespace platform
