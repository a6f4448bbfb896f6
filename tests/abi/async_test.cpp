// The library's asynchronous operations as a host sees them: a handler set before or after the
// completion runs once, results and failures come back through GetResults.
#include "abi/async.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessera::abi {
namespace {

using StringOperation = AsyncOperation<HSTRING>;

// Lives on the test's stack, so Release only counts and never deletes. The count starts at 1 for
// the test itself; a return to 1 shows that the operation gave up its reference.
struct RecordingHandler final : IAsyncOperationCompletedHandler<HSTRING> {
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (iid == IUnknown::IID || iid == IAsyncOperationCompletedHandler<HSTRING>::IID) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  // Fetches the result from inside the callback, so the operation must have its status and result
  // in place before it calls the handler.
  HRESULT Invoke(IAsyncOperation<HSTRING>* operation, AsyncStatus s) override {
    ++calls;
    status = s;
    HSTRING text = nullptr;
    lastResult = operation->GetResults(&text);
    // A null string leaves result at std::nullopt, which keeps null apart from a text.
    // WindowsDeleteString accepts null, so the call below needs no check.
    if (text) result = textOf(text);
    WindowsDeleteString(text);
    return S_OK;
  }
  std::atomic<uint32_t> refs{1};
  int calls = 0;
  AsyncStatus status = AsyncStatus::Started;
  HRESULT lastResult = S_OK;
  platform::Text result;
};

TEST(AsyncOperation, HandlerSetBeforeCompletionRunsOnceOnTheCompletingThread) {
  auto operation = StringOperation::make();
  RecordingHandler handler;
  ASSERT_EQ(operation->put_Completed(&handler), S_OK);
  // Only one assignment is allowed, even of the same handler.
  EXPECT_EQ(operation->put_Completed(&handler), E_ILLEGAL_DELEGATE_ASSIGNMENT);
  HSTRING early = nullptr;
  EXPECT_EQ(operation->GetResults(&early), E_ILLEGAL_METHOD_CALL);
  // The join orders the handler's writes before the reads below, as calls and status are not
  // atomic. The second completion has no effect: the result stays "done".
  std::thread([&] { operation->complete(std::string("done")); }).join();
  operation->complete(std::string("again"));
  EXPECT_EQ(handler.calls, 1);
  EXPECT_EQ(handler.status, AsyncStatus::Completed);
  EXPECT_EQ(handler.result, "done");
  EXPECT_EQ(handler.refs.load(), 1u) << "the operation lets go of its handler once it ran";
}

TEST(AsyncOperation, HandlerSetAfterCompletionRunsAtOnce) {
  auto operation = StringOperation::make();
  operation->complete(std::nullopt);
  RecordingHandler handler;
  ASSERT_EQ(operation->put_Completed(&handler), S_OK);
  EXPECT_EQ(handler.calls, 1);
  EXPECT_EQ(handler.lastResult, S_OK);
  EXPECT_EQ(handler.result, std::nullopt) << "a null text stays null";
}

TEST(AsyncOperation, FailureIsReportedThroughStatusAndResults) {
  auto operation = StringOperation::make();
  operation->fail(E_INVALIDARG);
  AsyncStatus status{};
  ASSERT_EQ(operation->get_Status(&status), S_OK);
  EXPECT_EQ(status, AsyncStatus::Error);
  HRESULT code = S_OK;
  // The call itself succeeds and hands the failure over as a value, whereas GetResults returns it
  // as its own code.
  ASSERT_EQ(operation->get_ErrorCode(&code), S_OK);
  EXPECT_EQ(code, E_INVALIDARG);
  HSTRING text = nullptr;
  EXPECT_EQ(operation->GetResults(&text), E_INVALIDARG);
  EXPECT_EQ(text, nullptr);
  void* info = nullptr;
  ASSERT_EQ(operation->QueryInterface(IAsyncInfo::IID, &info), S_OK);
  // QueryInterface added a reference, which has to be given back.
  static_cast<IAsyncInfo*>(info)->Release();
}

}  // namespace
}  // namespace tessera::abi
