// Names typed-test instances after a `kName` member of each type parameter, so a failing case
// reads "SettingsContract/Sqlite" rather than a mangled type.
#pragma once

#include <string>

namespace platform::test {

struct NamedByKName {
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};

}  // namespace platform::test
