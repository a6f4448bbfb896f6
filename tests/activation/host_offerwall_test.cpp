// The offer wall as a host game sees it: KarvelindOfferwall and KarvelindOfferwallAd activated by
// name from the dlopen'ed library, the host's IKarvelindOfferwall drained through ExecuteCallbacks,
// operations called by slot, the list and its images from the loopback ad server.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "dev_server.h"
#include "tessera/host.h"
#include "host_fixture.h"
#include "support/temp_dir.h"
#include "tessera/adsystem.h"

namespace {

using namespace adsystem::impl;
using tessera::host::Library;
using tessera::host::Ref;

// The high bit is set, so FAILED holds for it, and it differs from the E_FAIL that drainUntil
// returns on a time-out. The walk can therefore tell the host's own code coming back from a wait
// that ran out.
constexpr HRESULT kHostFailure = static_cast<HRESULT>(0x80990077u);

// The host's IKarvelindOfferwall: counts what arrives and fails the Loaded call numbered `failAt`.
class HostOfferwall final : public tessera::host::Implements<IKarvelindOfferwall> {
 public:
  // The call is counted before it is compared, so a call that fails still shows in `loaded`. With
  // failAt = 2 the first call returns S_OK, the second leaves loaded at 2 and returns
  // kHostFailure, and the third succeeds again. With failAt = 0 no call fails, as the count is at
  // least 1 by then.
  HRESULT OnKarvelindOfferwallLoaded(int32_t adCount) override {
    lastCount = adCount;
    return ++loaded == failAt ? kHostFailure : S_OK;
  }
  HRESULT OnKarvelindOfferwallLoadFailed() override {
    ++failed;
    return S_OK;
  }
  // lastCount starts at -1 so that a list of zero entries can be told from no Loaded call at all.
  std::atomic<int> loaded{0}, failed{0}, lastCount{-1};
  int failAt = 0;
};

using platform::test::readFile;

// The offer wall's road as a host game walks it; 0 when every step went as expected.
int walkTheOfferwall(devserver::DevServer& server, const std::string& image) {
  // Names the step that went wrong on stderr and gives the 1 that the walk returns, so every
  // failure of the walk shares one exit code and the text tells them apart.
  auto fail = [](const char* what) {
    std::fprintf(stderr, "offer wall road: %s\n", what);
    return 1;
  };
  Library lib;
  Ref<IAdSystemStatic> statics(lib.factoryAs<IAdSystemStatic>(u"adsystem.impl.AdSystem"));
  Ref<IAdSystemClass> system;
  if (FAILED(statics->CreateAdSystemInstance(-1, system.put()))) return fail("CreateAdSystemInstance");
  Ref<IParametersClass> params(lib.activate<IParametersClass>(u"adsystem.impl.Parameters"));
  // The secret has to match the one the DevServer is given, since the test later demands a valid
  // signature on the wall's requests. The language comes back as the "en" folder in the image path
  // checked below.
  for (auto [key, text] : {std::pair{EKey::COMMUNICATOR_SECRET_KEY, u"wall-secret"}, std::pair{EKey::COMMUNICATOR_LANGUAGE, u"en"}}) {
    HSTRING s = lib.string(text);
    params->Set(key, s);
    lib.deleteString(s);
  }
  // The test looks for this 5 as "market" in the body of each appsWall request.
  params->Set(EKey::KARVELINDOFFERWALL_MARKET_ID, 5);
  Ref<ICommunicatorFactory> communicators(lib.factoryAs<ICommunicatorFactory>(u"adsystem.impl.Communicator"));
  Ref<ICommunicatorClass> communicator;
  // The first argument is the host's ICommunicator. This walk passes null because it follows the
  // wall's callbacks only.
  if (FAILED(communicators->CreateInstance(nullptr, params.p, communicator.put()))) return fail("Communicator");

  Ref<IActivationFactory> factory;
  if (FAILED(lib.factory(u"adsystem.impl.KarvelindOfferwall", factory.put()))) return fail("no factory");
  IInspectable* direct = nullptr;
  // The out pointer is checked along with the result, so a call that fails but still hands back an
  // object is caught too.
  if (SUCCEEDED(factory->ActivateInstance(&direct)) || direct) return fail("a factory class has no parameterless activation");
  Ref<IKarvelindOfferwallFactory> walls(lib.factoryAs<IKarvelindOfferwallFactory>(u"adsystem.impl.KarvelindOfferwall"));
  Ref<HostOfferwall> host(new HostOfferwall());
  host->failAt = 2;
  Ref<IKarvelindOfferwallClass> wall;
  // Host and parameters are valid here, which leaves the missing communicator as the one reason to
  // refuse. The out pointer must stay null as well.
  if (walls->CreateInstance(nullptr, host.p, params.p, wall.put()) != E_INVALIDARG || wall.p)
    return fail("CreateInstance without a Communicator must fail with E_INVALIDARG");
  using Create = HRESULT (*)(IKarvelindOfferwallFactory*, ICommunicatorClass*, IKarvelindOfferwall*, IParametersClass*,
                             IKarvelindOfferwallClass**);
  // Calls through the table position instead of the C++ declaration, which pins the binary layout
  // a host depends on. IUnknown and IInspectable take slots 0 to 5, so an interface's first own
  // method sits at 6.
  if (FAILED(tessera::host::slot<Create>(walls.p, 6)(walls.p, communicator.p, host.p, params.p, wall.put())) || !wall.p)
    return fail("CreateInstance at slot 6");

  // Drains the host's callbacks until `done` holds; an ExecuteCallbacks failure is returned.
  auto drainUntil = [&](const std::function<bool()>& done) -> HRESULT {
    // The condition is tested before the queue is run, so nothing is drained when it already
    // holds. Each pass runs the waiting callbacks, then checks for failure and for the 20-second
    // limit, and sleeps 2 ms so as not to spin.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      int32_t ran = 0;
      const HRESULT hr = system->ExecuteCallbacks(&ran);
      if (FAILED(hr)) return hr;
      if (std::chrono::steady_clock::now() > deadline) return E_FAIL;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return S_OK;
  };

  if (FAILED(communicator->Start())) return fail("Start");
  if (FAILED(drainUntil([&] { return host->loaded == 1; }))) return fail("the first list did not arrive");
  using GetCount = HRESULT (*)(IKarvelindOfferwallClass*, int32_t*);
  using GetAd = HRESULT (*)(IKarvelindOfferwallClass*, int32_t, IKarvelindOfferwallAdClass**);
  using Plain = HRESULT (*)(IKarvelindOfferwallClass*);
  // Starts at -1 so that a call which succeeds without writing its result is noticed. The count
  // has to agree with the one handed to OnKarvelindOfferwallLoaded.
  int32_t count = -1;
  if (FAILED(tessera::host::slot<GetCount>(wall.p, 7)(wall.p, &count)) || count != 1 || host->lastCount != 1)
    return fail("GetAdCount at slot 7");
  if (wall->GetAdCount(nullptr) != E_POINTER) return fail("a null out-slot must fail");
  // With one entry the only valid index is 0, and these are its two neighbours. An index outside
  // is no error: the call succeeds and must overwrite the 0x1 marker with null.
  for (int32_t outside : {-1, 1}) {
    IKarvelindOfferwallAdClass* none = reinterpret_cast<IKarvelindOfferwallAdClass*>(0x1);
    if (FAILED(tessera::host::slot<GetAd>(wall.p, 6)(wall.p, outside, &none)) || none) return fail("GetAdByIndex outside");
  }
  Ref<IKarvelindOfferwallAdClass> ad;
  if (FAILED(tessera::host::slot<GetAd>(wall.p, 6)(wall.p, 0, ad.put())) || !ad.p) return fail("GetAdByIndex(0) at slot 6");

  using GetText = HRESULT (*)(IKarvelindOfferwallAdClass*, HSTRING*);
  using GetType = HRESULT (*)(IKarvelindOfferwallAdClass*, ETextureTypes*);
  // Reads one string getter by slot. A failed call and a null string each become a marker text
  // that matches none of the expected values, so the comparisons below need no separate error
  // check.
  auto text = [&](int slot) {
    HSTRING s = nullptr;
    if (FAILED(tessera::host::slot<GetText>(ad.p, slot)(ad.p, &s))) return std::u16string(u"(failed)");
    std::u16string t = s ? lib.text(s) : u"(null)";
    lib.deleteString(s);
    return t;
  };
  if (text(10) != u"Sample game") return fail("GetTitle at slot 10");
  if (text(6) != u"An offer-wall entry from tessera-devserver") return fail("GetDescription at slot 6");
  const std::string base = server.url("/");
  if (text(7) != std::u16string(base.begin(), base.end())) return fail("GetLink at slot 7");
  const std::u16string path = text(8);
  const std::string path8(path.begin(), path.end());
  // The cached image lies under the local folder by app id and then language. TESSERA_LOCAL_FOLDER
  // must be set here, because building a std::string from a null getenv result is undefined.
  if (path8 != std::string(getenv("TESSERA_LOCAL_FOLDER")) + "/KarvelindOfferwall/1001/en/1001.png")
    return fail("GetPath at slot 8");
  if (readFile(path8) != image) return fail("the image on disk");
  ETextureTypes type{};
  if (FAILED(tessera::host::slot<GetType>(ad.p, 9)(ad.p, &type)) || type != ETextureTypes::PNG) return fail("GetTextureType at slot 9");
  HSTRING className = nullptr;
  if (FAILED(ad->GetRuntimeClassName(&className)) || lib.text(className) != u"adsystem.impl.KarvelindOfferwallAd")
    return fail("the entry's class name");
  lib.deleteString(className);

  // The host's failure comes back from ExecuteCallbacks, and the queue goes on after it.
  if (FAILED(tessera::host::slot<Plain>(wall.p, 8)(wall.p))) return fail("RefreshAdsList at slot 8");
  // The condition is never true, so the loop ends only through a failing ExecuteCallbacks or the
  // time limit. This refresh brings the second Loaded call, the one failAt picks, and a time-out
  // would give E_FAIL and not match.
  if (drainUntil([] { return false; }) != kHostFailure) return fail("the host's failure must come back");
  // Queued before the refresh so that the badly signed answer is the one this request gets. The
  // host then hears LoadFailed, and the saved list raises loaded from 2 to 3, which also shows
  // that the queue survived the host's failure.
  server.enqueue("appsWall", {.signature = devserver::Signature::Wrong});
  if (FAILED(wall->RefreshAdsList())) return fail("RefreshAdsList");
  if (FAILED(drainUntil([&] { return host->failed == 1 && host->loaded == 3; })))
    return fail("a refused answer: LoadFailed, then the saved list");
  if (host->lastCount != 1) return fail("the saved list has its cached entry");

  if (FAILED(tessera::host::slot<Plain>(wall.p, 9)(wall.p))) return fail("Release at slot 9");
  system->ApplicationClosing();
  return 0;
}

class HostOfferwallTest : public testhost::HostFolderTest {
 protected:
  HostOfferwallTest() : HostFolderTest("local") {}

  // The base SetUp goes first because folder_ is used right after it. The directory must exist
  // before the tests write their images, since ofstream creates files but no folders.
  void SetUp() override {
    HostFolderTest::SetUp();
    std::filesystem::create_directories(folder_ / "files" / "offerwall");
  }
};

// The library reads the server's host when it first initialises, so the road, the server
// included, runs in a process of its own.
TEST_F(HostOfferwallTest, TheOfferwallLoadsItsListAndImagesThroughTheCallbackQueue) {
  // The escape ends after 89 because P is no hex digit, so the string starts with the byte 0x89
  // followed by the letters PNG.
  const std::string image = "\x89PNG host image";
  std::ofstream(folder_ / "files" / "offerwall" / "1001.png", std::ios::binary) << image;
  const std::string files = (folder_ / "files").string();
  const int code = testhost::inChild([&] {
    devserver::DevServer server({.secret = "wall-secret", .filesRoot = files});
    server.start();
    // The port is known only once the server has started, and the variable has to be in place
    // before walkTheOfferwall opens the library.
    setenv("TESSERA_AD_SERVER_HOST", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    if (const int failed = walkTheOfferwall(server, image)) return failed;
    // Other commands may be among the requests, so only appsWall is examined. The loop would pass
    // with no such request at all, but the walk has already required lists to arrive.
    for (const auto& request : server.requests()) {
      if (request.command != "appsWall") continue;
      if (!request.signatureValid) return 10;
      if (devserver::Json::parse(request.body)["market"] != 5) return 11;
    }
    return 0;
  });
  EXPECT_EQ(code, 0) << "see the lines above";
}

TEST_F(HostOfferwallTest, AnActivatedEntryIsEmpty) {
  Library lib;
  Ref<IKarvelindOfferwallAdClass> ad(lib.activate<IKarvelindOfferwallAdClass>(u"adsystem.impl.KarvelindOfferwallAd"));
  for (auto get : {&IKarvelindOfferwallAdClass::GetTitle, &IKarvelindOfferwallAdClass::GetDescription,
                   &IKarvelindOfferwallAdClass::GetPath, &IKarvelindOfferwallAdClass::GetLink}) {
    // The marker is not null, so the check below proves that the getter wrote null and did not
    // merely leave the variable alone. The texture type starts as PNG for the same reason.
    HSTRING s = reinterpret_cast<HSTRING>(0x1);
    EXPECT_EQ((ad.p->*get)(&s), S_OK);
    EXPECT_EQ(s, nullptr) << "null, not empty";
  }
  ETextureTypes type = ETextureTypes::PNG;
  EXPECT_EQ(ad->GetTextureType(&type), S_OK);
  EXPECT_EQ(type, ETextureTypes::UNKNOWN);
  EXPECT_EQ(ad->GetTitle(nullptr), E_POINTER);
}

// An answer whose second element fails after the first entry's image was downloaded: the host
// hears one LoadFailed (the saved list is empty here), and the queue goes on to the next load.
// Cases: the image fetched on the way, the image already cached, and a 255-byte image name.
TEST_F(HostOfferwallTest, AFailingElementAfterADownloadedImageEndsInOneLoadFailed) {
  // 251 letters and the four of ".png" make 255 bytes, the longest single file name common Linux
  // file systems accept. A name made by adding even one character to it would be refused.
  const std::string longName = std::string(251, 'n') + ".png";
  for (const std::string& name : {std::string("a.png"), longName})
    std::ofstream(folder_ / "files" / "offerwall" / name, std::ios::binary) << "\x89PNG wall";
  const std::string files = (folder_ / "files").string();
  const int code = testhost::inChild([&] {
    devserver::DevServer server({.secret = "wall-secret", .filesRoot = files});
    server.start();
    setenv("TESSERA_AD_SERVER_HOST", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    Library lib;
    Ref<IAdSystemStatic> statics(lib.factoryAs<IAdSystemStatic>(u"adsystem.impl.AdSystem"));
    Ref<IAdSystemClass> system;
    if (FAILED(statics->CreateAdSystemInstance(-1, system.put()))) return 1;
    Ref<IParametersClass> params(lib.activate<IParametersClass>(u"adsystem.impl.Parameters"));
    for (auto [key, text] : {std::pair{EKey::COMMUNICATOR_SECRET_KEY, u"wall-secret"}, std::pair{EKey::COMMUNICATOR_LANGUAGE, u"en"}}) {
      HSTRING s = lib.string(text);
      params->Set(key, s);
      lib.deleteString(s);
    }
    Ref<ICommunicatorFactory> communicators(lib.factoryAs<ICommunicatorFactory>(u"adsystem.impl.Communicator"));
    Ref<ICommunicatorClass> communicator;
    if (FAILED(communicators->CreateInstance(nullptr, params.p, communicator.put()))) return 2;
    Ref<IKarvelindOfferwallFactory> walls(lib.factoryAs<IKarvelindOfferwallFactory>(u"adsystem.impl.KarvelindOfferwall"));
    Ref<HostOfferwall> host(new HostOfferwall());
    Ref<IKarvelindOfferwallClass> wall;
    if (FAILED(walls->CreateInstance(communicator.p, host.p, params.p, wall.put()))) return 3;
    // Folds an ExecuteCallbacks failure and a time-out into false. The host's failAt stays 0 in
    // this test, so its callbacks never cause that failure themselves.
    auto drainUntil = [&](const std::function<bool()>& done) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done()) {
        int32_t ran = 0;
        if (FAILED(system->ExecuteCallbacks(&ran)) || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return true;
    };
    // The id also names the cache folder checked at the end of each case, so the three cases use
    // different ids and do not find each other's images.
    auto entry = [&](int id, const std::string& image) {
      return devserver::Json{{"AppID", id}, {"Icon", server.url("/files/offerwall/" + image)}, {"h", "v1"}, {"Link", "http://x/"}};
    };
    struct Case {
      const char* name;
      int appId;
      std::string image;
      bool cacheFirst;
      int savedLoads;  // the saved list's Loaded after the LoadFailed: 0 while nothing is saved
    };
    // The order matters. The first case needs an empty store to expect no saved list, while the
    // third expects one without caching anything itself, and so relies on the loads before it.
    const Case cases[] = {{"image fetched", 81, "a.png", false, 0},
                          {"image cached", 82, "a.png", true, 1},
                          {"a 255-byte name", 83, longName, false, 1}};
    // Running total of Loaded calls expected so far. It ends the first case at 1 (the closing
    // empty list), the second at 4 (cached, saved, empty) and the third at 6 (saved, empty).
    int loads = 0;
    for (const Case& c : cases) {
      if (c.cacheFirst) {
        server.enqueue("appsWall", {.body = devserver::Json::array({entry(c.appId, c.image)})});
        if (FAILED(wall->RefreshAdsList()) || !drainUntil([&] { return host->loaded == loads + 1; })) return 10;
        ++loads;
      }
      const int failedBefore = host->failed;
      // The number 5 stands where an object is expected, so the first entry is sound and the
      // second element is the one that fails.
      server.enqueue("appsWall", {.body = devserver::Json::array({entry(c.appId, c.image), 5})});
      if (FAILED(wall->RefreshAdsList())) return 12;
      if (!drainUntil([&] { return host->failed == failedBefore + 1 && host->loaded == loads + c.savedLoads; })) {
        std::fprintf(stderr, "%s: %d LoadFailed, %d Loaded\n", c.name, host->failed - failedBefore,
                     host->loaded - loads);
        return 13;
      }
      loads += c.savedLoads;
      // The next load runs only once the failed one has ended, so the counts are final then.
      server.enqueue("appsWall", {.body = devserver::Json::array()});
      if (FAILED(wall->RefreshAdsList()) || !drainUntil([&] { return host->loaded == loads + 1; })) return 14;
      ++loads;
      // A second LoadFailed arriving late would show here, as the wait above stopped at the first.
      // A lastCount of 0 confirms that the newest Loaded came from the empty list.
      if (host->failed != failedBefore + 1 || host->lastCount != 0) {
        std::fprintf(stderr, "%s: %d LoadFailed in all\n", c.name, host->failed - failedBefore);
        return 15;
      }
      // The failed load must leave its downloaded image in the cache, and the empty list loaded
      // since must not have removed it.
      const auto image = std::filesystem::path(getenv("TESSERA_LOCAL_FOLDER")) / "KarvelindOfferwall" /
                         std::to_string(c.appId) / "en" / c.image;
      if (readFile(image) != "\x89PNG wall") {
        std::fprintf(stderr, "%s: the image is not in the cache\n", c.name);
        return 16;
      }
    }
    if (FAILED(wall->ReleaseKarvelindOfferwall())) return 17;
    system->ApplicationClosing();
    return 0;
  });
  EXPECT_EQ(code, 0) << "see the lines above";
}

}  // namespace
