// Error types raised inside the library. The ABI guard turns each into one HRESULT; OS and
// library errors (SQLite, libcurl, the file system) are translated into these once, in the
// platform layer, so components never see errno or CURLcode values.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "tessera/abi.h"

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

// The HRESULTs themselves are the public ones of tessera/abi.h (S_OK, E_FAIL, ...).
namespace hr {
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

// The message of the exception in flight (what() of a std::exception, a fixed text for anything
// else), for log lines; call only inside a catch block.
std::string currentExceptionText();
// The same for a stored exception; "" for a null one.
std::string exceptionText(const std::exception_ptr& failure);

}  // namespace platform
