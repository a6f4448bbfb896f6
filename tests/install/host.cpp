// A small host game built against an installed tessera: it sees the version of its headers, calls
// the library it was linked with, and loads it again by SONAME through the host helpers, as a game
// that picks the library at run time does. Exits 0 when all of that works.
#include <cstdio>
#include <cstring>
#include <string>

#include "tessera/host.h"
#include "tessera/mirelonjovex.h"
#include "tessera/version.h"

static_assert(TESSERA_VERSION_MAJOR == 1, "the headers of major version 1");

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "install_host: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  std::printf("tessera headers %s\n", TESSERA_VERSION_STRING);
  if (std::strcmp(TESSERA_VERSION_STRING, std::to_string(TESSERA_VERSION_MAJOR).append(".")
                                              .append(std::to_string(TESSERA_VERSION_MINOR)).append(".")
                                              .append(std::to_string(TESSERA_VERSION_PATCH)).c_str()) != 0)
    return fail("the version string disagrees with its parts");

  // Linked: the exports resolve at load time.
  HSTRING name = nullptr;
  const char16_t unknown[] = u"No.SuchClass";
  if (FAILED(WindowsCreateString(unknown, 12, &name))) return fail("WindowsCreateString");
  IActivationFactory* none = nullptr;
  const HRESULT hr = DllGetActivationFactory(name, &none);
  WindowsDeleteString(name);
  if (hr != CLASS_E_CLASSNOTAVAILABLE || none) return fail("an unknown class was not refused");

  // Loaded by SONAME, with the host helpers.
  try {
    tessera::host::Library lib;
    tessera::host::Ref<MirelonJovex::IUtilsStatic> utils(
        lib.factoryAs<MirelonJovex::IUtilsStatic>(u"MirelonJovex.Utils"));
    HSTRING guid = nullptr;
    if (FAILED(utils->CreateGuid(&guid))) return fail("CreateGuid");
    const tessera::host::String held = lib.adopt(guid);
    if (lib.text(held.get()).size() != 36) return fail("CreateGuid gave no GUID");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  std::printf("install_host: ok\n");
  return 0;
}
