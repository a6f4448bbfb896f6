/*
 * Checks network status at three levels: the fake whose state a test sets by hand, the Event and
 * Subscription pair that delivers change notices, and the Linux implementation that reads kernel
 * files. The Linux part first tests route parsing on literal text, then runs the whole lookup
 * against a temporary tree shaped like /proc/net and /sys/class/net. The last test uses the real
 * system, so it accepts whatever connection the machine has.
 */
#include "platform/network.h"
#include "platform/testing/network_fake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(FakeNetworkStatus, ReportsWhatTheTestSets) {
  FakeNetworkStatus network;
  EXPECT_EQ(network.internetConnectionProfile(), ConnectionProfile{});
  network.setOffline();
  EXPECT_EQ(network.internetConnectionProfile(), std::nullopt);
  // Being online with level None still yields a profile, unlike being offline, which yields
  // nullopt.
  network.setOnline(NetworkConnectivityLevel::None, true, false);
  const auto profile = network.internetConnectionProfile();
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->connectivityLevel, NetworkConnectivityLevel::None);
  EXPECT_TRUE(profile->isWlanConnectionProfile);
  EXPECT_FALSE(profile->isWwanConnectionProfile);
}

TEST(FakeNetworkStatus, RaisesOnAWorkerThreadUntilUnsubscribed) {
  FakeNetworkStatus network;
  std::atomic<int> calls{0};
  std::thread::id where;
  Subscription subscription = network.subscribeStatusChanged([&] {
    where = std::this_thread::get_id();
    ++calls;
  });
  network.raiseStatusChanged();
  // Checking at once, and reading the plain thread id below, relies on raiseStatusChanged
  // returning only after the worker has run the handler.
  EXPECT_EQ(calls, 1);
  EXPECT_NE(where, std::this_thread::get_id());
  subscription.reset();
  network.raiseStatusChanged();
  EXPECT_EQ(calls, 1);
}

TEST(Event, UnsubscribeWaitsForARunningHandlerAndStopsLaterOnes) {
  FakeNetworkStatus network;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  // runningAfterReset starts as true so that the final check passes only if the unsubscriber
  // really stored false.
  std::atomic<bool> running{false}, ranAfterReset{false}, runningAfterReset{true};
  std::atomic<int> second{0};
  Subscription first = network.subscribeStatusChanged([&] {
    running = true;
    // A promise can be set once, so this handler must run in a single raise.
    entered.set_value();
    released.wait_for(10s);
    running = false;
  });
  Subscription other;
  other = network.subscribeStatusChanged([&] { ++second; });

  std::thread raiser = network.raiseStatusChangedAsync();
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  // Reset the second handler while the first is still running: it must not run in this raise.
  std::thread unsubscriber([&] {
    // This handler has not started, yet the reset must still wait for the raise in progress: when
    // it returns, the first handler has to be finished and the second must not have run.
    other.reset();
    ranAfterReset = second.load() != 0;
    runningAfterReset = running.load();
  });
  std::this_thread::sleep_for(20ms);  // lets the reset reach its wait; correctness does not depend on it
  release.set_value();
  unsubscriber.join();
  raiser.join();
  EXPECT_FALSE(ranAfterReset);
  EXPECT_FALSE(runningAfterReset);
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(running);
}

TEST(Event, HandlerMayUnsubscribeItselfAndSubscriptionMayOutliveTheEvent) {
  // Declared outside the block so that it is still subscribed when the Event is destroyed.
  Subscription survivor;
  int calls = 0;
  {
    Event event;
    Subscription self;
    self = event.subscribe([&] {
      ++calls;
      self.reset();  // from inside: must not wait for itself
    });
    // The exception must not leave raise(), or the test would end at the first call.
    survivor = event.subscribe([] { throw std::runtime_error("dropped"); });
    event.raise();
    event.raise();
  }
  EXPECT_EQ(calls, 1);
  survivor.reset();  // its event is gone
  EXPECT_FALSE(survivor);
}

TEST(LinuxRoutes, FindsUsableDefaultRoutes) {
  const std::string ipv4 =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "tun0\t00000000\t00000000\t0200\t0\t0\t0\t00000000\t0\t0\t0\n"  // reject, not up
      "lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n";
  const std::string ipv6 =
      "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fd000000000000000000000000000001 00000400 00000002 00000000 00000003   wwan0\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
  // The second eth0 row has a non-zero destination, and the IPv6 eth0 row has prefix length 40
  // (hex), so neither is a default route. The tun0 flags 0200 lack the up bit, 1. lo is left out
  // even in the IPv4 table, where its flags do have that bit.
  EXPECT_EQ(parseDefaultRoutes(ipv4, ipv6),
            (std::vector<DefaultRoute>{{"eth0", 0x100}, {"wlan0", 0x600}, {"wwan0", 0x400}}));
  EXPECT_TRUE(parseDefaultRoutes("", "").empty());
  EXPECT_TRUE(parseDefaultRoutes("garbage\nx y z\n", "1 2 3\n").empty());
}

// A copy of /proc/net and /sys/class/net in a temporary folder.
class FakeKernelTree : public ::testing::Test {
 protected:
  // Starts with a header-only IPv4 table and an empty IPv6 one, so a test has no default route
  // until it adds one.
  FakeKernelTree() {
    std::filesystem::create_directories(root_ / "net");
    write("net/route", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n");
    write("net/ipv6_route", "");
  }
  ~FakeKernelTree() override { std::filesystem::remove_all(root_); }

  // Replaces the file's old content. The temporary stream closes at the end of the statement, so
  // the text is in the file before profile() reads it.
  void write(const std::string& relative, const std::string& text) {
    std::filesystem::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }
  // Calling this again for the same name overwrites both files, which is how the tests take an
  // interface down.
  void addInterface(const std::string& name, const std::string& flags, const std::string& state) {
    write("sys/" + name + "/flags", flags + "\n");
    write("sys/" + name + "/operstate", state + "\n");
  }
  // Appends, so routes pile up below the header the constructor wrote. Flags 0003 mean up and
  // through a gateway.
  void addDefaultRoute(const std::string& name, int metric) {
    std::ofstream(root_ / "net/route", std::ios::app)
        << name << "\t00000000\t0102000C\t0003\t0\t0\t" << metric << "\t00000000\t0\t0\t0\n";
  }
  // Builds a new status object for each call, so the result reflects the files as they are now.
  std::optional<ConnectionProfile> profile() {
    return makeLinuxNetworkStatus((root_ / "net").string(), (root_ / "sys").string())
        ->internetConnectionProfile();
  }

  // The process id and test name keep test processes running at the same time out of each other's
  // folders.
  std::filesystem::path root_ = std::filesystem::temp_directory_path() /
                                ("tessera-net-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(FakeKernelTree, ProfileFollowsTheDefaultRouteOverAnUpInterface) {
  addInterface("eth0", "0x1003", "up");
  EXPECT_EQ(profile(), std::nullopt);  // an address but no default route

  addDefaultRoute("eth0", 100);
  EXPECT_EQ(profile(), (ConnectionProfile{NetworkConnectivityLevel::InternetAccess, false, false}));

  // The route is still in the table; clearing the up bit (0x1003 to 0x1002) and the state is
  // enough to lose the profile.
  addInterface("eth0", "0x1002", "down");
  EXPECT_EQ(profile(), std::nullopt);
}

TEST_F(FakeKernelTree, KindOfLinkComesFromTheBestRoute) {
  addInterface("wlan0", "0x1003", "up");
  // Only the wireless folder matters here; the file is written because write() creates its parent
  // folders.
  write("sys/wlan0/wireless/.keep", "");
  addInterface("wwan0", "0x1091", "unknown");
  addInterface("eth9", "0x1003", "lowerlayerdown");
  addDefaultRoute("eth9", 10);  // best metric, but not up
  addDefaultRoute("wlan0", 600);
  addDefaultRoute("wwan0", 700);
  // eth9 has the up bit but its state rules it out, so wlan0 wins with 600 against 700.
  EXPECT_EQ(profile(), (ConnectionProfile{NetworkConnectivityLevel::InternetAccess, true, false}));

  // With wlan0 gone, the choice falls to wwan0, whose "unknown" state does not rule it out.
  addInterface("wlan0", "0x1002", "down");
  EXPECT_EQ(profile(), (ConnectionProfile{NetworkConnectivityLevel::InternetAccess, false, true}));
}

TEST(LinuxNetworkStatus, ReadsAndStopsPromptly) {
  // Each round destroys the subscription before the network object, as locals go in reverse order.
  // A shutdown that hung would stall the test here.
  for (int i = 0; i < 3; ++i) {
    auto network = makeLinuxNetworkStatus();
    Subscription s = network->subscribeStatusChanged([] {});
    const auto profile = network->internetConnectionProfile();
    if (profile) {
      EXPECT_EQ(profile->connectivityLevel, NetworkConnectivityLevel::InternetAccess);
    }
  }
}

}  // namespace
}  // namespace platform
