#include "platform/errors.h"

#include <exception>
#include <new>

namespace platform {

int32_t hresultOf(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::NullPointer: return hr::E_POINTER_;
    case ErrorKind::InvalidOperation: return hr::E_ILLEGAL_METHOD_CALL_;
    case ErrorKind::OutOfRange: return hr::E_BOUNDS_;
    case ErrorKind::InvalidArgument: return hr::E_INVALIDARG_;
    case ErrorKind::Format: return hr::COR_E_FORMAT_;
    case ErrorKind::Overflow: return hr::COR_E_OVERFLOW_;
    case ErrorKind::InvalidCast: return hr::E_NOINTERFACE_;
    case ErrorKind::OutOfMemory: return hr::E_OUTOFMEMORY_;
    case ErrorKind::NotImplemented: return hr::E_NOTIMPL_;
    case ErrorKind::Failure: return hr::E_FAIL_;
  }
  return hr::E_FAIL_;
}

int32_t hresultOfCurrentException() noexcept {
  try {
    throw;
  } catch (const Error& e) {
    return e.hresult();
  } catch (const std::bad_alloc&) {
    return hr::E_OUTOFMEMORY_;
  } catch (const std::out_of_range&) {
    return hr::E_BOUNDS_;
  } catch (const std::invalid_argument&) {
    return hr::E_INVALIDARG_;
  } catch (const std::overflow_error&) {
    return hr::COR_E_OVERFLOW_;
  } catch (...) {
    return hr::E_FAIL_;
  }
}

}  // namespace platform
