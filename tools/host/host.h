// A host game in miniature (the demo and the host-side tests): loads libtessera.so with dlopen, resolves the exported
// functions by name and asks for activation factories by class name, as a real host does.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "tessera/abi.h"

namespace testhost {

class Library {
 public:
  using CreateString = HRESULT (*)(const char16_t*, uint32_t, HSTRING*);
  using DeleteString = HRESULT (*)(HSTRING);
  using DuplicateString = HRESULT (*)(HSTRING, HSTRING*);
  using RawBuffer = const char16_t* (*)(HSTRING, uint32_t*);
  using GetFactory = HRESULT (*)(HSTRING, IActivationFactory**);

#ifdef TESSERA_LIBRARY_PATH
  Library() : Library(TESSERA_LIBRARY_PATH) {}
#endif
  explicit Library(const char* path) {
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    createString = resolve<CreateString>("WindowsCreateString");
    deleteString = resolve<DeleteString>("WindowsDeleteString");
    duplicateString = resolve<DuplicateString>("WindowsDuplicateString");
    rawBuffer = resolve<RawBuffer>("WindowsGetStringRawBuffer");
    getFactory = resolve<GetFactory>("DllGetActivationFactory");
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  // The library stays loaded: objects and pool threads of it may outlive this wrapper.
  ~Library() = default;

  void* symbol(const char* name) const { return dlsym(handle_, name); }

  // A new runtime string (the caller deletes it with deleteString).
  HSTRING string(std::u16string_view text) const {
    HSTRING s = nullptr;
    if (FAILED(createString(text.data(), static_cast<uint32_t>(text.size()), &s)))
      throw std::runtime_error("WindowsCreateString failed");
    return s;
  }
  std::u16string text(HSTRING s) const {
    uint32_t n = 0;
    const char16_t* p = rawBuffer(s, &n);
    return std::u16string(p, n);
  }

  // DllGetActivationFactory for `name`; returns its result and stores the factory in *out.
  HRESULT factory(std::u16string_view name, IActivationFactory** out) const {
    HSTRING s = string(name);
    const HRESULT hr = getFactory(s, out);
    deleteString(s);
    return hr;
  }

  // The factory of `name` as interface I (its static or factory interface); throws on failure.
  template <class I>
  I* factoryAs(std::u16string_view name) const {
    IActivationFactory* f = nullptr;
    if (FAILED(factory(name, &f)) || !f) throw std::runtime_error("no factory");
    void* out = nullptr;
    const HRESULT hr = f->QueryInterface(I::IID, &out);
    f->Release();
    if (FAILED(hr)) throw std::runtime_error("factory lacks the interface");
    return static_cast<I*>(out);
  }

  // A parameterless activation of `name`, as interface I.
  template <class I>
  I* activate(std::u16string_view name) const {
    IActivationFactory* f = nullptr;
    if (FAILED(factory(name, &f)) || !f) throw std::runtime_error("no factory");
    IInspectable* instance = nullptr;
    const HRESULT hr = f->ActivateInstance(&instance);
    f->Release();
    if (FAILED(hr) || !instance) throw std::runtime_error("ActivateInstance failed");
    void* out = nullptr;
    const HRESULT qi = instance->QueryInterface(I::IID, &out);
    instance->Release();
    if (FAILED(qi)) throw std::runtime_error("instance lacks the interface");
    return static_cast<I*>(out);
  }

  CreateString createString = nullptr;
  DeleteString deleteString = nullptr;
  DuplicateString duplicateString = nullptr;
  RawBuffer rawBuffer = nullptr;
  GetFactory getFactory = nullptr;

 private:
  template <class F>
  F resolve(const char* name) const {
    void* p = dlsym(handle_, name);
    if (!p) throw std::runtime_error(std::string("missing export ") + name);
    return reinterpret_cast<F>(p);
  }
  void* handle_ = nullptr;
};

// The function at `slot` of `object`'s vtable, for tests that pin the layout.
template <class Fn, class I>
Fn slot(I* object, int slot) {
  return reinterpret_cast<Fn>((*reinterpret_cast<void***>(object))[slot]);
}

// Releases an interface pointer at the end of a scope.
template <class I>
struct Ref {
  I* p = nullptr;
  Ref() = default;
  explicit Ref(I* p) : p(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) p->Release();
  }
  I* operator->() const { return p; }
  I** put() { return &p; }
};

}  // namespace testhost
