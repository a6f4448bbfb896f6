// A shared library loaded at run time, its functions looked up by name: for the libraries loaded
// only when first used (libsecret, SQLite), so that loading our library does not bind them. Never
// unloaded: the loader shares one copy among its users, and some (GLib) register types and start
// threads that do not survive being unmapped.
#pragma once

#include <dlfcn.h>

#include <string>
#include <utility>

namespace platform {

class RuntimeLibrary {
 public:
  // Loads `name`; when it cannot, why() says so.
  explicit RuntimeLibrary(std::string name) : name_(std::move(name)) {
    handle_ = ::dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle_) {
      const char* error = ::dlerror();
      notLoaded_ = name_ + " cannot be loaded (" + (error ? error : "not found") + ")";
    }
  }

  // Sets `function` to the library's `symbol`, or to null when it has none (or was not loaded).
  template <class Function>
  void find(Function& function, const char* symbol) {
    function = handle_ ? reinterpret_cast<Function>(::dlsym(handle_, symbol)) : nullptr;
    missing_ = missing_ || !function;
  }

  // Empty when the library was loaded and every function looked up was found; otherwise why not,
  // for `user` ("the keyring").
  std::string why(const std::string& user) const {
    if (!notLoaded_.empty()) return notLoaded_;
    return missing_ ? name_ + " lacks a function " + user + " needs" : std::string();
  }

 private:
  std::string name_;
  void* handle_ = nullptr;
  std::string notLoaded_;
  bool missing_ = false;
};

}  // namespace platform
