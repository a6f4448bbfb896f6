/*
 * Translates between failures and what the ABI and the logs need: an HRESULT or a message. Both
 * functions for the current exception rethrow it to find its type, so with none in flight the
 * program terminates. exceptionText first makes a stored exception current and then shares that
 * path.
 */
#include "platform/errors.h"

#include <exception>
#include <new>

namespace platform {

int32_t hresultOf(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::NullPointer: return E_POINTER;
    case ErrorKind::InvalidOperation: return E_ILLEGAL_METHOD_CALL;
    case ErrorKind::OutOfRange: return E_BOUNDS;
    case ErrorKind::InvalidArgument: return E_INVALIDARG;
    case ErrorKind::Format: return COR_E_FORMAT;
    case ErrorKind::Overflow: return COR_E_OVERFLOW;
    case ErrorKind::InvalidCast: return E_NOINTERFACE;
    case ErrorKind::OutOfMemory: return E_OUTOFMEMORY;
    case ErrorKind::NotImplemented: return E_NOTIMPL;
    case ErrorKind::Failure: return E_FAIL;
  }
  // Reached only by a value outside the enumerators.
  return E_FAIL;
}

int32_t hresultOfCurrentException() noexcept {
  try {
    throw;
  } catch (const Error& e) {
    // The error's own code wins over its kind's, so a Failure carrying WININET_E_TIMEOUT_ returns
    // the timeout code, not E_FAIL.
    return e.hresult();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::out_of_range&) {
    return E_BOUNDS;
  } catch (const std::invalid_argument&) {
    return E_INVALIDARG;
  } catch (const std::overflow_error&) {
    return COR_E_OVERFLOW;
  } catch (...) {
    // Other standard exceptions, such as a plain std::runtime_error, end here too.
    return E_FAIL;
  }
}

std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

std::string exceptionText(const std::exception_ptr& failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    return currentExceptionText();
  }
}

}  // namespace platform
