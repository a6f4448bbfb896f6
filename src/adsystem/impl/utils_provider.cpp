// Utils::GetProvider: the ad system's provider classes by full name, each with its static
// "Initialize". A module names the provider it wants; a name without a class gives null and the
// module does without it.
#include <string_view>

#include "adsystem/impl/karvelind.h"
#include "adsystem/impl/utils.h"
#include "platform/errors.h"

namespace adsystem::impl {

namespace {

using Initializer = std::shared_ptr<Object> (*)(const std::vector<ProviderArgument>& p);

std::shared_ptr<Object> initializeKarvelind(const std::vector<ProviderArgument>& p) {
  if (p.size() != 2) throw platform::Error(platform::ErrorKind::InvalidArgument, "Initialize takes two arguments");
  // std::get raises for an argument of the other type.
  return Karvelind::Initialize(std::get<std::shared_ptr<Parameters>>(p[0]),
                               std::get<std::shared_ptr<platform::Services>>(p[1]));
}

struct ProviderClass {
  std::string_view fullName;
  Initializer Initialize;
};

constexpr ProviderClass kProviderClasses[] = {
    {"adsystem.impl.Karvelind", &initializeKarvelind},
};

}  // namespace

std::shared_ptr<Object> Utils::GetProvider(const platform::Text& name, const std::vector<ProviderArgument>& p) {
  try {
    if (!name) return nullptr;
    const std::string fullName = "adsystem.impl." + *name;
    for (const auto& providerClass : kProviderClasses)
      if (providerClass.fullName == fullName) return providerClass.Initialize(p);
  } catch (...) {
    // Whatever fails in the lookup or inside "Initialize", the module goes without the provider.
  }
  return nullptr;
}

}  // namespace adsystem::impl
