// tessera: asynchronous operations as they cross the boundary.
//
// An operation the library hands out implements IAsyncOperation<T> and IAsyncInfo. The host either
// sets a completion handler with put_Completed (invoked once, on the thread that completes the
// operation, or at once when it has already completed) or polls get_Status, then calls GetResults.
// A string result is a new HSTRING the caller deletes.
//
// Interface ids follow the name rule of abi.h with the platform's names of the instances, for
// example "Windows.Foundation.IAsyncOperation`1<String>".
#pragma once

#include "tessera/abi.h"

enum class AsyncStatus : int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

// A second put_Completed on the same operation.
inline constexpr HRESULT E_ILLEGAL_DELEGATE_ASSIGNMENT = static_cast<HRESULT>(0x80000018u);
// GetResults of a cancelled operation (ERROR_CANCELLED as an HRESULT).
inline constexpr HRESULT E_ASYNC_CANCELLED = static_cast<HRESULT>(0x800704C7u);

struct IAsyncInfo : IInspectable {
  TESSERA_IID("Windows.Foundation.IAsyncInfo");
  virtual HRESULT get_Id(uint32_t* id) = 0;              // slot 6
  virtual HRESULT get_Status(AsyncStatus* status) = 0;    // slot 7
  // The failure of an operation whose status is Error; S_OK otherwise.
  virtual HRESULT get_ErrorCode(HRESULT* errorCode) = 0;  // slot 8
  virtual HRESULT Cancel() = 0;                           // slot 9
  virtual HRESULT Close() = 0;                            // slot 10
};

namespace tessera {
// The platform's name of a result type, which names the interface instances.
template <class T>
struct AsyncResultName;
template <>
struct AsyncResultName<HSTRING> {
  static constexpr const char* operation = "Windows.Foundation.IAsyncOperation`1<String>";
  static constexpr const char* handler = "Windows.Foundation.AsyncOperationCompletedHandler`1<String>";
};
template <>
struct AsyncResultName<bool> {
  static constexpr const char* operation = "Windows.Foundation.IAsyncOperation`1<Boolean>";
  static constexpr const char* handler = "Windows.Foundation.AsyncOperationCompletedHandler`1<Boolean>";
};
}  // namespace tessera

template <class T>
struct IAsyncOperation;

// A delegate: Invoke at slot 3.
template <class T>
struct IAsyncOperationCompletedHandler : IUnknown {
  static constexpr GUID IID = ::tessera::iidOf(::tessera::AsyncResultName<T>::handler);
  virtual HRESULT Invoke(IAsyncOperation<T>* asyncInfo, AsyncStatus status) = 0;  // slot 3
};

template <class T>
struct IAsyncOperation : IInspectable {
  static constexpr GUID IID = ::tessera::iidOf(::tessera::AsyncResultName<T>::operation);
  virtual HRESULT put_Completed(IAsyncOperationCompletedHandler<T>* handler) = 0;   // slot 6
  virtual HRESULT get_Completed(IAsyncOperationCompletedHandler<T>** handler) = 0;  // slot 7
  // The result once the status is Completed; the failure code once it is Error;
  // E_ILLEGAL_METHOD_CALL while it is still running.
  virtual HRESULT GetResults(T* results) = 0;  // slot 8
};
