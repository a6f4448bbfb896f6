// The library as a host game sees it: loaded with dlopen, classes activated by name, operations
// called through their vtable slots.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "dev_server.h"
#include "tessera/host.h"
#include "host_fixture.h"
#include "host_parameters.h"
#include "tessera/adsystem.h"

namespace {

using adsystem::impl::EGDPRConsentStatus;
using adsystem::impl::EKey;
using adsystem::impl::IAdSystemClass;
using adsystem::impl::IAdSystemStatic;
using adsystem::impl::ICommunicator;
using adsystem::impl::ICommunicatorClass;
using adsystem::impl::ICommunicatorFactory;
using adsystem::impl::IParametersClass;
using testhost::inChild;
using tessera::host::Library;
using tessera::host::Ref;

// Each test runs in its own process (ctest), so "first use" is real; the data folder is fresh.
using HostTest = testhost::HostFolderTest;

TEST_F(HostTest, ExportsOnlyTheEntryAndTheStringFunctions) {
  Library lib;
  // A mangled C++ name from inside the library. Not finding it shows that symbols are hidden by
  // default and not merely absent from a header.
  EXPECT_EQ(lib.symbol("_ZN8platform7currentEv"), nullptr) << "internal symbols stay hidden";
  EXPECT_NE(lib.symbol("DllGetActivationFactory"), nullptr);
}

TEST_F(HostTest, RuntimeStringsTellNullFromEmpty) {
  Library lib;
  // An empty string is a handle of its own, while a null handle also reads as empty text. Code
  // that tests the handle can therefore tell the two apart.
  HSTRING empty = nullptr;
  ASSERT_EQ(lib.createString(u"", 0, &empty), S_OK);
  EXPECT_NE(empty, nullptr);
  // Starts at 7 so that the 0 checked below must have been written by the call. The null handle
  // must also give a readable empty buffer, not a null pointer.
  uint32_t n = 7;
  EXPECT_EQ(std::u16string(lib.rawBuffer(nullptr, &n)), u"");
  EXPECT_EQ(n, 0u);
  HSTRING s = lib.string(u"h\u00e9llo");
  HSTRING copy = nullptr;
  ASSERT_EQ(lib.duplicateString(s, &copy), S_OK);
  lib.deleteString(s);
  EXPECT_EQ(lib.text(copy), u"h\u00e9llo") << "a duplicate outlives the original";
  // The text has five UTF-16 units, at 0 to 4, so index 5 must hold the terminator. The length
  // argument may be null.
  EXPECT_EQ(lib.rawBuffer(copy, nullptr)[5], u'\0');
  lib.deleteString(copy);
  lib.deleteString(empty);
  // A length of 3 without a source is refused. `s` was deleted above and serves here only as a
  // place for the result.
  EXPECT_EQ(lib.createString(nullptr, 3, &s), E_POINTER);
  // Deleting null is allowed, so callers need no check of their own.
  EXPECT_EQ(lib.deleteString(nullptr), S_OK);
}

TEST_F(HostTest, UnknownNamesAreRefusedWithoutAFactory) {
  Library lib;
  for (const char16_t* name : {u"AdSystem", u"", u"adsystem.impl.adsystem", u"adsystem.impl.AdSystem ",
                               u"adsystem.impl.Utils"}) {
    // A marker that is not null: finding null afterwards proves that the call clears the result on
    // failure. The names include one with the wrong case and one with a trailing space, so the
    // match has to be exact.
    IActivationFactory* f = reinterpret_cast<IActivationFactory*>(0x1);
    EXPECT_EQ(lib.factory(name, &f), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(f, nullptr);
  }
  IActivationFactory* f = nullptr;
  EXPECT_EQ(lib.getFactory(nullptr, &f), CLASS_E_CLASSNOTAVAILABLE);
  // The missing result pointer is reported first, ahead of the class name that is also null.
  EXPECT_EQ(lib.getFactory(nullptr, nullptr), E_POINTER);
}

TEST_F(HostTest, TwoThreadsOnFirstUseBothGetTheirFactories) {
  Library lib;
  std::atomic<int> ready{0};
  HRESULT results[2] = {E_FAIL, E_FAIL};
  IActivationFactory* factories[2] = {};
  const char16_t* names[2] = {u"adsystem.impl.AdSystem", u"adsystem.impl.Parameters"};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread starts. Each
    // thread writes only its own array elements, so these need no lock.
    threads[i] = std::thread([&, i] {
      // A small barrier: each thread waits until both have arrived, so the two calls reach the
      // uninitialised library as close together as possible.
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      results[i] = lib.factory(names[i], &factories[i]);
    });
  }
  // The results may be read only after both joins.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i], S_OK);
    ASSERT_NE(factories[i], nullptr);
    factories[i]->Release();
  }
}

TEST_F(HostTest, AdSystemServesItsStaticsAndIdentifiesItself) {
  Library lib;
  Ref<IActivationFactory> factory;
  ASSERT_EQ(lib.factory(u"adsystem.impl.AdSystem", factory.put()), S_OK);
  IInspectable* instance = reinterpret_cast<IInspectable*>(0x1);
  EXPECT_TRUE(FAILED(factory->ActivateInstance(&instance))) << "statics only: no parameterless activation";
  EXPECT_EQ(instance, nullptr);
  void* out = nullptr;
  EXPECT_EQ(factory->QueryInterface(IParametersClass::IID, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  Ref<IAdSystemStatic> statics(lib.factoryAs<IAdSystemStatic>(u"adsystem.impl.AdSystem"));
  Ref<IAdSystemClass> none;
  // Before anything was created this is a success with a null object, not an error. Hosts have to
  // test the pointer and not just the HRESULT.
  ASSERT_EQ(statics->GetAdSystemInstance(none.put()), S_OK);
  EXPECT_EQ(none.p, nullptr);
  Ref<IAdSystemClass> system;
  ASSERT_EQ(statics->CreateAdSystemInstance(-1, system.put()), S_OK);
  ASSERT_NE(system.p, nullptr);
  {
    // One object for the one singleton, however the host reaches it.
    Ref<IAdSystemClass> again, got;
    // The second creation passes 0 where the first passed -1, and still gets the object that
    // already exists.
    ASSERT_EQ(statics->CreateAdSystemInstance(0, again.put()), S_OK);
    ASSERT_EQ(statics->GetAdSystemInstance(got.put()), S_OK);
    EXPECT_EQ(again.p, system.p);
    EXPECT_EQ(got.p, system.p);
  }

  HSTRING name = nullptr;
  ASSERT_EQ(system->GetRuntimeClassName(&name), S_OK);
  EXPECT_EQ(lib.text(name), u"adsystem.impl.AdSystem");
  lib.deleteString(name);
  uint32_t count = 0;
  GUID* iids = nullptr;
  ASSERT_EQ(system->GetIids(&count, &iids), S_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_TRUE(iids[0] == IAdSystemClass::IID);
  // The callee allocated the array and the caller frees it, here with free().
  free(iids);

  // The -1 shows that the call writes its count: 0 here means that nothing was waiting to run.
  int32_t ran = -1;
  EXPECT_EQ(system->ExecuteCallbacks(&ran), S_OK);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(system->ExecuteCallbacks(nullptr), E_POINTER);
  EXPECT_EQ(system->SetPlayerId(nullptr), S_OK);
  EXPECT_EQ(system->ApplicationLaunching(), S_OK);
  EXPECT_EQ(system->ApplicationDeactivated(), S_OK);
  EXPECT_EQ(system->ApplicationActivated(), S_OK);
  // Ends the singleton. `system` still holds a reference to its object, yet GetAdSystemInstance
  // gives null from now on.
  EXPECT_EQ(system->ApplicationClosing(), S_OK);
  Ref<IAdSystemClass> after;
  ASSERT_EQ(statics->GetAdSystemInstance(after.put()), S_OK);
  EXPECT_EQ(after.p, nullptr);
}

TEST_F(HostTest, TheSingletonsObjectOutlivesNoReferenceAndComesBackWhole) {
  Library lib;
  Ref<IAdSystemStatic> statics(lib.factoryAs<IAdSystemStatic>(u"adsystem.impl.AdSystem"));
  for (int round = 0; round < 3; ++round) {
    // A plain pointer instead of a Ref, because the test needs the number that Release returns.
    IAdSystemClass* system = nullptr;
    ASSERT_EQ(statics->CreateAdSystemInstance(-1, &system), S_OK);
    int32_t ran = -1;
    EXPECT_EQ(system->ExecuteCallbacks(&ran), S_OK);
    // 0 means that the object handed to the host is gone. The singleton behind it is not: the next
    // round and the Get after the loop both reach it again.
    EXPECT_EQ(system->Release(), 0u) << "the host held the only reference";
  }
  Ref<IAdSystemClass> system;
  ASSERT_EQ(statics->GetAdSystemInstance(system.put()), S_OK);
  ASSERT_NE(system.p, nullptr);
  EXPECT_EQ(system->ApplicationClosing(), S_OK);
}

TEST_F(HostTest, OperationsSitAtTheirSlots) {
  Library lib;
  Ref<IAdSystemStatic> statics(lib.factoryAs<IAdSystemStatic>(u"adsystem.impl.AdSystem"));
  using Create = HRESULT (*)(IAdSystemStatic*, int32_t, IAdSystemClass**);
  Ref<IAdSystemClass> system;
  // The first operation after the six inherited slots. Calling by number catches a reordered
  // interface, which calls by name would follow without notice.
  ASSERT_EQ(tessera::host::slot<Create>(statics.p, 6)(statics.p, 2, system.put()), S_OK);
  using GetStatus = HRESULT (*)(IAdSystemClass*, EGDPRConsentStatus*);
  using SetStatus = HRESULT (*)(IAdSystemClass*, EGDPRConsentStatus);
  using Execute = HRESULT (*)(IAdSystemClass*, int32_t*);
  // The setter sits at 12 and the getter at 11. Reading the value back through the other slot
  // shows that neither number is off by one.
  ASSERT_EQ(tessera::host::slot<SetStatus>(system.p, 12)(system.p, EGDPRConsentStatus::NOT_GRANTED), S_OK);
  EGDPRConsentStatus status{};
  ASSERT_EQ(tessera::host::slot<GetStatus>(system.p, 11)(system.p, &status), S_OK);
  EXPECT_EQ(status, EGDPRConsentStatus::NOT_GRANTED);
  int32_t ran = -1;
  ASSERT_EQ(tessera::host::slot<Execute>(system.p, 10)(system.p, &ran), S_OK);
  EXPECT_EQ(ran, 0);

  Ref<IParametersClass> params(lib.activate<IParametersClass>(u"adsystem.impl.Parameters"));
  using SetInt = HRESULT (*)(IParametersClass*, EKey, int32_t);
  using SetText = HRESULT (*)(IParametersClass*, EKey, HSTRING);
  EXPECT_EQ(tessera::host::slot<SetInt>(params.p, 6)(params.p, EKey::VUNGLE_FLAGS, 8192), S_OK);
  HSTRING app = lib.string(u"1234");
  EXPECT_EQ(tessera::host::slot<SetText>(params.p, 7)(params.p, EKey::COMMUNICATOR_APP_ID, app), S_OK);
  // A null handle is accepted as a text value, in line with null standing for empty text.
  EXPECT_EQ(tessera::host::slot<SetText>(params.p, 7)(params.p, EKey::COMMUNICATOR_LANGUAGE, nullptr), S_OK);
  lib.deleteString(app);
  system->ApplicationClosing();
}

TEST_F(HostTest, ParametersRefusesInterfacesItDoesNotImplement) {
  Library lib;
  Ref<IParametersClass> params(lib.activate<IParametersClass>(u"adsystem.impl.Parameters"));
  void* out = nullptr;
  EXPECT_EQ(params->QueryInterface(IAdSystemClass::IID, &out), E_NOINTERFACE);
  // A successful query adds a reference, which the line below gives back. `out` was cleared by the
  // refusal above.
  ASSERT_EQ(params->QueryInterface(IInspectable::IID, &out), S_OK);
  static_cast<IInspectable*>(out)->Release();
}

// In a fresh process: creates the singleton, expects the consent `expected`, then stores `next`
// (if any) and ends without an orderly shutdown, so a stored value must already be on disk.
int consentInFreshProcess(EGDPRConsentStatus expected, std::optional<EGDPRConsentStatus> next) {
  // Exit codes tell the steps apart: 2 no singleton, 3 another consent than expected, 4 storing
  // failed. The status is read before anything is stored, so it comes from the folder alone.
  return inChild([&] {
    Library lib;
    Ref<IAdSystemStatic> statics(lib.factoryAs<IAdSystemStatic>(u"adsystem.impl.AdSystem"));
    Ref<IAdSystemClass> system;
    if (FAILED(statics->CreateAdSystemInstance(0, system.put()))) return 2;
    EGDPRConsentStatus status{};
    system->GetGDPRConsentStatus(&status);
    if (status != expected) return 3;
    if (next && FAILED(system->SetGDPRConsentStatus(*next))) return 4;
    // _exit runs no destructors and no atexit handlers, so neither `lib` nor `system` gets a
    // chance to write anything late.
    _exit(0);
  });
}

TEST_F(HostTest, ConsentSurvivesARestartOfTheProcess) {
  // The folder is fresh, so the first process must find UNKNOWN; it stores GRANTED. Both processes
  // share the fixture's folder, and the second only reads. ASSERT stops here, since without a
  // stored value the second says nothing.
  ASSERT_EQ(consentInFreshProcess(EGDPRConsentStatus::UNKNOWN, EGDPRConsentStatus::GRANTED), 0);
  EXPECT_EQ(consentInFreshProcess(EGDPRConsentStatus::GRANTED, std::nullopt), 0);
}

// The top bit is set, so FAILED() holds for it. It is a value of the test's own, which shows that
// the host's failure comes through unchanged.
constexpr HRESULT kHostFailure = static_cast<HRESULT>(0x80990042u);

// The host's ICommunicator: counts what arrives and fails its second OnCommunicatorResponseReceived.
class HostCommunicator final : public tessera::host::Implements<ICommunicator> {
 public:
  // Only the second call fails; the first and a possible third return S_OK. The counter rises
  // before the comparison, so the failed call is counted as well.
  HRESULT OnCommunicatorResponseReceived() override { return ++received == 2 ? kHostFailure : S_OK; }
  HRESULT OnCommunicatorResponseReceiveFailed() override {
    ++failed;
    return S_OK;
  }
  HRESULT OnCommunicatorDeviceIdLoaded() override {
    ++deviceIdLoaded;
    return S_OK;
  }
  std::atomic<int> received{0}, failed{0}, deviceIdLoaded{0};
};

// The ad session's main road as a host game walks it; 0 when every step went as expected.
int walkTheAdSession() {
  auto fail = [](const char* what) {
    std::fprintf(stderr, "host road: %s\n", what);
    return 1;
  };
  Library lib;
  Ref<IAdSystemStatic> statics(lib.factoryAs<IAdSystemStatic>(u"adsystem.impl.AdSystem"));
  Ref<IAdSystemClass> system;
  if (FAILED(statics->CreateAdSystemInstance(1, system.put()))) return fail("CreateAdSystemInstance");
  Ref<IParametersClass> params(lib.activate<IParametersClass>(u"adsystem.impl.Parameters"));
  testhost::setParameters(lib, params.p,
                          {{EKey::COMMUNICATOR_APP_ID, u"host-app"}, {EKey::COMMUNICATOR_SECRET_KEY, u"host-secret"},
                           {EKey::COMMUNICATOR_LANGUAGE, u"en"}});

  Ref<ICommunicatorFactory> factory(lib.factoryAs<ICommunicatorFactory>(u"adsystem.impl.Communicator"));
  Ref<ICommunicatorClass> communicator;
  if (factory->CreateInstance(nullptr, nullptr, communicator.put()) != E_INVALIDARG || communicator.p)
    return fail("CreateInstance without Parameters must fail with E_INVALIDARG");
  Ref<HostCommunicator> host(new HostCommunicator());
  if (FAILED(factory->CreateInstance(host.p, params.p, communicator.put())) || !communicator.p) return fail("CreateInstance");
  if (FAILED(communicator->Start())) return fail("Start");

  // Drain until the second OnCommunicatorResponseReceived returns its failure through ExecuteCallbacks.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    int32_t ran = -7;
    const HRESULT hr = system->ExecuteCallbacks(&ran);
    if (hr == kHostFailure) {
      if (ran != -7) return fail("a failed ExecuteCallbacks must not set its count");
      break;
    }
    if (FAILED(hr)) return fail("ExecuteCallbacks");
    if (std::chrono::steady_clock::now() > deadline) return fail("the callbacks did not arrive in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (host->deviceIdLoaded != 1 || host->received != 2 || host->failed != 0) return fail("callback counts");

  HSTRING did = nullptr;
  if (FAILED(communicator->GetDeviceID(&did)) || lib.text(did).size() != 36) return fail("GetDeviceID");
  lib.deleteString(did);
  int64_t stamp = 0, serverTime = 0;
  using GetInt64 = HRESULT (*)(ICommunicatorClass*, int64_t*);
  if (FAILED(tessera::host::slot<GetInt64>(communicator.p, 8)(communicator.p, &stamp)) || stamp <= 0) return fail("GetTimeStamp");
  if (FAILED(tessera::host::slot<GetInt64>(communicator.p, 7)(communicator.p, &serverTime)) || serverTime < stamp)
    return fail("GetServerTime");
  bool testMode = true;
  if (FAILED(communicator->IsTestMode(&testMode)) || testMode) return fail("IsTestMode after an answer without TestMode");
  if (communicator->ReportError(nullptr, true) != E_POINTER) return fail("ReportError(null) must fail");
  HSTRING message = lib.string(u"host says hi");
  const HRESULT reported = communicator->ReportError(message, true);
  lib.deleteString(message);
  if (FAILED(reported)) return fail("ReportError");
  using Plain = HRESULT (*)(ICommunicatorClass*);
  if (FAILED(tessera::host::slot<Plain>(communicator.p, 10)(communicator.p))) return fail("Release at slot 10");
  system->ApplicationClosing();
  if (tessera::host::slot<Plain>(communicator.p, 10)(communicator.p) != E_ILLEGAL_METHOD_CALL)
    return fail("Release without a singleton must fail");
  return 0;
}

// What the server received from the road: two signed refreshes with the base data, one report.
int checkWhatTheServerReceived(const devserver::DevServer& server) {
  auto fail = [](const char* what) {
    std::fprintf(stderr, "server side: %s\n", what);
    return 1;
  };
  std::vector<devserver::RecordedRequest> refreshes, reports;
  for (auto& request : server.requests()) {
    // Holds for every request, before they are sorted: "ss" is a refresh, and anything else lands
    // among the reports, where it must be the single "err".
    if (!request.signatureValid) return fail("a request with an invalid signature");
    (request.command == "ss" ? refreshes : reports).push_back(request);
  }
  if (refreshes.size() != 2) return fail("not two refreshes");
  const auto first = devserver::Json::parse(refreshes[0].body);
  // Only the first refresh is examined for the base data. The app and language are those set in
  // walkTheAdSession(), and the device id has the length checked there.
  if (first["cm"] != "ss" || first["app"] != "host-app" || first["lang"] != "en" || first["version"] != "1.0.0 (0)" ||
      first["did"].get<std::string>().size() != 36)
    return fail("the base data of the first refresh");
  // The message is sent in encoded form. This text belongs to the one that walkTheAdSession()
  // reports, so a change there needs a new value here.
  if (reports.size() != 1 || reports[0].command != "err" ||
      devserver::Json::parse(reports[0].body)["msg"] != "aG9zdCBzYXlzIGhp")
    return fail("the error report");
  return 0;
}

// The library reads the server's host when it first initialises, so the whole road, the server
// included, runs in a process of its own.
TEST_F(HostTest, CommunicatorRunsTheSignedSessionWithTheAdServer) {
  const int code = inChild([] {
    // The secret signs for both sides. Answers are queued before the start, so the first request
    // already finds its own.
    devserver::DevServer server({.secret = "host-secret"});
    server.enqueue("ss", {.body = devserver::Json{{"TestMode", true}, {"Refresh", 0}}});
    // The road needs exactly two refreshes: the first answer carries Refresh 0, so the next can
    // follow within the 20 seconds of the loop, while 300 here puts a third beyond the end of the
    // test.
    server.enqueue("ss", {.body = devserver::Json{{"Refresh", 300}}});
    server.start();
    setenv("TESSERA_AD_SERVER_HOST", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    // The server is inspected only when the road was walked to its end; otherwise the message
    // already printed names the cause. By then the library's objects, local to that function, have
    // been released.
    if (const int failed = walkTheAdSession()) return failed;
    return checkWhatTheServerReceived(server);
  });
  EXPECT_EQ(code, 0) << "see the lines above";
}

// Needs neither the library nor a data folder, hence the plain TEST. The values are fixed because
// hosts ask for interfaces by them: renaming an interface changes its id and breaks such hosts.
TEST(InterfaceIds, MatchTheNameBasedRule) {
  // The third group starts with 5, the UUID version for ids derived from a name by SHA-1; the same
  // holds for the three ids below.
  const GUID statics = {0x7c847826, 0xd071, 0x568f, {0xb2, 0xcc, 0x57, 0x2f, 0x27, 0xd5, 0x79, 0xb6}};
  EXPECT_TRUE(IAdSystemStatic::IID == statics);
  const GUID cls = {0x6efe6f20, 0xd47e, 0x5cf6, {0xb2, 0xec, 0x16, 0x10, 0xa2, 0xc5, 0xb5, 0x5e}};
  EXPECT_TRUE(IAdSystemClass::IID == cls);
  const GUID params = {0xf8fe705e, 0x0e44, 0x51da, {0xa1, 0x82, 0x25, 0x13, 0x02, 0x41, 0x56, 0x90}};
  EXPECT_TRUE(IParametersClass::IID == params);
  const GUID onFail = {0x2f92a78d, 0x1977, 0x5f0a, {0x9a, 0x93, 0xf1, 0x29, 0x0f, 0x1b, 0x71, 0xa9}};
  // Computed straight from the full name, namespace included, so the rule itself is checked and
  // not only ids already attached to an interface.
  EXPECT_TRUE(tessera::iidOf("GCS.DownloaderJovexOnFail") == onFail);
}

}  // namespace
