/*
 * Drives WindowsStoreSystemInfo through a whole start: RunStringInitializer either loads the OS
 * and device strings from local settings or posts a computation that queries the platform, shows
 * the strings and stores them with the package version. The fixture swaps in a scheduler that the
 * test runs by hand and settings whose writes can be made to fail, so each stage can be inspected
 * in between. Several WindowsStoreSystemInfo objects built on the same services stand for
 * successive processes, with the settings as the state they share. Later tests call the query
 * helpers directly, and the last one uses the services' own scheduler with a concurrent reader.
 */
#include "MirelonJovex/windows_store_system_info.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform/errors.h"
#include "support/test_services.h"

namespace MirelonJovex {
namespace {

using platform::DeviceProperties;
using platform::Error;
using platform::ErrorKind;
using platform::SettingValue;
using namespace platform::device_keys;
using Architecture = ProcessorArchitecture;

// The setting names are spelled out here, so a renamed key in the class shows up as a failing
// test: strings stored under the old name would no longer be found.
constexpr const char* kOS = "WindowsStoreSystemInfo.OS";
constexpr const char* kDevice = "WindowsStoreSystemInfo.Device";
constexpr const char* kVersion = "WindowsStoreSystemInfo.PackageVersion";

// Holds posted work until the test runs it, on the test's thread: "before the computation has
// finished" is then a plain state, not a race.
class QueuedScheduler : public platform::Scheduler {
 public:
  void post(Work work) override { queue_.push_back(std::move(work)); }
  // The delay is dropped: delayed work joins the same queue and runs in posting order, without any
  // real time passing.
  void postAfter(std::chrono::milliseconds, Work work) override { post(std::move(work)); }
  size_t queued() const { return queue_.size(); }
  // Each item is moved out and popped before it is called, so work that posts more work can change
  // the queue meanwhile. The added work runs in the same call, because the loop ends only on an
  // empty queue.
  void runAll() {
    while (!queue_.empty()) {
      Work work = std::move(queue_.front());
      queue_.pop_front();
      work();
    }
  }

 private:
  std::deque<Work> queue_;
};

// A null argument leaves the property out altogether, which is a different case from a property
// that is present and holds std::monostate.
DeviceProperties driver(const char* provider, const char* version) {
  DeviceProperties d;
  if (provider) d[kDriverProvider] = provider;
  if (version) d[kDriverVersion] = version;
  return d;
}
std::vector<DeviceProperties> microsoftDrivers(std::initializer_list<const char*> versions) {
  std::vector<DeviceProperties> devices;
  for (const char* version : versions) devices.push_back(driver("Microsoft", version));
  return devices;
}

const DeviceProperties kTypicalContainer = {
    {kManufacturer, "Acme"}, {kModelName, "Roadrunner 9000"}, {kDisplayPrimaryCategory, "Notebook"}};
// The three container values in the order manufacturer, model, category, with one blank between
// neighbours.
constexpr const char* kTypicalDevice = "Acme Roadrunner 9000 Notebook";
constexpr const char* kTypicalOS = "Windows NT 10.0; x64";

class WindowsStoreSystemInfoTest : public ::testing::Test {
 protected:
  // The replacements go into t_.services before a test builds its first WindowsStoreSystemInfo
  // from it. The two drivers both count for "10.0" and the architecture is named x64, which
  // together give kTypicalOS.
  WindowsStoreSystemInfoTest() {
    t_.services->scheduler = scheduler_;
    t_.services->settings = settings_;
    t_.systemInfo->setContainer(kTypicalContainer);
    t_.systemInfo->setDevices(microsoftDrivers({"10.0.19041.1", "10.0.19041.2"}));
    t_.systemInfo->setArchitecture(platform::processor_codes::kAmd64);
  }

  // The statics of a new process on the same local settings and platform.
  WindowsStoreSystemInfo newProcess() const { return WindowsStoreSystemInfo(t_.services); }

  // Reads t_.settings, the store beneath the FaultySettings wrapper, so a check sees what really
  // arrived there even while writes are set to fail.
  std::optional<SettingValue> stored(const char* key) const { return t_.settings->get(key); }
  // Writes beneath the wrapper too, so preparing a case is not hit by an armed write failure. A
  // null argument writes nothing and leaves an earlier value of that key in place.
  void store(const char* os, const char* device, const char* version) {
    if (os) t_.settings->set(kOS, std::string(os));
    if (device) t_.settings->set(kDevice, std::string(device));
    if (version) t_.settings->set(kVersion, std::string(version));
  }
  // Container and device queries added up: an unchanged sum means the platform was not asked at
  // all.
  int platformQueries() const { return t_.systemInfo->containerQueries() + t_.systemInfo->deviceQueries(); }

  platform::test::TestServices t_ = platform::test::makeTestServices({{"package_version", "1.2.30.0"}});
  std::shared_ptr<QueuedScheduler> scheduler_ = std::make_shared<QueuedScheduler>();
  // Has to stay declared after t_, because members are initialised in declaration order and this
  // one wraps t_.settings.
  std::shared_ptr<platform::FaultySettings> settings_ = std::make_shared<platform::FaultySettings>(t_.settings);
};

TEST_F(WindowsStoreSystemInfoTest, FirstStartComputesInTheBackgroundThenServesAndStoresTheStrings) {
  WindowsStoreSystemInfo info = newProcess();
  info.RunStringInitializer();
  ASSERT_EQ(scheduler_->queued(), 1u) << "the caller never waits for the computation";
  EXPECT_EQ(platformQueries(), 0);
  EXPECT_EQ(info.GetDeviceInfoString(), "");
  EXPECT_EQ(info.GetOSInfoString(), "");

  // Running the queue is what completes the future. The zero-second wait below only asks for its
  // state, so an unfinished computation fails the test instead of hanging it.
  scheduler_->runAll();
  ASSERT_TRUE(info.stringInitializer().valid());
  EXPECT_EQ(info.stringInitializer().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(info.GetDeviceInfoString(), kTypicalDevice);
  EXPECT_EQ(info.GetOSInfoString(), kTypicalOS);
  EXPECT_EQ(stored(kOS), SettingValue(kTypicalOS));
  EXPECT_EQ(stored(kDevice), SettingValue(kTypicalDevice));
  EXPECT_EQ(stored(kVersion), SettingValue("1.2.30.0"));
}

TEST_F(WindowsStoreSystemInfoTest, ALaterStartWithTheSameVersionLoadsFromSettingsWithoutQueries) {
  // The temporary object is gone at the end of this statement while its work still waits in the
  // queue, so the work must keep alive whatever it uses.
  newProcess().RunStringInitializer();
  scheduler_->runAll();
  const int queries = platformQueries();

  WindowsStoreSystemInfo second = newProcess();
  EXPECT_EQ(second.GetOSInfoString(), "") << "a new process starts with nothing loaded";
  second.RunStringInitializer();
  EXPECT_EQ(scheduler_->queued(), 0u);
  EXPECT_EQ(second.GetDeviceInfoString(), kTypicalDevice);
  EXPECT_EQ(second.GetOSInfoString(), kTypicalOS);
  EXPECT_EQ(platformQueries(), queries);
}

// An empty stored string counts as present. Only a missing one leads to a new computation, as the
// cases of the next test show.
TEST_F(WindowsStoreSystemInfoTest, StoredEmptyStringsWithTheCurrentVersionAreServedAsTheyAre) {
  store("", "", "1.2.30.0");
  WindowsStoreSystemInfo info = newProcess();
  info.RunStringInitializer();
  EXPECT_EQ(scheduler_->queued(), 0u);
  EXPECT_EQ(info.GetOSInfoString(), "");
  EXPECT_EQ(info.GetDeviceInfoString(), "");
  EXPECT_EQ(platformQueries(), 0);
}

TEST_F(WindowsStoreSystemInfoTest, StaleOrIncompleteStoredStringsAreComputedAgain) {
  struct Case {
    const char* what;
    const char* os;
    const char* device;
    const char* version;
  };
  const Case cases[] = {
      {"another package version (an update)", "old os", "old device", "1.2.29.0"},
      {"a version differing in spacing", "old os", "old device", "1.2.30.0 "},
      {"a version with a leading zero", "old os", "old device", "1.02.30.0"},
      {"no version", "old os", "old device", nullptr},
      {"no OS string", nullptr, "old device", "1.2.30.0"},
      {"no device string", "old os", nullptr, "1.2.30.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* key : {kOS, kDevice, kVersion}) t_.settings->remove(key);
    store(c.os, c.device, c.version);
    WindowsStoreSystemInfo info = newProcess();
    info.RunStringInitializer();
    ASSERT_EQ(scheduler_->queued(), 1u);
    // Neither string is shown before the computation, not even the one that was found in the
    // settings.
    EXPECT_EQ(info.GetOSInfoString(), "");
    EXPECT_EQ(info.GetDeviceInfoString(), "");
    scheduler_->runAll();
    EXPECT_EQ(info.GetOSInfoString(), kTypicalOS);
    EXPECT_EQ(stored(kDevice), SettingValue(kTypicalDevice));
    EXPECT_EQ(stored(kVersion), SettingValue("1.2.30.0"));
  }
}

TEST_F(WindowsStoreSystemInfoTest, AStoredValueThatIsNotTextIsReplacedRatherThanFailingEveryStart) {
  for (const char* key : {kOS, kDevice, kVersion}) {
    SCOPED_TRACE(key);
    store("old os", "old device", "1.2.30.0");
    // Breaks one entry per round and leaves the other two as valid text with the current version,
    // so the wrong type is the only reason to compute again.
    t_.settings->set(key, int32_t{7});
    WindowsStoreSystemInfo info = newProcess();
    EXPECT_NO_THROW(info.RunStringInitializer());
    EXPECT_EQ(info.GetDeviceInfoString(), "") << "nothing of the broken entry is taken";
    ASSERT_EQ(scheduler_->queued(), 1u);
    scheduler_->runAll();
    EXPECT_EQ(stored(kOS), SettingValue(kTypicalOS));
    EXPECT_EQ(stored(kDevice), SettingValue(kTypicalDevice));
    EXPECT_EQ(stored(kVersion), SettingValue("1.2.30.0"));
  }
}

TEST_F(WindowsStoreSystemInfoTest, LoadedStringsStayVisibleUntilANewComputationReplacesThem) {
  store("old os", "old device", "1.2.30.0");
  WindowsStoreSystemInfo info = newProcess();
  info.RunStringInitializer();
  EXPECT_EQ(info.GetOSInfoString(), "old os");
  // Makes the stored set incomplete after it was loaded, so both of the following calls post a
  // computation, while the strings in memory stay as they were.
  t_.settings->remove(kDevice);
  info.RunStringInitializer();
  info.RunStringInitializer();
  EXPECT_EQ(scheduler_->queued(), 2u) << "each call decides afresh";
  EXPECT_EQ(info.GetOSInfoString(), "old os");
  EXPECT_EQ(info.GetDeviceInfoString(), "old device");
  scheduler_->runAll();
  EXPECT_EQ(info.GetOSInfoString(), kTypicalOS);
  EXPECT_EQ(info.GetDeviceInfoString(), kTypicalDevice);
  // Two computations of three container queries each; the first call loaded from settings and made
  // none.
  EXPECT_EQ(t_.systemInfo->containerQueries(), 6);
}

TEST_F(WindowsStoreSystemInfoTest, TheDeviceStringKeepsItsBlanksForNullValues) {
  // A null or empty value becomes empty text, but both separators remain: "Acme" + " " + "" + " "
  // + "" gives "Acme" with two trailing blanks, and three nulls give just two blanks.
  const std::pair<DeviceProperties, const char*> cases[] = {
      {{{kManufacturer, "Acme"}, {kModelName, std::monostate{}}, {kDisplayPrimaryCategory, std::monostate{}}},
       "Acme  "},
      {{{kManufacturer, std::monostate{}}, {kModelName, std::monostate{}}, {kDisplayPrimaryCategory, std::monostate{}}},
       "  "},
      {{{kManufacturer, std::monostate{}}, {kModelName, "M"}, {kDisplayPrimaryCategory, ""}}, " M "},
  };
  for (const auto& [container, expected] : cases) {
    t_.systemInfo->setContainer(container);
    WindowsStoreSystemInfo info = newProcess();
    info.RunStringInitializer();
    scheduler_->runAll();
    EXPECT_EQ(info.GetDeviceInfoString(), expected);
    EXPECT_EQ(stored(kDevice), SettingValue(expected));
    // Without its version the stored set is incomplete, so the next round computes from its own
    // container instead of loading this round's string.
    t_.settings->remove(kVersion);
  }
}

// Each of the three container queries failing in turn: the computation stops, nothing is stored
// or shown, and the next RunStringInitializer succeeds.
TEST_F(WindowsStoreSystemInfoTest, AFailedDeviceQueryIsDroppedAndTriedAgainAtTheNextStart) {
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    // The second half of the previous round stored a full set, which would be loaded here without
    // a single query.
    for (const char* key : {kOS, kDevice, kVersion}) t_.settings->remove(key);
    WindowsStoreSystemInfo info = newProcess();
    t_.systemInfo->failContainerQuery(n);
    info.RunStringInitializer();
    scheduler_->runAll();
    // The future becomes ready after a failed computation too, so whoever waits on it is not left
    // hanging.
    EXPECT_EQ(info.stringInitializer().wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(info.GetDeviceInfoString(), "");
    EXPECT_EQ(info.GetOSInfoString(), "");
    // Tests whether the entries exist, not what they hold: a stored empty string would fail here
    // as well.
    EXPECT_FALSE(stored(kOS) || stored(kDevice) || stored(kVersion));

    // The same object recovers without the fault being cleared first: failContainerQuery(n) hits
    // one query, not the ones that follow.
    info.RunStringInitializer();
    scheduler_->runAll();
    EXPECT_EQ(info.GetDeviceInfoString(), kTypicalDevice);
    EXPECT_EQ(stored(kVersion), SettingValue("1.2.30.0"));
  }
}

TEST_F(WindowsStoreSystemInfoTest, AContainerWithoutOneOfTheThreePropertiesStoresNothing) {
  for (const char* missing : {kManufacturer, kModelName, kDisplayPrimaryCategory}) {
    SCOPED_TRACE(missing);
    DeviceProperties container = kTypicalContainer;
    // A property that is absent makes the query fail, unlike a null one, which only leaves its
    // place in the string empty.
    container.erase(missing);
    t_.systemInfo->setContainer(container);
    WindowsStoreSystemInfo info = newProcess();
    info.RunStringInitializer();
    scheduler_->runAll();
    EXPECT_EQ(info.GetDeviceInfoString(), "");
    EXPECT_FALSE(stored(kVersion));
  }
}

// The settings writes swept: the disk fills at write 1, 2, 3, ... of the rewrite until one run
// gets through. Whatever stopped, the strings are shown in this process, the stored version never
// vouches for strings that are not the new ones, and the next start computes again.
TEST_F(WindowsStoreSystemInfoTest, AWriteThatFailsAtAnyPointMakesTheNextStartComputeAgain) {
  bool passed = false, sawFailure = false;
  // The bound of 20 only keeps the loop finite. It normally ends at the first n beyond the number
  // of writes in a rewrite, where no write fails.
  for (uint64_t n = 1; n <= 20 && !passed; ++n) {
    SCOPED_TRACE(n);
    // The old version makes each round compute, and the old strings make a leftover entry
    // recognisable.
    store("old os", "old device", "1.2.29.0");
    WindowsStoreSystemInfo info = newProcess();
    settings_->failWritesFrom(n);
    info.RunStringInitializer();
    scheduler_->runAll();
    // Read before failWritesFrom(0) switches the fault off for the checks and for the next start.
    const bool failed = settings_->failures() > 0;
    settings_->failWritesFrom(0);
    EXPECT_EQ(info.GetOSInfoString(), kTypicalOS);
    EXPECT_EQ(info.GetDeviceInfoString(), kTypicalDevice);
    // The central rule: the current version may be in the settings only together with both new
    // strings. Storing the version before the strings would break it at the write in between.
    if (stored(kVersion) == SettingValue("1.2.30.0")) {
      EXPECT_EQ(stored(kOS), SettingValue(kTypicalOS));
      EXPECT_EQ(stored(kDevice), SettingValue(kTypicalDevice));
    }
    if (!failed) {
      passed = true;
      EXPECT_EQ(stored(kVersion), SettingValue("1.2.30.0"));
      continue;
    }
    sawFailure = true;
    // With any write failed the current version must be absent, since it would make the next start
    // load the set as it is.
    EXPECT_NE(stored(kVersion), SettingValue("1.2.30.0"));

    WindowsStoreSystemInfo next = newProcess();
    next.RunStringInitializer();
    EXPECT_EQ(scheduler_->queued(), 1u) << "computed again";
    scheduler_->runAll();
    EXPECT_EQ(stored(kOS), SettingValue(kTypicalOS));
    EXPECT_EQ(stored(kVersion), SettingValue("1.2.30.0"));
  }
  // Guards the sweep itself: if no write ever failed, the checks above would pass without having
  // tested anything.
  EXPECT_TRUE(sawFailure) << "the countdown reaches the rewrite";
  EXPECT_TRUE(passed) << "some run writes everything";
}

TEST_F(WindowsStoreSystemInfoTest, AFailedWindowsVersionIsStoredAsAnEmptyOSString) {
  // A failed driver enumeration costs only the OS string. The computation goes on and stores its
  // result, whereas a failed container query stores nothing.
  t_.systemInfo->failDeviceQueries(true);
  newProcess().RunStringInitializer();
  scheduler_->runAll();
  EXPECT_EQ(stored(kOS), SettingValue(""));
  EXPECT_EQ(stored(kVersion), SettingValue("1.2.30.0"));

  t_.systemInfo->failDeviceQueries(false);
  WindowsStoreSystemInfo next = newProcess();
  next.RunStringInitializer();
  EXPECT_EQ(scheduler_->queued(), 0u) << "kept until the package version changes";
  EXPECT_EQ(next.GetOSInfoString(), "");
  EXPECT_EQ(next.GetDeviceInfoString(), kTypicalDevice);
}

TEST_F(WindowsStoreSystemInfoTest, SettingsAndDeploymentFailuresReachTheCaller) {
  // "1.2" has two parts instead of four, so reading the current version fails. The stored set is
  // complete, yet nothing of it is shown, because the error reaches the caller first.
  auto broken = platform::test::makeTestServices({{"package_version", "1.2"}});
  store("os", "device", "1.2.30.0");
  broken.services->settings = t_.settings;
  WindowsStoreSystemInfo info(broken.services);
  EXPECT_THROW(info.RunStringInitializer(), Error);
  EXPECT_EQ(info.GetOSInfoString(), "");
}

TEST_F(WindowsStoreSystemInfoTest, PackageVersionTextIsFourDecimalNumbers) {
  // The numbers are parsed and written out again, so "0001" comes back as "1". Each part may go up
  // to 65535, and a deployment without the setting counts as 1.0.0.0.
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.30.0", "1.2.30.0"}, {"0001.0.0.7", "1.0.0.7"}, {"65535.65535.65535.65535", "65535.65535.65535.65535"}};
  for (const auto& [setting, text] : cases) {
    auto deployment = platform::Deployment::fromValues({{"package_version", setting}});
    EXPECT_EQ(WindowsStoreSystemInfo::GetCurrentPackageVersion(*deployment), text) << setting;
  }
  EXPECT_EQ(WindowsStoreSystemInfo::GetCurrentPackageVersion(*platform::Deployment::fromValues({})), "1.0.0.0");
}

TEST_F(WindowsStoreSystemInfoTest, DeviceQueriesReadTheRootContainer) {
  // One value of each kind: text is returned, null becomes std::nullopt, and a number is an
  // InvalidCast error. The empty container further down gives OutOfRange instead.
  t_.systemInfo->setContainer({{kManufacturer, "Acme"}, {kModelName, std::monostate{}}, {kDisplayPrimaryCategory, int64_t{3}}});
  const WindowsStoreSystemInfo info = newProcess();
  EXPECT_EQ(info.GetDeviceManufacturerAsyncHelper(), "Acme");
  EXPECT_EQ(info.GetDeviceModelAsyncHelper(), std::nullopt);
  try {
    info.GetDeviceCategoryAsyncHelper();
    FAIL() << "a number is no text";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidCast);
  }
  t_.systemInfo->setContainer({});
  try {
    info.GetDeviceModelAsyncHelper();
    FAIL() << "a missing entry fails the query";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::OutOfRange);
  }
}

TEST_F(WindowsStoreSystemInfoTest, TheWindowsVersionIsTheMostCommonMicrosoftDriverVersion) {
  struct Case {
    const char* what;
    std::vector<DeviceProperties> devices;
    const char* version;
  };
  const Case cases[] = {
      {"two against one", microsoftDrivers({"10.0.1.1", "10.0.2.5", "6.3.1.1"}), "10.0"},
      {"a tie goes to the key seen first", microsoftDrivers({"6.3.1.1", "10.0.1.1", "10.0.2.2", "6.3.2.2"}), "6.3"},
      {"nothing after the second point", microsoftDrivers({"10.0."}), "10.0"},
      {"no drivers", {}, ""},
      {"only other providers",
       {driver("microsoft", "10.0.1.1"), driver("Microsoft Corporation", "10.0.1.1"), driver(nullptr, "10.0.1.1"),
        driver("Microsoft", nullptr), driver("Acme", "10")},
       ""},
      {"other providers do not vote",
       {driver("Acme", "11.0.1.1"), driver("Acme", "11.0.1.2"), driver("Microsoft", "6.3.9600.1"),
        {{kDriverProvider, std::monostate{}}, {kDriverVersion, std::monostate{}}}},
       "6.3"},
  };
  for (const Case& c : cases) {
    t_.systemInfo->setDevices(c.devices);
    EXPECT_EQ(newProcess().GetWindowsVersionAsyncHelper(), c.version) << c.what;
  }
}

TEST_F(WindowsStoreSystemInfoTest, TheVoteFailsOnMalformedVersionsAndNonTextProperties) {
  struct Case {
    const char* what;
    std::vector<DeviceProperties> devices;
    ErrorKind kind;
  };
  // One malformed Microsoft version fails the whole vote, even after a good one. Types are checked
  // before the provider is compared, so a numeric version fails for Acme too, while the text "10"
  // from Acme was merely skipped in the test above.
  const Case cases[] = {
      {"one point", microsoftDrivers({"10.0.1.1", "10.0"}), ErrorKind::Format},
      {"no point", microsoftDrivers({"10"}), ErrorKind::Format},
      {"a provider that is a number", {{{kDriverProvider, int64_t{1}}, {kDriverVersion, "10.0.1.1"}}},
       ErrorKind::InvalidCast},
      {"a version that is a number, even of another provider", {{{kDriverProvider, "Acme"}, {kDriverVersion, int64_t{10}}}},
       ErrorKind::InvalidCast},
  };
  for (const Case& c : cases) {
    t_.systemInfo->setDevices(c.devices);
    try {
      newProcess().GetWindowsVersionAsyncHelper();
      // ADD_FAILURE lets the loop go on to the remaining cases; FAIL would return from the test
      // here.
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what;
    }
  }
  t_.systemInfo->failDeviceQueries(true);
  EXPECT_THROW(newProcess().GetWindowsVersionAsyncHelper(), Error);
}

TEST_F(WindowsStoreSystemInfoTest, UserAgentJoinsTheVersionAndTheArchitecture) {
  struct Case {
    std::vector<DeviceProperties> devices;
    std::optional<uint16_t> code;
    const char* bracketed;
    const char* plain;
  };
  // An architecture without a name drops the "; " along with it. An empty driver list still gives
  // the "Windows NT " prefix with nothing after it, whereas a malformed version empties the whole
  // text, brackets included.
  const Case cases[] = {
      {microsoftDrivers({"10.0.1.1"}), 9, "(Windows NT 10.0; x64)", "Windows NT 10.0; x64"},
      {microsoftDrivers({"10.0.1.1"}), 0, "(Windows NT 10.0)", "Windows NT 10.0"},
      {microsoftDrivers({"10.0.1.1"}), 5, "(Windows NT 10.0; ARM)", "Windows NT 10.0; ARM"},
      {microsoftDrivers({"10.0.1.1"}), 12, "(Windows NT 10.0)", "Windows NT 10.0"},
      {microsoftDrivers({"10.0.1.1"}), std::nullopt, "(Windows NT 10.0)", "Windows NT 10.0"},
      {{}, 9, "(Windows NT ; x64)", "Windows NT ; x64"},
      {{}, 0, "(Windows NT )", "Windows NT "},
      {microsoftDrivers({"10"}), 9, "", ""},
  };
  for (const Case& c : cases) {
    t_.systemInfo->setDevices(c.devices);
    t_.systemInfo->setArchitecture(c.code);
    const WindowsStoreSystemInfo info = newProcess();
    EXPECT_EQ(info.GetSystemUserAgentAsyncHelper(), c.bracketed);
    EXPECT_EQ(info.GetSystemUserAgentAsyncNoBracketsHelper(), c.plain);
  }
  t_.systemInfo->failDeviceQueries(true);
  EXPECT_EQ(newProcess().GetSystemUserAgentAsyncHelper(), "") << "a failed enumeration gives no brackets either";
  EXPECT_EQ(newProcess().GetSystemUserAgentAsyncNoBracketsHelper(), "");
}

TEST_F(WindowsStoreSystemInfoTest, ProcessorArchitectureIsAMemberOrUnknown) {
  // Codes 0 to 10 map to members one by one; from 11 upwards, and when the platform gives no code,
  // the result is UNKNOWN.
  const std::pair<std::optional<uint16_t>, Architecture> cases[] = {
      {0, Architecture::INTEL},  {1, Architecture::MIPS},     {2, Architecture::ALPHA},
      {3, Architecture::PPC},    {4, Architecture::SHX},      {5, Architecture::ARM},
      {6, Architecture::IA64},   {7, Architecture::ALPHA64},  {8, Architecture::MSIL},
      {9, Architecture::AMD64},  {10, Architecture::IA32_ON_WIN64}, {11, Architecture::UNKNOWN},
      {12, Architecture::UNKNOWN}, {65535, Architecture::UNKNOWN}, {std::nullopt, Architecture::UNKNOWN}};
  for (const auto& [code, architecture] : cases) {
    t_.systemInfo->setArchitecture(code);
    EXPECT_EQ(newProcess().GetProcessorArchitecture(), architecture) << code.value_or(-1);
  }
}

TEST_F(WindowsStoreSystemInfoTest, OnlyArmAndAmd64AreNamedInTheUserAgent) {
  // Runs from below the first member up to the last named one. The empty result for the others is
  // what leaves "(Windows NT 10.0)" without a separator.
  for (int code = -1; code <= 10; ++code) {
    const auto architecture = static_cast<Architecture>(code);
    const std::string expected = code == 5 ? "ARM" : code == 9 ? "x64" : "";
    EXPECT_EQ(WindowsStoreSystemInfo::FormatForUserAgent(architecture), expected) << code;
  }
}

// The runtime class's pool runs the computation on another thread while the host reads: a reader
// sees nothing or the whole string.
TEST(WindowsStoreSystemInfoThreads, ReadersSeeNoPartOfAStringWhileItIsComputed) {
  // Builds its own services and keeps their scheduler, because the fixture's queue would run the
  // work on this very thread and leave nothing to race with.
  auto t = platform::test::makeTestServices();
  t.systemInfo->setContainer(kTypicalContainer);
  t.systemInfo->setDevices(microsoftDrivers({"10.0.1.1"}));
  WindowsStoreSystemInfo info(t.services);
  info.RunStringInitializer();
  // Bounds the polling loop, so a computation that never finishes ends in the failed assertion
  // below instead of a hang.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (info.stringInitializer().wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < giveUp) {
    // Each string is copied once, so the check and its message see the same value. The two are
    // judged separately, since one may appear before the other.
    const std::string os = info.GetOSInfoString();
    const std::string device = info.GetDeviceInfoString();
    EXPECT_TRUE(os.empty() || os == kTypicalOS) << os;
    EXPECT_TRUE(device.empty() || device == kTypicalDevice) << device;
  }
  ASSERT_EQ(info.stringInitializer().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(info.GetOSInfoString(), kTypicalOS);
  EXPECT_EQ(info.GetDeviceInfoString(), kTypicalDevice);
}

}  // namespace
}  // namespace MirelonJovex
