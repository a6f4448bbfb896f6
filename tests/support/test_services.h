// A Services bundle of doubles for tests: manual clock and time, memory settings and log, and a
// deployment from explicit values. The fields keep the concrete double types so tests can drive
// them (advance time, read log lines); `services` is the bundle handed to the code under test.
// New services get a field here and a line in makeTestServices.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/testing/http_fake.h"
#include "platform/services.h"
#include "platform/testing/app_model_fake.h"
#include "platform/testing/dialog_fake.h"
#include "platform/testing/keyring_fake.h"
#include "platform/testing/fixed_device_info.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/manual_time_scheduler.h"
#include "platform/testing/memory_log.h"
#include "platform/testing/memory_settings.h"
#include "platform/testing/network_fake.h"
#include "platform/testing/social_fake.h"
#include "platform/testing/system_info_fake.h"
#include "platform/testing/ui_recording.h"
#include "support/test_storage.h"

namespace platform::test {

struct TestServices {
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<ManualTimeScheduler> scheduler;  // advance() moves `clock` too
  std::shared_ptr<MemoryLog> log;
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<FakeHttpClient> http;
  std::shared_ptr<FakeNetworkStatus> network;  // online (InternetAccess) at the start
  std::shared_ptr<FixedDeviceInfo> device;
  std::shared_ptr<TestStorage> storage;  // a fresh temporary local folder
  std::shared_ptr<FakeAppModel> appModel;  // extensions allowed, a main view with its own UI thread
  std::shared_ptr<RecordingUi> ui;
  // Social services: a Facebook session, a broker and a Twitter client, all scripted.
  std::shared_ptr<FakeFacebookSession> facebook;
  std::shared_ptr<FakeWebAuthenticationBroker> webAuth;
  std::shared_ptr<FakeTwitterClient> twitter;
  std::shared_ptr<FakeSystemInfo> systemInfo;
  std::shared_ptr<Services> services;
};

TestServices makeTestServices(std::map<std::string, std::string> deployment = {});

}  // namespace platform::test
