// The Offers and Points modules as a host game sees them: activated by name from the dlopen'ed
// library with a Communicator, the host's IOffers and IPoints called back through
// ExecuteCallbacks, against the dev server on 127.0.0.1. Each road runs in a process of its own,
// since the library reads the server's host when it first initialises.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dev_server.h"
#include "tessera/host.h"
#include "host_fixture.h"
#include "tessera/adsystem.h"

namespace {

using namespace adsystem::impl;
using tessera::host::Library;
using tessera::host::Ref;

constexpr HRESULT kHostFailure = static_cast<HRESULT>(0x80990077u);
constexpr const char16_t* kSecret = u"modules-secret";

int fail(const char* what) {
  std::fprintf(stderr, "host road: %s\n", what);
  return 1;
}

// Counts the accepted refreshes (on the draining thread).
class HostCommunicator final : public tessera::host::Implements<ICommunicator> {
 public:
  HRESULT OnCommunicatorResponseReceived() override {
    ++received;
    return S_OK;
  }
  HRESULT OnCommunicatorResponseReceiveFailed() override { return S_OK; }
  HRESULT OnCommunicatorDeviceIdLoaded() override { return S_OK; }
  int received = 0;
};

// The singleton with a queue, Parameters and a Communicator, as the road's host sets them up; the
// dev server's address is set before the library initialises.
struct Session {
  explicit Session(const devserver::DevServer& server) {
    setenv("TESSERA_AD_SERVER_HOST", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    lib.emplace();
    Ref<IAdSystemStatic> statics(lib->factoryAs<IAdSystemStatic>(u"adsystem.impl.AdSystem"));
    if (FAILED(statics->CreateAdSystemInstance(-1, system.put()))) throw std::runtime_error("CreateAdSystemInstance");
    Ref<IParametersClass> params(lib->activate<IParametersClass>(u"adsystem.impl.Parameters"));
    HSTRING key = lib->string(kSecret);
    params->Set(EKey::COMMUNICATOR_SECRET_KEY, key);
    lib->deleteString(key);
    Ref<ICommunicatorFactory> factory(lib->factoryAs<ICommunicatorFactory>(u"adsystem.impl.Communicator"));
    if (FAILED(factory->CreateInstance(listener.p, params.p, communicator.put()))) throw std::runtime_error("Communicator");
  }
  // Drains the callbacks until `done` or 20 seconds; the first failure ExecuteCallbacks returns is
  // kept in `failure`.
  bool drainUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      int32_t ran = 0;
      const HRESULT hr = system->ExecuteCallbacks(&ran);
      if (FAILED(hr) && !failure) failure = hr;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Deactivation and activation: a refresh at once.
  void refreshNow() {
    system->ApplicationDeactivated();
    system->ApplicationActivated();
  }

  std::optional<Library> lib;
  Ref<HostCommunicator> listener{new HostCommunicator()};
  Ref<IAdSystemClass> system;
  Ref<ICommunicatorClass> communicator;
  std::optional<HRESULT> failure;
};

class HostOffers final : public tessera::host::Implements<IOffers> {
 public:
  explicit HostOffers(const Library& lib) : lib_(lib) {}
  HRESULT OnOffersUpdate(int32_t id, int32_t type, int32_t timeLeft, HSTRING data) override {
    told.push_back("Update " + std::to_string(id) + " " + std::to_string(type) + " " + std::to_string(timeLeft));
    this->data.push_back(data ? std::optional(lib_.text(data)) : std::nullopt);
    return S_OK;
  }
  HRESULT OnOffersUpdateNext(int32_t type, int32_t timeUntilStart) override {
    told.push_back("Next " + std::to_string(type) + " " + std::to_string(timeUntilStart));
    return kHostFailure;
  }
  HRESULT OnOffersExpired() override {
    told.push_back("Expired");
    return S_OK;
  }
  // On the draining thread only.
  std::vector<std::string> told;
  std::vector<std::optional<std::u16string>> data;

 private:
  const Library& lib_;
};

// Each road has a fresh local folder, so nothing saved by an earlier run is replayed.
using HostModulesTest = testhost::HostFolderTest;

int walkTheOffers(const devserver::DevServer& server) {
  Session session(server);
  Ref<IOffersFactory> factory(session.lib->factoryAs<IOffersFactory>(u"adsystem.impl.Offers"));
  Ref<HostOffers> host(new HostOffers(*session.lib));
  Ref<IOffersClass> offers;
  if (factory->CreateInstance(nullptr, host.p, offers.put()) != E_INVALIDARG || offers.p)
    return fail("CreateInstance without a Communicator must fail with E_INVALIDARG");
  if (FAILED(factory->CreateInstance(session.communicator.p, host.p, offers.put())) || !offers.p)
    return fail("CreateInstance");
  if (FAILED(session.communicator->Start())) return fail("Start");
  if (!session.drainUntil([&] { return host->told.size() >= 2; })) return fail("the offer callbacks did not arrive");
  if (host->told != std::vector<std::string>{"Update 7 3 30", "Next 4 90"}) return fail("the offers told");
  if (host->data != std::vector<std::optional<std::u16string>>{u"d\u00e9"}) return fail("the offer's data");
  if (session.failure != kHostFailure) return fail("the host's failure must come back from ExecuteCallbacks");

  using Plain = HRESULT (*)(IOffersClass*);
  if (FAILED(tessera::host::slot<Plain>(offers.p, 6)(offers.p))) return fail("Release at slot 6");
  session.refreshNow();  // its answer has no offer: a registered module would say it expired
  if (!session.drainUntil([&] { return session.listener->received >= 2; })) return fail("no second refresh");
  if (host->told.size() != 2) return fail("a released module still told the host");
  return 0;
}

TEST_F(HostModulesTest, OffersReachTheHostsIOffers) {
  const int code = testhost::inChild([] {
    devserver::DevServer server({.secret = "modules-secret"});
    server.enqueue("ss", {.body = devserver::Json{{"OfferUID", 7}, {"OfferID", 3}, {"OfferTime", 30},
                                                  {"OfferData", "d\xc3\xa9"}, {"NextOfferID", 4},
                                                  {"NextOfferTime", 90}, {"Refresh", 300}}});
    server.enqueue("ss", {.body = devserver::Json{{"Refresh", 300}}});
    server.start();
    return walkTheOffers(server);
  });
  EXPECT_EQ(code, 0) << "see the lines above";
}

std::u16string toU16(int32_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

class HostPoints final : public tessera::host::Implements<IPoints> {
 public:
  explicit HostPoints(const Library& lib) : lib_(lib) {}
  HRESULT OnPointsReceived(HSTRING name, int32_t count, int32_t type, bool* result) override {
    if (!result) return E_POINTER;
    const std::u16string shown = name ? lib_.text(name) : u"(null)";
    asked.push_back(shown + u" " + toU16(count) + u" " + toU16(type));
    *result = shown == u"gold";
    return S_OK;
  }
  std::vector<std::u16string> asked;  // on the draining thread only

 private:
  const Library& lib_;
};

// The "consume" member of the server's `n`-th request (from 0), compact, or "(none)".
std::string consumeOf(const devserver::DevServer& server, size_t n) {
  const auto requests = server.requests();
  if (requests.size() <= n) return "(missing)";
  const auto body = devserver::Json::parse(requests[n].body);
  return body.contains("consume") ? body["consume"].dump() : "(none)";
}

int walkThePoints(const devserver::DevServer& server) {
  Session session(server);
  Ref<IPointsFactory> factory(session.lib->factoryAs<IPointsFactory>(u"adsystem.impl.Points"));
  Ref<HostPoints> host(new HostPoints(*session.lib));
  Ref<IPointsClass> points;
  if (FAILED(factory->CreateInstance(session.communicator.p, host.p, points.put())) || !points.p)
    return fail("CreateInstance");
  if (FAILED(session.communicator->Start())) return fail("Start");
  if (!session.drainUntil([&] { return host->asked.size() >= 3; })) return fail("the rewards did not arrive");
  if (host->asked != std::vector<std::u16string>{u"gold 5 0", u"gems 2 1", u"(null) 1 0"})
    return fail("the rewards asked");

  // The accepted reward goes out with the next request; its answer acknowledges it, which alone
  // lets that answer's reward reach the host; declined, it leaves an empty list for the next.
  session.refreshNow();
  if (!session.drainUntil([&] { return host->asked.size() >= 4; })) return fail("the acknowledging answer's reward");
  if (host->asked.back() != u"silver 1 0") return fail("the second reward asked");
  session.refreshNow();
  if (!server.waitForRequests(3, std::chrono::seconds(20))) return fail("no third refresh");
  if (consumeOf(server, 0) != "(none)") return fail("the first request's consume");
  if (consumeOf(server, 1) != R"([{"name":"gold","count":5}])") return fail("the second request's consume");
  if (consumeOf(server, 2) != "[]") return fail("the third request's consume");

  using Plain = HRESULT (*)(IPointsClass*);
  if (FAILED(tessera::host::slot<Plain>(points.p, 6)(points.p))) return fail("Release at slot 6");
  return 0;
}

TEST_F(HostModulesTest, PointsAskTheHostsIPointsAndReportWhatItAccepted) {
  const int code = testhost::inChild([] {
    devserver::DevServer server({.secret = "modules-secret"});
    server.enqueue("ss", {.body = devserver::Json::parse(
                              R"({"rewards":[{"name":"gold","count":5},{"name":"gems","count":2,"type":1},)"
                              R"({"count":1}],"Refresh":300})")});
    server.enqueue("ss", {.body = devserver::Json::parse(R"({"rewards":[{"name":"silver","count":1}],"Refresh":300})")});
    server.enqueue("ss", {.body = devserver::Json{{"Refresh", 300}}});
    server.start();
    return walkThePoints(server);
  });
  EXPECT_EQ(code, 0) << "see the lines above";
}

// The host creates its modules and drops every reference it holds, the Communicator's too,
// without calling any Release: the Communicator's table keeps the modules and the Communicator
// keeps its refresh cycle, so the answers still reach the host's listeners and Video still adds
// its test-mode "providers".
int walkModulesTheHostLetGo(const devserver::DevServer& server) {
  Session session(server);
  Ref<HostOffers> offersHost(new HostOffers(*session.lib));
  Ref<HostPoints> pointsHost(new HostPoints(*session.lib));
  {
    Ref<IOffersFactory> offersFactory(session.lib->factoryAs<IOffersFactory>(u"adsystem.impl.Offers"));
    Ref<IPointsFactory> pointsFactory(session.lib->factoryAs<IPointsFactory>(u"adsystem.impl.Points"));
    Ref<IVideoFactory> videoFactory(session.lib->factoryAs<IVideoFactory>(u"adsystem.impl.Video"));
    Ref<IParametersClass> params(session.lib->activate<IParametersClass>(u"adsystem.impl.Parameters"));
    Ref<IOffersClass> offers;
    Ref<IPointsClass> points;
    Ref<IVideoClass> video;
    if (FAILED(offersFactory->CreateInstance(session.communicator.p, offersHost.p, offers.put()))) return fail("Offers");
    if (FAILED(pointsFactory->CreateInstance(session.communicator.p, pointsHost.p, points.put()))) return fail("Points");
    if (FAILED(videoFactory->CreateInstance(session.communicator.p, nullptr, params.p, video.put()))) return fail("Video");
  }  // the host's references to the modules go here
  if (FAILED(session.communicator->Start())) return fail("Start");
  session.communicator.p->Release();
  session.communicator.p = nullptr;

  if (!session.drainUntil([&] { return !offersHost->told.empty() && !pointsHost->asked.empty(); }))
    return fail("the offer and the reward did not reach the host");
  if (offersHost->told.front() != "Update 7 3 30") return fail("the offer told");
  if (pointsHost->asked.front() != u"gold 5 0") return fail("the reward asked");
  if (!server.waitForRequests(2, std::chrono::seconds(20))) return fail("the cycle stopped with the host's reference");
  const auto second = devserver::Json::parse(server.requests()[1].body);
  if (second.value("providers", devserver::Json()) != devserver::Json::object()) return fail("Video's \"providers\"");
  return 0;
}

TEST_F(HostModulesTest, ModulesAndACommunicatorTheHostLetGoKeepWorking) {
  const int code = testhost::inChild([] {
    devserver::DevServer server({.secret = "modules-secret"});
    server.enqueue("ss", {.body = devserver::Json::parse(
                              R"({"OfferUID":7,"OfferID":3,"OfferTime":30,"rewards":[{"name":"gold","count":5}],)"
                              R"("TestMode":true,"Refresh":0})")});
    server.enqueue("ss", {.body = devserver::Json{{"Refresh", 300}}});
    server.start();
    return walkModulesTheHostLetGo(server);
  });
  EXPECT_EQ(code, 0) << "see the lines above";
}

}  // namespace
