// Host-side objects: what a host game writes to hand the library a callback interface it
// implements (ICommunicator and the like). Reference counts are atomic, since the library may keep
// and release its references on its own threads.
#pragma once

#include <atomic>
#include <cstdlib>

#include "tessera/abi.h"

namespace testhost {

// Implements IUnknown and IInspectable for one IInspectable-derived interface I; Derived supplies
// I's operations. Objects start with one reference, owned by whoever made them.
template <class I>
class Implements : public I {
 public:
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(iid == IUnknown::IID || iid == IInspectable::IID || iid == I::IID)) return E_NOINTERFACE;
    *object = static_cast<I*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return refs_.fetch_add(1) + 1; }
  uint32_t Release() override {
    const uint32_t left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetIids(uint32_t* count, GUID** iids) override {
    if (!count || !iids) return E_POINTER;
    *iids = static_cast<GUID*>(std::malloc(sizeof(GUID)));
    if (!*iids) return E_OUTOFMEMORY;
    **iids = I::IID;
    *count = 1;
    return S_OK;
  }
  HRESULT GetRuntimeClassName(HSTRING* className) override {
    if (!className) return E_POINTER;
    *className = nullptr;
    return S_OK;
  }
  HRESULT GetTrustLevel(TrustLevel* trustLevel) override {
    if (!trustLevel) return E_POINTER;
    *trustLevel = BaseTrust;
    return S_OK;
  }

 protected:
  virtual ~Implements() = default;

 private:
  std::atomic<uint32_t> refs_{1};
};

}  // namespace testhost
