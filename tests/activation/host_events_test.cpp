// Events, Advertisers and Video as a host game sees them: activated by name from the dlopen'ed
// library, called by slot, the counters uploaded to the dev server on 127.0.0.1.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "dev_server.h"
#include "tessera/host.h"
#include "host_fixture.h"
#include "tessera/adsystem.h"

namespace {

using namespace adsystem::impl;
using testhost::inChild;
using tessera::host::Library;
using tessera::host::Ref;
using tessera::host::slot;

// The top bit marks it as a failure, so FAILED holds for it. A HostMap returns it when built with
// `failing` set.
constexpr HRESULT kMapFailure = static_cast<HRESULT>(0x80990077u);

using HostModulesTest = testhost::HostFolderTest;

// Names the step that went wrong on stderr and yields 1, so a child body can leave with `return
// fail(...)`; the parent test compares the child's result with 0 and learns the rest from this
// output.
int fail(const char* what) {
  std::fprintf(stderr, "host: %s\n", what);
  return 1;
}

// A host's map of event parameters; fails GetAt when asked to.
class HostMap final : public tessera::host::Implements<IStringMapView> {
 public:
  // Keeps a reference to `lib`, not a copy, so the Library must outlive the map; the pairs are
  // moved in and belong to the map.
  HostMap(const Library& lib, std::vector<std::pair<std::u16string, std::u16string>> pairs, bool failing = false)
      : lib_(lib), pairs_(std::move(pairs)), failing_(failing) {}
  HRESULT get_Size(uint32_t* size) override {
    *size = static_cast<uint32_t>(pairs_.size());
    return S_OK;
  }
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    // Counted before the base class answers, so a refused request counts as well. A test that
    // finds zero here knows the map was never asked for an interface.
    ++queries;
    return Implements::QueryInterface(iid, object);
  }
  HRESULT GetAt(uint32_t index, HSTRING* key, HSTRING* value) override {
    // Counted ahead of both early returns, so failed and out-of-range reads show up too.
    ++reads;
    // Comes before the bounds check and leaves `key` and `value` unwritten, so a failing map fails
    // for whatever index it is given.
    if (failing_) return kMapFailure;
    // The index is unsigned, so one comparison covers the range: with two pairs, 0 and 1 are read
    // and 2 gives E_BOUNDS.
    if (index >= pairs_.size()) return E_BOUNDS;
    *key = lib_.string(pairs_[index].first);
    *value = lib_.string(pairs_[index].second);
    return S_OK;
  }
  // Atomic because the library has threads of its own, and a call from one of them has to be
  // counted as well.
  std::atomic<int> reads{0};
  std::atomic<int> queries{0};

 private:
  const Library& lib_;
  std::vector<std::pair<std::u16string, std::u16string>> pairs_;
  bool failing_;
};

// Another map interface of the host's, with other slots at 6 and 7: read as IStringMapView it would
// be misused.
struct IOtherMap : IInspectable {
  // IUnknown takes slots 0 to 2 and IInspectable slots 3 to 5, so the first method declared below
  // lands at 6. The declaration order is the table layout; moving a method changes what a call by
  // slot reaches.
  TESSERA_IID("host.IOtherMap");
  virtual HRESULT Clear() = 0;                       // slot 6
  virtual HRESULT Insert(HSTRING, HSTRING, bool*) = 0;  // slot 7
};
// Both methods only count. A library that took this object for an IStringMapView and called slot 6
// or 7 would land in one of them and leave `misused` above zero.
class OtherMap final : public tessera::host::Implements<IOtherMap> {
 public:
  HRESULT Clear() override { return ++misused, S_OK; }
  HRESULT Insert(HSTRING, HSTRING, bool*) override { return ++misused, S_OK; }
  std::atomic<int> misused{0};
};

// All four callbacks feed one counter, so a test can show that the host was not called at all by
// checking a single number.
class HostVideo final : public tessera::host::Implements<IVideo> {
 public:
  HRESULT OnVideoLoad(EProviders) override { return ++calls, S_OK; }
  HRESULT OnVideoOpen(EProviders) override { return ++calls, S_OK; }
  HRESULT OnVideoClose(EProviders) override { return ++calls, S_OK; }
  HRESULT OnVideoReward(EProviders, HSTRING, int32_t) override { return ++calls, S_OK; }
  std::atomic<int> calls{0};
};

// The ad system's objects a host sets up before its modules.
struct Session {
  // Sets up in order: the ad system, then the parameters with their values, then the communicator,
  // which is created from those filled parameters.
  explicit Session(const Library& lib) {
    Ref<IAdSystemStatic> statics(lib.factoryAs<IAdSystemStatic>(u"adsystem.impl.AdSystem"));
    statics->CreateAdSystemInstance(0, system.put());
    // Stored straight into the empty Ref, which takes over the reference that activate returns; an
    // AddRef here would leave one too many.
    params.p = lib.activate<IParametersClass>(u"adsystem.impl.Parameters");
    // Has to be the same text as the dev server's secret in uploadAndCheck, or the signature check
    // on the first refresh there fails.
    HSTRING key = lib.string(u"modules-secret");
    params->Set(EKey::COMMUNICATOR_SECRET_KEY, key);
    lib.deleteString(key);
    // One provider is set up for events and another for video, which gives both modules under test
    // a provider.
    params->Set(EKey::KARVELIND_FLAGS, static_cast<int32_t>(EModule::EVENTS));
    params->Set(EKey::VUNGLE_FLAGS, static_cast<int32_t>(EModule::VIDEO));
    Ref<ICommunicatorFactory> factory(lib.factoryAs<ICommunicatorFactory>(u"adsystem.impl.Communicator"));
    factory->CreateInstance(nullptr, params.p, communicator.put());
  }
  // Members are released in reverse order, the communicator first and the system last. The tests
  // declare the Library before the Session, so it outlives all three.
  Ref<IAdSystemClass> system;
  Ref<IParametersClass> params;
  Ref<ICommunicatorClass> communicator;
};

using SendCount = HRESULT (*)(IEventsClass*, int32_t, int32_t);
using SendText = HRESULT (*)(IEventsClass*, HSTRING);
using SendTextWithMap = HRESULT (*)(IEventsClass*, HSTRING, IStringMapView*);
using WithText = HRESULT (*)(IEventsClass*, HSTRING);
using Plain = HRESULT (*)(IEventsClass*);

TEST_F(HostModulesTest, AdvertisersActivatesWithoutArgumentsAndHasNoOperations) {
  Library lib;
  Ref<IAdvertisersClass> advertisers(lib.activate<IAdvertisersClass>(u"adsystem.impl.Advertisers"));
  HSTRING name = nullptr;
  ASSERT_EQ(advertisers->GetRuntimeClassName(&name), S_OK);
  EXPECT_EQ(lib.text(name), u"adsystem.impl.Advertisers");
  lib.deleteString(name);
  uint32_t count = 0;
  GUID* iids = nullptr;
  ASSERT_EQ(advertisers->GetIids(&count, &iids), S_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_TRUE(iids[0] == IAdvertisersClass::IID);
  // The array belongs to the caller once GetIids returns, and it is given back with plain free.
  free(iids);
  EXPECT_TRUE(IAdvertisersClass::IID == tessera::iidOf("adsystem.impl.IAdvertisersClass"));
}

TEST_F(HostModulesTest, EventsAndVideoAreMadeOnlyThroughTheirFactoriesWithTheirArguments) {
  Library lib;
  Session session(lib);
  ASSERT_NE(session.communicator.p, nullptr);
  for (const char16_t* name : {u"adsystem.impl.Events", u"adsystem.impl.Video"}) {
    Ref<IActivationFactory> factory;
    ASSERT_EQ(lib.factory(name, factory.put()), S_OK);
    // A non-null marker: the null check after the failed call then proves that ActivateInstance
    // cleared the pointer itself.
    IInspectable* instance = reinterpret_cast<IInspectable*>(0x1);
    EXPECT_TRUE(FAILED(factory->ActivateInstance(&instance)));
    EXPECT_EQ(instance, nullptr);
  }
  Ref<IEventsFactory> events(lib.factoryAs<IEventsFactory>(u"adsystem.impl.Events"));
  // The marker serves the opposite check here: CreateInstance with a missing argument has to leave
  // the caller's pointer as it was.
  IEventsClass* none = reinterpret_cast<IEventsClass*>(0x1);
  EXPECT_EQ(events->CreateInstance(nullptr, session.params.p, &none), E_INVALIDARG);
  EXPECT_EQ(events->CreateInstance(session.communicator.p, nullptr, &none), E_INVALIDARG);
  EXPECT_EQ(none, reinterpret_cast<IEventsClass*>(0x1));
  // Both inputs are valid in this call, so the missing out pointer alone decides the result, and
  // it has its own code, E_POINTER.
  EXPECT_EQ(events->CreateInstance(session.communicator.p, session.params.p, nullptr), E_POINTER);

  Ref<IVideoFactory> video(lib.factoryAs<IVideoFactory>(u"adsystem.impl.Video"));
  IVideoClass* noVideo = nullptr;
  EXPECT_EQ(video->CreateInstance(nullptr, nullptr, session.params.p, &noVideo), E_INVALIDARG);
  EXPECT_EQ(video->CreateInstance(session.communicator.p, nullptr, nullptr, &noVideo), E_INVALIDARG);
  EXPECT_EQ(noVideo, nullptr);
  session.system->ApplicationClosing();
}

TEST_F(HostModulesTest, VideoHasNothingToShowAndNeverCallsTheHost) {
  Library lib;
  Session session(lib);
  Ref<IVideoFactory> factory(lib.factoryAs<IVideoFactory>(u"adsystem.impl.Video"));
  Ref<HostVideo> host(new HostVideo());
  Ref<IVideoClass> video;
  ASSERT_EQ(factory->CreateInstance(session.communicator.p, host.p, session.params.p, video.put()), S_OK);
  using IsAvailable = HRESULT (*)(IVideoClass*, bool*);
  using Show = HRESULT (*)(IVideoClass*);
  // Starts as true, so reading false afterwards shows that the call wrote the answer.
  bool available = true;
  EXPECT_EQ(slot<IsAvailable>(video.p, 6)(video.p, &available), S_OK);
  EXPECT_FALSE(available);
  EXPECT_EQ(slot<IsAvailable>(video.p, 6)(video.p, nullptr), E_POINTER);
  EXPECT_EQ(slot<Show>(video.p, 7)(video.p), S_OK);
  // Covers creation, the availability query and Show, since all of them have run by now with the
  // host's object attached.
  EXPECT_EQ(host->calls, 0);
  session.system->ApplicationClosing();
}

// Counts events through the slots and ends without a shutdown; 0 when every call went as expected.
int countEventsAndExit() {
  Library lib;
  Session session(lib);
  Ref<IEventsFactory> factory(lib.factoryAs<IEventsFactory>(u"adsystem.impl.Events"));
  Ref<IEventsClass> events;
  if (FAILED(factory->CreateInstance(session.communicator.p, session.params.p, events.put()))) return fail("Events");
  // Two counts of 1 for event 5 add up to the {"5": 2} that uploadAndCheck expects in the next
  // process.
  for (int i = 0; i < 2; ++i)
    if (slot<SendCount>(events.p, 7)(events.p, 5, 1) != S_OK) return fail("SendEvent(5, 1)");
  HSTRING locale = lib.string(u"de-DE");
  // The result is kept and checked after the string is deleted, so the failing path frees the
  // string too.
  const HRESULT set = slot<WithText>(events.p, 10)(events.p, locale);
  lib.deleteString(locale);
  if (set != S_OK) return fail("SetStoreLocale");

  HSTRING name = lib.string(u"level-up");
  Ref<HostMap> map(new HostMap(lib, {{u"level", u"3"}, {u"mode", u""}}));
  Ref<HostMap> failing(new HostMap(lib, {{u"a", u"b"}}, true));
  Ref<OtherMap> other(new OtherMap());
  // No provider takes text events, so no map is asked for its interface or read.
  const bool textEvents =
      slot<SendText>(events.p, 8)(events.p, name) == S_OK &&
      slot<SendTextWithMap>(events.p, 9)(events.p, name, map.p) == S_OK && map->reads == 0 && map->queries == 0 &&
      slot<SendTextWithMap>(events.p, 9)(events.p, name, nullptr) == S_OK &&
      slot<SendTextWithMap>(events.p, 9)(events.p, name, failing.p) == S_OK && failing->reads == 0 &&
      slot<SendTextWithMap>(events.p, 9)(events.p, name, reinterpret_cast<IStringMapView*>(other.p)) == S_OK &&
      other->misused == 0;
  lib.deleteString(name);
  if (!textEvents) return fail("text events");
  // Leaves without running destructors or exit handlers: no ApplicationClosing, no releases.
  // Whatever the next child finds must have been stored before this point.
  _exit(0);
}

// Starts the session against the dev server; the first refresh must carry `expected` as "events"
// and the second none. 0 when it did.
int uploadAndCheck(const devserver::Json& expected) {
  devserver::DevServer server({.secret = "modules-secret"});
  // Answers are handed out in the order queued, one for each expected refresh; the zero lets the
  // second refresh follow within the wait below.
  server.enqueue("ss", {.body = devserver::Json{{"Refresh", 0}}});
  server.enqueue("ss", {.body = devserver::Json{{"Refresh", 300}}});
  server.start();
  // The port is known only once the server has started, and the address has to be in place before
  // the session starts.
  setenv("TESSERA_AD_SERVER_HOST", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
  Library lib;
  Session session(lib);
  Ref<IEventsFactory> factory(lib.factoryAs<IEventsFactory>(u"adsystem.impl.Events"));
  Ref<IEventsClass> events;
  if (FAILED(factory->CreateInstance(session.communicator.p, session.params.p, events.put()))) return fail("Events");
  if (FAILED(session.communicator->Start())) return fail("Start");
  if (!server.waitForRequests(2, std::chrono::seconds(20))) return fail("two refreshes did not arrive");
  const auto requests = server.requests();
  const auto first = devserver::Json::parse(requests[0].body);
  const auto second = devserver::Json::parse(requests[1].body);
  // A refresh without "events" falls back to an empty Json, which differs from `expected`, so
  // missing and wrong counts end the same way.
  if (!requests[0].signatureValid || first.value("events", devserver::Json()) != expected)
    return fail("the first refresh's events");
  if (first.value("sc", "") != "de-DE") return fail("the first refresh's store locale");
  // The first answer acknowledged the counts and the locale, so neither may appear a second time.
  if (second.contains("events") || second.contains("sc")) return fail("acknowledged events sent again");
  // This is the class's own Release at slot 6, not IUnknown's at slot 2, so the object stays alive
  // and the call after it is still valid.
  if (slot<Plain>(events.p, 6)(events.p) != S_OK) return fail("Release at slot 6");
  if (slot<SendCount>(events.p, 7)(events.p, 5, 1) != S_OK) return fail("SendEvent after Release");
  session.system->ApplicationClosing();
  return 0;
}

// The two children share nothing but the local folder that SetUp made: the first counts and exits
// abruptly, the second loads the library afresh and has to find the counts there.
TEST_F(HostModulesTest, CountedEventsSurviveARestartAndReachTheServerOnce) {
  ASSERT_EQ(inChild(countEventsAndExit), 0) << "see the lines above";
  EXPECT_EQ(inChild([] { return uploadAndCheck(devserver::Json{{"5", 2}}); }), 0) << "see the lines above";
}

}  // namespace
