// A small host game built against an installed tessera: it sees the version of its headers, calls
// the library it was linked with, and loads it again by SONAME through the host helpers, as a game
// that picks the library at run time does. Exits 0 when all of that works.
//
// With --helpers it also uses the library's two helpers as installed: it starts a Facebook
// log-in (with no display it fails, after the library has looked up the sign-in window helper,
// which the log names) and schedules a toast two seconds ahead, then quits at once; the toast
// helper delivers the toast after that (scripts/install_check.sh gives it a recording notifier).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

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

// The sign-in window helper is looked up by the first log-in; its end is the failure event 2.
int signInOnce(const tessera::host::Library& lib) {
  tessera::host::Ref<MirelonJovex::IFacebookClass> facebook(
      lib.activate<MirelonJovex::IFacebookClass>(u"MirelonJovex.Facebook"));
  if (FAILED(facebook->LogIn())) return fail("LogIn");
  int32_t event = -1;
  for (int i = 0; i < 3000 && event == -1; ++i) {
    if (FAILED(facebook->PopTask(&event))) return fail("PopTask");
    if (event == -1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (event != 2) return fail("the log-in without a display did not end in its failure event");
  return 0;
}

int scheduleToast(const tessera::host::Library& lib) {
  tessera::host::Ref<MirelonJovex::IUtilsClass> utils(lib.activate<MirelonJovex::IUtilsClass>(u"MirelonJovex.Utils"));
  const tessera::host::String title = lib.makeString(u"install check");
  const tessera::host::String message = lib.makeString(u"delivered after the host quit");
  // S_OK whatever happens: whether it was scheduled shows in the log and at the notifier.
  if (FAILED(utils->RegisterNotification(title.get(), message.get(), 2.0))) return fail("RegisterNotification");
  return 0;
}

int main(int argc, char** argv) {
  const bool helpers = argc > 1 && std::strcmp(argv[1], "--helpers") == 0;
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
    if (helpers) {
      if (const int failed = signInOnce(lib)) return failed;
      if (const int failed = scheduleToast(lib)) return failed;
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  std::printf("install_host: ok\n");
  return 0;
}
