/*
 * Runs one ad communicator as a game loop would and prints each step. The constructor settles
 * which ad server is used and, when it starts its own, publishes the address in
 * TESSERA_AD_SERVER_HOST, so an AdsDemo has to exist before run is called. After setup, run pumps
 * ExecuteCallbacks until GameCommunicator has counted enough answers or the deadline passes.
 * Whether Impl::server holds a value is the mode switch for the logging, the number of refreshes
 * and the time limit.
 */
#include "ads_demo.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "dev_server.h"

namespace demo {

namespace {

using namespace adsystem::impl;
using tessera::host::Ref;

// Has to equal the key given to the embedded server in the constructor, or its signature check
// fails. run sets it for a caller's server too.
constexpr const char16_t* kSecret = u"demo-secret";  // the loopback server's key, not a real one
constexpr int kRefreshes = 3;

// The host game's ICommunicator: logs each callback as the game loop runs it.
class GameCommunicator final : public tessera::host::Implements<ICommunicator> {
 public:
  // This count is what ends the loop in run. A failed receive doesn't raise it, so repeated
  // failures end at the deadline instead.
  HRESULT OnCommunicatorResponseReceived() override {
    ++received;
    std::printf("[demo]   callback OnCommunicatorResponseReceived (%d)\n", received);
    return S_OK;
  }
  HRESULT OnCommunicatorResponseReceiveFailed() override {
    std::printf("[demo]   callback OnCommunicatorResponseReceiveFailed\n");
    return S_OK;
  }
  HRESULT OnCommunicatorDeviceIdLoaded() override {
    std::printf("[demo]   callback OnCommunicatorDeviceIdLoaded\n");
    return S_OK;
  }
  int received = 0;  // the game loop's thread only
};

// Only logs: a failed HRESULT doesn't stop the demo, so callers must check whatever they depend
// on.
void step(const char* what, HRESULT hr) {
  std::printf("[demo] %-48s -> 0x%08x%s\n", what, static_cast<unsigned>(hr), FAILED(hr) ? "  (failed)" : "");
}

}  // namespace

struct AdsDemo::Impl {
  std::optional<devserver::DevServer> server;  // none when the caller runs the ad server
  // An index into the server's full request list: with 2 shown and 5 received, the next call
  // prints entries 2, 3 and 4.
  size_t shown = 0;                            // requests already logged

  // Logs the requests the embedded server got since the last call.
  void showRequests() {
    if (!server) return;
    const auto requests = server->requests();
    for (; shown < requests.size(); ++shown) {
      const auto& r = requests[shown];
      std::string body = r.body;
      // A body that isn't valid JSON is printed as it was received.
      try {
        body = devserver::Json::parse(r.body).dump();
      } catch (const std::exception&) {
      }
      std::printf("[server] %s %s \"cm\": %s, signature %s\n[server]   %s\n", r.method.c_str(), r.target.c_str(),
                  r.command.c_str(), r.signatureValid ? "valid" : "INVALID", body.c_str());
    }
  }
};

AdsDemo::AdsDemo() : impl_(std::make_unique<Impl>()) {
  // A variable that is set but empty counts as not given.
  if (const char* given = std::getenv("TESSERA_AD_SERVER_HOST"); given && *given) {
    std::printf("[demo] ad server %s (TESSERA_AD_SERVER_HOST); its requests are in its own record\n", given);
    return;
  }
  auto& server = impl_->server.emplace(devserver::Options{.secret = "demo-secret"});
  // One answer for each refresh run waits for, so keep their number in step with kRefreshes. Only
  // the first sets TestMode, which run prints after the first answer and again at the end.
  server.enqueue("ss", {.body = devserver::Json{{"TestMode", true}, {"Refresh", 1}}});
  server.enqueue("ss", {.body = devserver::Json{{"Refresh", 1}}});
  server.enqueue("ss", {.body = devserver::Json{{"Refresh", 600}}});
  server.start();
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  setenv("TESSERA_AD_SERVER_HOST", host.c_str(), 1);
  std::printf("[demo] loopback ad server on %s\n", host.c_str());
}

// Defaulted here, where Impl is complete, because deleting it through the smart pointer needs the
// full type.
AdsDemo::~AdsDemo() = default;

int AdsDemo::run(const tessera::host::Library& lib, IAdSystemClass* system, IParametersClass* parameters) {
  HSTRING secret = lib.string(kSecret);
  step("Parameters.Set(COMMUNICATOR_SECRET_KEY, ...)", parameters->Set(EKey::COMMUNICATOR_SECRET_KEY, secret));
  lib.deleteString(secret);

  Ref<ICommunicatorFactory> factory(lib.factoryAs<ICommunicatorFactory>(u"adsystem.impl.Communicator"));
  Ref<GameCommunicator> game(new GameCommunicator());
  Ref<ICommunicatorClass> communicator;
  step("Communicator.CreateInstance", factory->CreateInstance(game.p, parameters, communicator.put()));
  if (!communicator.p) return 1;
  step("Communicator.Start", communicator->Start());

  bool languageChanged = false;
  const int refreshes = impl_->server ? kRefreshes : 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(impl_->server ? 15 : 30);
  while (game->received < refreshes) {
    int32_t ran = 0;
    const HRESULT hr = system->ExecuteCallbacks(&ran);
    // A failure is logged and the loop carries on, so a lasting one ends at the deadline.
    if (FAILED(hr)) step("AdSystem.ExecuteCallbacks", hr);
    impl_->showRequests();
    // The count can stay at 1 for many passes, so the flag keeps this to one run. With a caller's
    // server one answer is enough, and this still runs because the loop condition is tested only
    // after the pass.
    if (game->received == 1 && !languageChanged) {
      bool testMode = false;
      communicator->IsTestMode(&testMode);
      std::printf("[demo]   test mode after the first answer: %s\n", testMode ? "on" : "off");
      HSTRING lang = lib.string(u"de");
      step("Communicator.SetLanguage(\"de\")", communicator->SetLanguage(lang));
      lib.deleteString(lang);
      languageChanged = true;
    }
    // One deadline covers all the refreshes together, not each of them.
    if (std::chrono::steady_clock::now() > deadline) {
      std::printf("[demo] the refreshes did not all come back in time\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  HSTRING did = nullptr;
  communicator->GetDeviceID(&did);
  // The text is copied out before the handle is deleted.
  const std::u16string id = lib.text(did);
  lib.deleteString(did);
  int64_t stamp = 0, serverTime = 0;
  bool testMode = true;
  communicator->GetTimeStamp(&stamp);
  communicator->GetServerTime(&serverTime);
  communicator->IsTestMode(&testMode);
  std::printf("[demo] device id %s, last stamp %lld, server time %lld, test mode %s\n",
              std::string(id.begin(), id.end()).c_str(), static_cast<long long>(stamp),
              static_cast<long long>(serverTime), testMode ? "on" : "off");

  HSTRING message = lib.string(u"demo: something went wrong");
  step("Communicator.ReportError(..., block)", communicator->ReportError(message, true));
  lib.deleteString(message);
  step("Communicator.ReportError(null, block)", communicator->ReportError(nullptr, true));
  // Prints the requests that arrived after the loop's last pass.
  impl_->showRequests();
  step("Communicator.Release (slot 10)", communicator->ReleaseCommunicator());
  // Reaching this point means the refreshes came back; failures logged by the later steps don't
  // change the result.
  return 0;
}

}  // namespace demo
