// tessera: what a host game needs to load the library and hold what it hands back.
//
//   tessera::host::Library lib;                    // dlopen("libtessera.so.1"), exports resolved
//   tessera::host::Ref<IFoo> foo(lib.activate<IFoo>(u"Some.Class"));
//   tessera::host::String name = lib.makeString(u"text");  // deleted at the end of its scope
//
// Library loads the shared library with dlopen and resolves its exported functions by name;
// Ref releases an interface pointer, String deletes a runtime string; Implements<I> gives a host
// object of the host's own (a callback interface the library calls) its IUnknown and IInspectable
// parts. Header-only; link with -ldl on C libraries older than 2.34.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "tessera/abi.h"

namespace tessera::host {

// Releases an interface pointer at the end of a scope. Takes over the reference it is given.
template <class I>
class Ref {
 public:
  Ref() = default;
  explicit Ref(I* held) : p(held) {}
  Ref(Ref&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) reset(std::exchange(other.p, nullptr));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  I* operator->() const { return p; }
  I* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
  // Releases what is held and gives the slot to fill (an out parameter).
  I** put() {
    reset();
    return &p;
  }
  // Hands the reference over to the caller.
  I* detach() { return std::exchange(p, nullptr); }
  void reset(I* q = nullptr) {
    if (p) p->Release();
    p = q;
  }

  I* p = nullptr;
};

class Library;

// A runtime string the host owns: deleted with the library's WindowsDeleteString at the end of
// its scope. A null handle is the null text.
class String {
 public:
  using Delete = HRESULT (*)(HSTRING);

  String() = default;
  String(HSTRING s, Delete del) : s_(s), delete_(del) {}
  String(String&& other) noexcept : s_(std::exchange(other.s_, nullptr)), delete_(other.delete_) {}
  String& operator=(String&& other) noexcept {
    if (this != &other) {
      reset();
      s_ = std::exchange(other.s_, nullptr);
      delete_ = other.delete_;
    }
    return *this;
  }
  String(const String&) = delete;
  String& operator=(const String&) = delete;
  ~String() { reset(); }

  HSTRING get() const { return s_; }
  HSTRING detach() { return std::exchange(s_, nullptr); }
  void reset() {
    if (s_ && delete_) delete_(s_);
    s_ = nullptr;
  }

 private:
  HSTRING s_ = nullptr;
  Delete delete_ = nullptr;
};

// The loaded library and its exports. The library stays loaded when this goes: objects and
// threads of it may outlive the wrapper.
class Library {
 public:
  using CreateString = HRESULT (*)(const char16_t*, uint32_t, HSTRING*);
  using DeleteString = HRESULT (*)(HSTRING);
  using DuplicateString = HRESULT (*)(HSTRING, HSTRING*);
  using RawBuffer = const char16_t* (*)(HSTRING, uint32_t*);
  using GetFactory = HRESULT (*)(HSTRING, IActivationFactory**);

#ifdef TESSERA_LIBRARY_PATH
  Library() : Library(TESSERA_LIBRARY_PATH) {}
#else
  // By SONAME, through the dynamic loader's search path.
  Library() : Library("libtessera.so.1") {}
#endif
  explicit Library(const char* path) {
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    createString = function<CreateString>("WindowsCreateString");
    deleteString = function<DeleteString>("WindowsDeleteString");
    duplicateString = function<DuplicateString>("WindowsDuplicateString");
    rawBuffer = function<RawBuffer>("WindowsGetStringRawBuffer");
    getFactory = function<GetFactory>("DllGetActivationFactory");
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() = default;

  // The exported symbol `name`, or null when there is none.
  void* symbol(const char* name) const { return dlsym(handle_, name); }

  // The exported function `name` as type F; throws when there is none.
  template <class F>
  F function(const char* name) const {
    void* p = dlsym(handle_, name);
    if (!p) throw std::runtime_error(std::string("missing export ") + name);
    return reinterpret_cast<F>(p);
  }

  // A new runtime string (the caller deletes it with deleteString).
  HSTRING string(std::u16string_view text) const {
    HSTRING s = nullptr;
    if (FAILED(createString(text.data(), static_cast<uint32_t>(text.size()), &s)))
      throw std::runtime_error("WindowsCreateString failed");
    return s;
  }
  // The same, deleted at the end of the String's scope.
  String makeString(std::u16string_view text) const { return String(string(text), deleteString); }
  // Takes over a runtime string the library returned.
  String adopt(HSTRING s) const { return String(s, deleteString); }

  std::u16string text(HSTRING s) const {
    uint32_t n = 0;
    const char16_t* p = rawBuffer(s, &n);
    return std::u16string(p ? p : u"", n);
  }

  // DllGetActivationFactory for `name`; returns its result and stores the factory in *out.
  HRESULT factory(std::u16string_view name, IActivationFactory** out) const {
    String s = makeString(name);
    return getFactory(s.get(), out);
  }

  // The factory of `name` as interface I (its static or factory interface); throws on failure.
  template <class I>
  I* factoryAs(std::u16string_view name) const {
    Ref<IActivationFactory> f;
    if (FAILED(factory(name, f.put())) || !f) throw std::runtime_error("no factory");
    void* out = nullptr;
    if (FAILED(f->QueryInterface(I::IID, &out))) throw std::runtime_error("factory lacks the interface");
    return static_cast<I*>(out);
  }

  // A parameterless activation of `name`, as interface I.
  template <class I>
  I* activate(std::u16string_view name) const {
    Ref<IActivationFactory> f;
    if (FAILED(factory(name, f.put())) || !f) throw std::runtime_error("no factory");
    Ref<IInspectable> instance;
    if (FAILED(f->ActivateInstance(instance.put())) || !instance) throw std::runtime_error("ActivateInstance failed");
    void* out = nullptr;
    if (FAILED(instance->QueryInterface(I::IID, &out))) throw std::runtime_error("instance lacks the interface");
    return static_cast<I*>(out);
  }

  CreateString createString = nullptr;
  DeleteString deleteString = nullptr;
  DuplicateString duplicateString = nullptr;
  RawBuffer rawBuffer = nullptr;
  GetFactory getFactory = nullptr;

 private:
  void* handle_ = nullptr;
};

// The function at `slot` of `object`'s vtable, for callers that pin the layout.
template <class Fn, class I>
Fn slot(I* object, int slot) {
  return reinterpret_cast<Fn>((*reinterpret_cast<void***>(object))[slot]);
}

// Implements IUnknown and IInspectable for one IInspectable-derived interface I; Derived supplies
// I's operations. Objects start with one reference, owned by whoever made them. Reference counts
// are atomic: the library may keep and release its references on its own threads.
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

}  // namespace tessera::host
