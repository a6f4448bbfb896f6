// Runtime strings inside the library: conversion between HSTRING handles and the library's UTF-8
// Text, and an owning handle for strings the library creates.
#pragma once

#include <string_view>
#include <utility>

#include "platform/text.h"
#include "tessera/abi.h"

namespace tessera::abi {

// The text of `string`: nullopt for a null handle, "" for a zero-length one.
platform::Text textOf(HSTRING string);

// A new handle holding `text` (null for nullopt); the caller owns it. Raises Error(OutOfMemory).
HSTRING makeHString(const platform::Text& text);
HSTRING makeHString(std::u16string_view text);

// Owns one handle; releases it when destroyed unless detach()ed into an out-parameter.
class HString {
 public:
  HString() = default;
  explicit HString(HSTRING h) : h_(h) {}
  explicit HString(const platform::Text& text) : h_(makeHString(text)) {}
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  HString(HString&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  HString& operator=(HString&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~HString() { WindowsDeleteString(h_); }

  HSTRING get() const { return h_; }
  HSTRING detach() { return std::exchange(h_, nullptr); }

 private:
  HSTRING h_ = nullptr;
};

}  // namespace tessera::abi
