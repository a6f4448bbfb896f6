// AsyncOperation: the library's side of IAsyncOperation<T>. A component creates one, hands it to
// the host, and completes it later from any thread with complete() or fail().
//
// Thread rules: complete/fail/put_Completed/GetResults may race; the completion handler is invoked
// exactly once, outside the lock, on the thread that completed the operation (or on the thread
// that sets the handler, when the operation had already completed).
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "abi/com.h"
#include "tessera/async.h"

namespace tessera::abi {

// How a result is kept inside and handed out: strings as Text, handed out as a new HSTRING.
template <class T>
struct AsyncResult {
  using Stored = T;
  static T toAbi(const Stored& value) { return value; }
};
template <>
struct AsyncResult<HSTRING> {
  using Stored = platform::Text;
  static HSTRING toAbi(const Stored& value) { return makeHString(value); }
};

// Interfaces as an owning reference, handed out as a new reference (null stays null).
template <class I>
struct AsyncResult<I*> {
  using Stored = ComPtr<I>;
  static I* toAbi(const Stored& value) { return ::tessera::abi::toAbi<I>(value); }
};

uint32_t nextAsyncId();

template <class T>
class AsyncOperation final : public ComObject<AsyncOperation<T>, IAsyncOperation<T>, IAsyncInfo> {
  using Handler = IAsyncOperationCompletedHandler<T>;
  using Stored = typename AsyncResult<T>::Stored;

 public:
  static constexpr const char* kRuntimeClassName = AsyncResultName<T>::operation;
  static constexpr const char* kNativeName = AsyncResultName<T>::operation;

  // Completes with `value`; later calls of complete/fail are ignored.
  void complete(Stored value) { finish(AsyncStatus::Completed, S_OK, std::move(value)); }
  // Completes with the failure `code`.
  void fail(HRESULT code) { finish(AsyncStatus::Error, code, std::nullopt); }
  // Completes with the HRESULT of the exception in flight; call only inside a catch block.
  void failWithCurrentException() { fail(platform::hresultOfCurrentException()); }

  HRESULT put_Completed(Handler* handler) override {
    return guard([&] {
      ComPtr<Handler> invokeNow;
      AsyncStatus status;
      {
        std::lock_guard lock(mutex_);
        if (handlerSet_) throw platform::Error(platform::ErrorKind::Failure, E_ILLEGAL_DELEGATE_ASSIGNMENT, "a completion handler is already set");
        handlerSet_ = true;
        handler_ = ComPtr<Handler>(handler);
        status = status_;
        if (status != AsyncStatus::Started) invokeNow = std::exchange(handler_, {});
      }
      if (invokeNow) invokeNow->Invoke(this, status);
    });
  }
  HRESULT get_Completed(Handler** handler) override {
    return guardOut(handler, [&] {
      std::lock_guard lock(mutex_);
      return toAbi<Handler>(handler_);
    });
  }
  HRESULT GetResults(T* results) override {
    if (!results) return E_POINTER;
    std::lock_guard lock(mutex_);
    switch (status_) {
      case AsyncStatus::Completed:
        return guardOut(results, [&] { return AsyncResult<T>::toAbi(*value_); });
      case AsyncStatus::Error:
        return errorCode_;
      case AsyncStatus::Canceled:
        return E_ASYNC_CANCELLED;
      default:
        return E_ILLEGAL_METHOD_CALL;
    }
  }

  HRESULT get_Id(uint32_t* id) override {
    if (!id) return E_POINTER;
    *id = id_;
    return S_OK;
  }
  HRESULT get_Status(AsyncStatus* status) override {
    if (!status) return E_POINTER;
    std::lock_guard lock(mutex_);
    *status = status_;
    return S_OK;
  }
  HRESULT get_ErrorCode(HRESULT* errorCode) override {
    if (!errorCode) return E_POINTER;
    std::lock_guard lock(mutex_);
    *errorCode = status_ == AsyncStatus::Error ? errorCode_ : S_OK;
    return S_OK;
  }
  // The work itself runs on; only the status and the handler see the cancellation.
  HRESULT Cancel() override {
    finish(AsyncStatus::Canceled, S_OK, std::nullopt);
    return S_OK;
  }
  HRESULT Close() override { return S_OK; }

 private:
  void finish(AsyncStatus status, HRESULT code, std::optional<Stored> value) {
    ComPtr<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (status_ != AsyncStatus::Started) return;
      status_ = status;
      errorCode_ = code;
      value_ = std::move(value);
      handler = std::exchange(handler_, {});
    }
    // A failing handler is the host's concern; the operation is complete all the same.
    if (handler) handler->Invoke(this, status);
  }

  const uint32_t id_ = nextAsyncId();
  std::mutex mutex_;
  AsyncStatus status_ = AsyncStatus::Started;
  HRESULT errorCode_ = S_OK;
  std::optional<Stored> value_;
  bool handlerSet_ = false;
  ComPtr<Handler> handler_;
};

}  // namespace tessera::abi
