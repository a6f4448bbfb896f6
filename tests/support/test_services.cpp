/*
 * Builds the doubles one by one, then puts the same shared pointers into the Services bundle. A
 * test that drives a double through its field therefore changes what the code under test sees
 * through the bundle. Clock and log come first because the scheduler takes both, and the HTTP fake
 * takes the scheduler in turn.
 */
#include "support/test_services.h"

namespace platform::test {

TestServices makeTestServices(std::map<std::string, std::string> deployment) {
  TestServices t;
  t.clock = std::make_shared<ManualClock>();
  t.log = std::make_shared<MemoryLog>();
  // Shares the bundle's clock, so scheduled work and code that reads the time agree.
  t.scheduler = std::make_shared<ManualTimeScheduler>(t.log, t.clock);
  t.settings = makeMemorySettings();
  t.http = std::make_shared<FakeHttpClient>(t.scheduler);
  t.network = std::make_shared<FakeNetworkStatus>();
  t.network->setOnline(NetworkConnectivityLevel::InternetAccess);
  t.device = std::make_shared<FixedDeviceInfo>();
  t.storage = std::make_shared<TestStorage>();
  t.appModel = std::make_shared<FakeAppModel>(t.log);
  t.ui = std::make_shared<RecordingUi>();
  t.facebook = std::make_shared<FakeFacebookSession>();
  t.webAuth = std::make_shared<FakeWebAuthenticationBroker>();
  t.twitter = std::make_shared<FakeTwitterClient>();
  t.systemInfo = std::make_shared<FakeSystemInfo>();
  t.services = std::make_shared<Services>();
  // The map was taken by value, so it can be moved on; a default call passes an empty one.
  t.services->deployment = Deployment::fromValues(std::move(deployment));
  t.services->settings = t.settings;
  t.services->clock = t.clock;
  t.services->scheduler = t.scheduler;
  t.services->log = t.log;
  t.services->http = t.http;
  t.services->network = t.network;
  t.services->device = t.device;
  t.services->storage = t.storage;
  t.services->appModel = t.appModel;
  t.services->ui = t.ui;
  t.services->social = std::make_shared<SocialServices>(SocialServices{t.facebook, t.webAuth, t.twitter});
  t.services->systemInfo = t.systemInfo;
  return t;
}

}  // namespace platform::test
