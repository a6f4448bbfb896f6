// The object model at the boundary: reference-counted objects implementing interfaces, smart
// pointers to interfaces the host implements, and the one guard every boundary call runs in.
//
// Thread rules: reference counts are atomic; everything else is the object's own business.
#pragma once

#include <atomic>
#include <cstdlib>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "abi/hstring.h"
#include "platform/errors.h"
#include "tessera/abi.h"

namespace tessera::abi {

// Runs `body` and turns an exception that escapes it into its HRESULT; S_OK otherwise. Every call
// from the host into the library goes through here, so out-values are only written by `body` once
// all its work has succeeded.
template <class Body>
HRESULT guard(Body&& body) noexcept {
  try {
    body();
    return S_OK;
  } catch (...) {
    return platform::hresultOfCurrentException();
  }
}

// guard() for a call with one out-value: E_POINTER for a null slot; *out is set only on success.
template <class T, class Body>
HRESULT guardOut(T* out, Body&& body) noexcept {
  return guard([&] {
    if (!out) throw platform::Error(platform::ErrorKind::NullPointer, "null out-parameter");
    T value = body();
    *out = value;
  });
}

// Whether a reference the host passed is null after all: a C host passes the IID of
// QueryInterface as a pointer, and may pass a null one. The address goes through an empty asm so
// that the compiler, which may assume a reference is never null, keeps the test.
inline bool isNullReference(const void* address) {
  __asm__("" : "+r"(address));
  return address == nullptr;
}

// Raises the host's failure code when a call into host code failed.
inline void check(HRESULT hr, const char* what) {
  if (FAILED(hr)) throw platform::hostFailure(hr, what);
}

// An owning reference to an interface: AddRef on copy, Release on destruction. Used for the host's
// callback objects the library keeps, and for our own objects handed around inside.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() {
    if (p_) p_->Release();
  }
  // Takes over a reference the caller already holds.
  static ComPtr adopt(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to an out-parameter.
  T* detach() { return std::exchange(p_, nullptr); }

  // The same object as interface U, or null when it does not implement U.
  template <class U>
  ComPtr<U> as() const {
    void* out = nullptr;
    if (!p_ || FAILED(p_->QueryInterface(U::IID, &out))) return {};
    return ComPtr<U>::adopt(static_cast<U*>(out));
  }

 private:
  T* p_ = nullptr;
};

// The private id under which an object of class T answers with its own address, so the library
// can tell its own objects from foreign ones among the pointers a host hands in.
template <class T>
constexpr GUID nativeIid() {
  return ::tessera::iidOf(T::kNativeName);
}

namespace detail {

template <class T>
concept HasNativeName = requires { T::kNativeName; };

// The IUnknown part of ComObject: the reference count and QueryInterface over `Interfaces`.
template <class Derived, class... Interfaces>
class UnknownPart : public Interfaces... {
  using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

 public:
  static constexpr bool kInspectable = (std::is_base_of_v<IInspectable, Interfaces> && ...);

  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (isNullReference(&iid)) return E_POINTER;
    if (iid == IUnknown::IID || (kInspectable && iid == IInspectable::IID)) {
      *object = static_cast<First*>(this);
    } else if (isNative(iid)) {
      *object = static_cast<Derived*>(this);
    } else {
      (void)((iid == Interfaces::IID ? (*object = static_cast<Interfaces*>(this), true) : false) || ...);
    }
    if (!*object) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 protected:
  UnknownPart() = default;
  ~UnknownPart() = default;

 private:
  static bool isNative(const GUID& iid) {
    if constexpr (HasNativeName<Derived>)
      return iid == ::tessera::iidOf(Derived::kNativeName);
    else
      return false;
  }

  std::atomic<uint32_t> refs_{1};
};

// The IInspectable part, for objects whose interfaces are all IInspectable.
template <class Derived, class... Interfaces>
class InspectablePart : public UnknownPart<Derived, Interfaces...> {
 public:
  HRESULT GetIids(uint32_t* count, GUID** iids) override {
    if (!count || !iids) return E_POINTER;
    constexpr uint32_t n = sizeof...(Interfaces);
    auto* list = static_cast<GUID*>(std::malloc(sizeof(GUID) * n));
    if (!list) return E_OUTOFMEMORY;
    const GUID all[] = {Interfaces::IID...};
    for (uint32_t i = 0; i < n; ++i) list[i] = all[i];
    *count = n;
    *iids = list;
    return S_OK;
  }
  HRESULT GetRuntimeClassName(HSTRING* className) override {
    return guardOut(className, [] { return makeHString(platform::Text(Derived::kRuntimeClassName)); });
  }
  HRESULT GetTrustLevel(TrustLevel* trustLevel) override {
    if (!trustLevel) return E_POINTER;
    *trustLevel = BaseTrust;
    return S_OK;
  }

 protected:
  InspectablePart() = default;
  ~InspectablePart() = default;
};

template <class Derived, class... Interfaces>
using ObjectBase = std::conditional_t<UnknownPart<Derived, Interfaces...>::kInspectable,
                                      InspectablePart<Derived, Interfaces...>, UnknownPart<Derived, Interfaces...>>;

}  // namespace detail

// A reference-counted object implementing `Interfaces`: all IInspectable (a class's objects and
// factories), or IUnknown-only (a delegate such as a completion handler the library hands the
// host). An IInspectable Derived supplies `static constexpr const char* kRuntimeClassName`; one
// whose objects the library must recognise among foreign pointers supplies `kNativeName` too.
// Objects start with one reference, owned by whoever made them (see make()).
template <class Derived, class... Interfaces>
class ComObject : public detail::ObjectBase<Derived, Interfaces...> {
 public:
  // A new object, owned by the returned pointer.
  template <class... Args>
  static ComPtr<Derived> make(Args&&... args) {
    return ComPtr<Derived>::adopt(new Derived(std::forward<Args>(args)...));
  }

  // Our own object of class Derived behind `p`, or null when `p` is null or a foreign object.
  static ComPtr<Derived> fromAbi(IUnknown* p) {
    void* out = nullptr;
    if (!p || FAILED(p->QueryInterface(nativeIid<Derived>(), &out))) return {};
    return ComPtr<Derived>::adopt(static_cast<Derived*>(out));
  }

  // fromAbi() for an argument that must be one of ours: Error(InvalidArgument) naming `argument`
  // when it is null or foreign.
  static ComPtr<Derived> requireFromAbi(IUnknown* p, const char* argument) {
    auto object = fromAbi(p);
    if (!object)
      throw platform::Error(platform::ErrorKind::InvalidArgument, std::string(argument) + " is not an " +
                                                                      Derived::kRuntimeClassName + " of this library");
    return object;
  }

 protected:
  ComObject() = default;
  ~ComObject() = default;
};

// Hands a new reference to `object` as interface I to an out-value.
template <class I, class T>
I* toAbi(const ComPtr<T>& object) {
  if (!object) return nullptr;
  object->AddRef();
  return static_cast<I*>(object.get());
}

}  // namespace tessera::abi
