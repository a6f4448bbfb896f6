// A host game that leaves while the library's work is out, in the way its first argument names:
//   return   returns from main with a refresh pass and two PostRequests out;
//   exit     calls exit() the same way;
//   closing  calls ApplicationClosing with passes running, then returns from main at once;
//   start    returns from main right after Start, while the first answer arrives;
//   dlclose  releases its objects and unloads the library with the same work out, then returns.
// The second argument is a URL that never answers. The ad server comes from the environment
// (TESSERA_AD_SERVER_HOST), the local folder is a new one under TESSERA_LOCAL_FOLDER. Exits 0
// unless a call failed; a crash shows in the parent's wait.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host_delegates.h"
#include "host_parameters.h"
#include "tessera/host.h"
#include "tessera/adsystem.h"
#include "tessera/gcs.h"

namespace {

using tessera::host::Library;
using tessera::host::Ref;
namespace ad = adsystem::impl;

class Session final : public tessera::host::Implements<ad::ICommunicator> {
 public:
  HRESULT OnCommunicatorResponseReceived() override { return S_OK; }
  HRESULT OnCommunicatorResponseReceiveFailed() override { return S_OK; }
  HRESULT OnCommunicatorDeviceIdLoaded() override { return S_OK; }
};

// A delegate that lives as long as the process: the library may call it until it stops.
template <class Interface>
using Static = testhost::StaticDelegate<Interface>;
struct PostOk final : Static<GCS::RequestJovexOnSuccess> {
  HRESULT Invoke(HSTRING, HSTRING) override { return S_OK; }
};
struct PostFail final : Static<GCS::RequestJovexOnFail> {
  HRESULT Invoke(HSTRING, int32_t) override { return S_OK; }
};
PostOk postOk;
PostFail postFail;

int fail(const char* what) {
  std::fprintf(stderr, "exit host: %s\n", what);
  return 1;
}

// A few milliseconds that differ from one child to the next, so the exits land at many points.
void jitter(int upToMs) {
  std::srand(static_cast<unsigned>(getpid()));
  std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % (upToMs * 1000 + 1)));
}

// Sets everything going; returns false when a call failed.
bool startWork(const Library& lib, const char* silentUrl, Ref<ad::IAdSystemClass>& system,
               Ref<ad::ICommunicatorClass>& communicator, Ref<GCS::IUtilsJovexClass>& utils,
               Ref<GCS::IRequestJovexClass>& held) {
  Ref<ad::IAdSystemStatic> statics(lib.factoryAs<ad::IAdSystemStatic>(u"adsystem.impl.AdSystem"));
  if (FAILED(statics->CreateAdSystemInstance(0, system.put()))) return false;
  Ref<ad::IParametersClass> params(lib.activate<ad::IParametersClass>(u"adsystem.impl.Parameters"));
  if (FAILED(testhost::setParameters(lib, params.p,
                                     {{ad::EKey::COMMUNICATOR_SECRET_KEY, u"exit-key"},
                                      {ad::EKey::COMMUNICATOR_APP_ID, u"77"},
                                      {ad::EKey::COMMUNICATOR_LANGUAGE, u"en-US"}})))
    return false;
  Ref<Session> session(new Session());
  Ref<ad::ICommunicatorFactory> factory(lib.factoryAs<ad::ICommunicatorFactory>(u"adsystem.impl.Communicator"));
  if (FAILED(factory->CreateInstance(session.p, params.p, communicator.put()))) return false;
  if (FAILED(communicator->Start())) return false;

  utils.p = lib.activate<GCS::IUtilsJovexClass>(u"GCS.UtilsJovex");
  held.p = lib.activate<GCS::IRequestJovexClass>(u"GCS.RequestJovex");
  using PutText = HRESULT (*)(GCS::IRequestJovexClass*, HSTRING);
  auto put = [&](int slot, std::u16string value) {
    HSTRING s = lib.string(value);
    const HRESULT hr = tessera::host::slot<PutText>(held.p, slot)(held.p, s);
    lib.deleteString(s);
    return SUCCEEDED(hr);
  };
  const std::string url = silentUrl;
  if (!put(15, std::u16string(url.begin(), url.end())) || !put(11, u"{}") || !put(12, u"0")) return false;
  if (FAILED(held->put_onSuccessDelegate(&postOk)) || FAILED(held->put_onFailDelegate(&postFail))) return false;
  return SUCCEEDED(utils->PostRequest(held.p)) && SUCCEEDED(utils->PostRequest(held.p));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: exit_host return|exit|closing|start|dlclose silent-url");
  const std::string mode = argv[1];
  // A local folder of its own: the children run side by side and each starts afresh.
  if (const char* base = std::getenv("TESSERA_LOCAL_FOLDER"))
    setenv("TESSERA_LOCAL_FOLDER", (std::string(base) + "/" + std::to_string(getpid())).c_str(), 1);
  Library lib(TESSERA_LIBRARY_PATH);
  {
    Ref<ad::IAdSystemClass> system;
    Ref<ad::ICommunicatorClass> communicator;
    Ref<GCS::IUtilsJovexClass> utils;
    Ref<GCS::IRequestJovexClass> held;
    if (!startWork(lib, argv[2], system, communicator, utils, held)) return fail("a call failed");
    if (mode == "start") return 0;
    jitter(20);
    if (mode == "exit") std::exit(0);
    if (mode == "closing") {
      if (FAILED(system->ApplicationClosing())) return fail("ApplicationClosing");
      return 0;
    }
    if (mode == "return") return 0;
    if (mode != "dlclose") return fail("unknown mode");
  }
  // The wrapper's reference and this one: both go, so the library is unloaded with its work out.
  void* handle = dlopen(TESSERA_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return fail("the library is not loaded");
  dlclose(handle);
  if (dlclose(handle) != 0) return fail("dlclose");
  return 0;
}
