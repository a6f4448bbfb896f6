// The activation entry. The library does nothing before the first request; that request builds
// the factories once, and threads that ask meanwhile wait for it.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "activation/class_table.h"
#include "abi/com.h"
#include "platform/app_model.h"

namespace {

enum : int32_t { kNotStarted = 0, kRunning = 1, kDone = 2 };

std::atomic<int32_t> initState{kNotStarted};
// Written once by the initialising thread before initState becomes kDone; read-only afterwards.
std::vector<tessera::abi::ComPtr<IActivationFactory>>* factories = nullptr;
HRESULT initResult = S_OK;

void initialise() {
  // The host's thread that first asks for a class is its UI thread on Linux.
  platform::noteHostUiThread();
  try {
    auto built = std::make_unique<std::vector<tessera::abi::ComPtr<IActivationFactory>>>();
    for (const auto& row : tessera::activation::classTable())
      built->push_back(tessera::abi::ComPtr<IActivationFactory>::adopt(row.makeFactory()));
    factories = built.release();  // lives as long as the process
  } catch (...) {
    // Recorded so that every request reports it; waiters are released all the same.
    initResult = platform::hresultOfCurrentException();
  }
}

}  // namespace

TESSERA_API HRESULT DllGetActivationFactory(HSTRING activatableClassId, IActivationFactory** factory) {
  if (!factory) return E_POINTER;
  *factory = nullptr;
  if (initState.load(std::memory_order_acquire) != kDone) {
    int32_t expected = kNotStarted;
    if (initState.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) {
      initialise();
      initState.store(kDone, std::memory_order_release);
    } else {
      while (initState.load(std::memory_order_acquire) != kDone) std::this_thread::yield();
    }
  }
  if (FAILED(initResult)) return initResult;

  uint32_t length = 0;
  const char16_t* raw = WindowsGetStringRawBuffer(activatableClassId, &length);
  const std::u16string_view name(raw, length);
  const auto table = tessera::activation::classTable();
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].name == name) {
      *factory = tessera::abi::toAbi<IActivationFactory>((*factories)[i]);
      return S_OK;
    }
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}
