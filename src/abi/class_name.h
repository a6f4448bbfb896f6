// A runtime class's full name, written once: the class table matches the host's UTF-16 text
// against it, the objects and factories report it as their kRuntimeClassName.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessera::abi {

template <size_t N>
struct ClassName {
  // Names are ASCII, so each character widens as it is.
  consteval ClassName(const char (&name)[N]) {
    for (size_t i = 0; i < N; ++i) {
      narrow[i] = name[i];
      wide_[i] = static_cast<char16_t>(static_cast<unsigned char>(name[i]));
    }
  }
  constexpr std::u16string_view wide() const { return {wide_, N - 1}; }

  char narrow[N] = {};
  char16_t wide_[N] = {};
};

}  // namespace tessera::abi
