// Network status: whether the device has an internet connection profile, how far it reaches and
// what kind of link it is, and an event raised on a worker thread whenever the status may have
// changed (handlers read the status again; the event carries nothing).
//
// Thread rules: every call may come from any thread. Handlers run on the source's worker thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event.h"

namespace platform {

enum class NetworkConnectivityLevel : int32_t {
  None = 0,
  LocalAccess = 1,
  ConstrainedInternetAccess = 2,
  InternetAccess = 3,
};

struct ConnectionProfile {
  NetworkConnectivityLevel connectivityLevel = NetworkConnectivityLevel::InternetAccess;
  bool isWlanConnectionProfile = false;  // Wi-Fi
  bool isWwanConnectionProfile = false;  // mobile broadband
  bool operator==(const ConnectionProfile&) const = default;
};

class NetworkStatus {
 public:
  virtual ~NetworkStatus() = default;

  // The profile of the connection the device uses for the internet, or nullopt when there is none.
  virtual std::optional<ConnectionProfile> internetConnectionProfile() = 0;

  // Calls `handler` on a worker thread after every change, until the Subscription is reset or
  // destroyed (see event.h for the rules on unsubscribing while an event is raised).
  virtual Subscription subscribeStatusChanged(Event::Handler handler) = 0;

  // Stops watching for good (joins the watching thread, if any, and closes what it watched); no
  // change is raised after it. Idempotent; the library calls it as the process leaves.
  virtual void shutdown() {}
};

// Linux: a profile exists when a default route (IPv4 or IPv6) leads through an interface that is
// up; its level is then InternetAccess. Wi-Fi when the interface has /sys/class/net/<if>/wireless,
// mobile for wwan* interfaces. Changes are watched on a NETLINK_ROUTE socket by a thread that the
// destructor stops. Without netlink (a restricted sandbox) the status is still read, but no event
// comes. The two folders are the kernel's own unless a test points them at a copy.
std::shared_ptr<NetworkStatus> makeLinuxNetworkStatus(const std::string& procNet = "/proc/net",
                                                     const std::string& sysClassNet = "/sys/class/net");

// A default route from the kernel's tables, as makeLinuxNetworkStatus reads them.
struct DefaultRoute {
  std::string interfaceName;
  uint32_t metric = 0;
  bool operator==(const DefaultRoute&) const = default;
};
// The usable default routes in the texts of /proc/net/route and /proc/net/ipv6_route: up, not a
// reject route, not on the loopback interface; in table order, IPv4 first.
std::vector<DefaultRoute> parseDefaultRoutes(std::string_view ipv4Table, std::string_view ipv6Table);

}  // namespace platform
