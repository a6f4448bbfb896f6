// tessera-demo: a small host game. It loads libtessera.so with dlopen, activates classes only by
// name through DllGetActivationFactory and walks the ad system's main road against an embedded
// loopback ad server (or the one TESSERA_AD_SERVER_HOST names), logging every step.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "ads_demo.h"
#include "tessera/host.h"
#include "tessera/adsystem.h"

namespace {

using namespace adsystem::impl;
using tessera::host::Library;
using tessera::host::Ref;

void step(const char* what, HRESULT hr) {
  std::printf("[demo] %-48s -> 0x%08x%s\n", what, static_cast<unsigned>(hr), FAILED(hr) ? "  (failed)" : "");
}

const char* consentName(EGDPRConsentStatus s) {
  switch (s) {
    case EGDPRConsentStatus::NOT_GRANTED: return "NOT_GRANTED";
    case EGDPRConsentStatus::GRANTED: return "GRANTED";
    case EGDPRConsentStatus::UNKNOWN: return "UNKNOWN";
  }
  return "(other)";
}

}  // namespace

int runDownloadDemo(const tessera::host::Library& lib);  // download_demo.cpp

namespace {

void usage(FILE* to) {
  std::fprintf(to,
               "usage: tessera-demo\n"
               "  TESSERA_LIBRARY: the library to load (default %s)\n"
               "  TESSERA_LOCAL_FOLDER: the game's local folder, kept with the privacy consent and the\n"
               "    downloaded DLC/demo-pack.bin (default: a temporary folder, removed at the end)\n"
               "  TESSERA_AD_SERVER_HOST: a running ad server to use, e.g. 127.0.0.1:8080 for\n"
               "    tessera-devserver --port 8080 --secret demo-secret (default: one started inside the demo)\n"
               "exit status: 0 when the ad session and the download both worked, 1 when either failed or\n"
               "  the library could not be loaded, 2 for a wrong command line\n",
               TESSERA_LIBRARY_PATH);
}

int runDemo(const char* path);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const bool help = std::string(argv[1]) == "--help" && argc == 2;
    usage(help ? stdout : stderr);
    return help ? 0 : 2;
  }
  const char* path = std::getenv("TESSERA_LIBRARY");
  if (!path) path = TESSERA_LIBRARY_PATH;

  // Both settings are read when the library first initialises, so they are set before that.
  std::string temporaryFolder;
  if (const char* folder = std::getenv("TESSERA_LOCAL_FOLDER"); !folder || !*folder) {
    char pattern[] = "/tmp/tessera-demo-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    temporaryFolder = pattern;
    setenv("TESSERA_LOCAL_FOLDER", pattern, 1);
  }
  std::printf("[demo] local folder %s\n", std::getenv("TESSERA_LOCAL_FOLDER"));
  int result = 1;
  try {
    result = runDemo(path);
  } catch (const std::exception& e) {
    std::printf("[demo] %s\n", e.what());
  }
  if (!temporaryFolder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(temporaryFolder, ignored);
  }
  return result;
}

namespace {

int runDemo(const char* path) {
  demo::AdsDemo ads;

  std::printf("[demo] loading %s\n", path);
  Library lib(path);

  IActivationFactory* unknown = nullptr;
  step("DllGetActivationFactory(\"AdSystem\") (no namespace)", lib.factory(u"AdSystem", &unknown));

  Ref<IAdSystemStatic> statics(lib.factoryAs<IAdSystemStatic>(u"adsystem.impl.AdSystem"));
  Ref<IAdSystemClass> system;
  step("AdSystem.CreateAdSystemInstance(-1)", statics->CreateAdSystemInstance(-1, system.put()));
  if (!system.p) return 1;

  EGDPRConsentStatus consent{};
  step("AdSystem.GetGDPRConsentStatus", system->GetGDPRConsentStatus(&consent));
  std::printf("[demo]   consent read from the local settings at creation: %s\n", consentName(consent));
  const auto next = consent == EGDPRConsentStatus::GRANTED ? EGDPRConsentStatus::NOT_GRANTED : EGDPRConsentStatus::GRANTED;
  step("AdSystem.SetGDPRConsentStatus", system->SetGDPRConsentStatus(next));
  std::printf("[demo]   consent now %s (kept for the next run)\n", consentName(next));

  Ref<IParametersClass> params(lib.activate<IParametersClass>(u"adsystem.impl.Parameters"));
  HSTRING app = lib.string(u"demo-app");
  HSTRING lang = lib.string(u"en");
  step("Parameters.Set(COMMUNICATOR_APP_ID, \"demo-app\")", params->Set(EKey::COMMUNICATOR_APP_ID, app));
  step("Parameters.Set(COMMUNICATOR_LANGUAGE, \"en\")", params->Set(EKey::COMMUNICATOR_LANGUAGE, lang));
  step("Parameters.Set(VUNGLE_FLAGS, VIDEO)", params->Set(EKey::VUNGLE_FLAGS, static_cast<int32_t>(EModule::VIDEO)));
  lib.deleteString(app);
  lib.deleteString(lang);

  step("AdSystem.ApplicationLaunching", system->ApplicationLaunching());
  int32_t ran = 0;
  step("AdSystem.ExecuteCallbacks", system->ExecuteCallbacks(&ran));
  std::printf("[demo]   callbacks run: %d\n", ran);
  step("AdSystem.ApplicationDeactivated", system->ApplicationDeactivated());
  step("AdSystem.ApplicationActivated", system->ApplicationActivated());

  const int adsResult = ads.run(lib, system.p, params.p);

  step("AdSystem.ApplicationClosing", system->ApplicationClosing());
  Ref<IAdSystemClass> after;
  statics->GetAdSystemInstance(after.put());
  std::printf("[demo] singleton after closing: %s\n", after.p ? "still there" : "gone");
  const int downloadResult = runDownloadDemo(lib);
  return adsResult != 0 ? adsResult : downloadResult;
}

}  // namespace
