// The table of runtime classes the library serves: each full class name with the function that
// makes its activation factory. One row per class; each component adds its rows here.
#pragma once

#include <span>
#include <string_view>

#include "tessera/abi.h"

namespace tessera::activation {

struct ClassRow {
  std::u16string_view name;
  // A new factory, owning one reference.
  IActivationFactory* (*makeFactory)();
};

std::span<const ClassRow> classTable();

}  // namespace tessera::activation
