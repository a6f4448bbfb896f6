// Network status on Linux, from the kernel's routing tables and /sys/class/net, with changes
// watched on a NETLINK_ROUTE socket.
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include "platform/network.h"

namespace platform {
namespace {

// Finds the connection that leads to the internet by reading the kernel's tables afresh on each
// query, and separately signals that something may have changed. A query splits the route tables
// into words, keeps the usable default routes, orders them by metric and describes the first whose
// interface is up. The watching thread passes no result to queries: it turns netlink traffic into
// an event, after which handlers query again. shutdown() wakes that thread through an eventfd.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  // A file that cannot be opened gives an empty string, which callers treat as no routes or as an
  // interface that is down.
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    const size_t start = line.find_first_not_of(" \t\r\n", at);
    if (start == std::string_view::npos) break;
    // The last word may have no blank after it, so npos is cut to the line's length. The views
    // point into the caller's text, which must outlive them.
    const size_t end = std::min(line.find_first_of(" \t\r\n", start), line.size());
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

std::optional<uint32_t> hex(std::string_view text) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The whole word must be digits: "12g", an empty word, a "0x" prefix and a value beyond 32 bits
  // all give nullopt.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <typename Each>
void forEachLine(std::string_view text, Each each) {
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    each(fields(text.substr(0, end)));
    // Clamped for a last line without a line end: with "b" left, end is 1 and one character is
    // removed, not two.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

// An interface name as the kernel gives it; anything else is not looked up under /sys.
bool plainInterfaceName(std::string_view name) {
  // The name becomes part of a path, so a slash or a dot name could lead out of the folder.
  // IFNAMSIZ is 16 and counts the ending zero, so the longest name has 15 characters.
  return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos;
}

bool interfaceIsUp(const std::string& sysClassNet, const std::string& name) {
  const std::string base = sysClassNet + "/" + name + "/";
  const std::string flagsText = readFile(base + "flags");  // for example "0x1003"
  const auto words = fields(flagsText);
  if (words.empty()) return false;
  std::string_view digits = words[0];
  if (digits.starts_with("0x")) digits.remove_prefix(2);
  // From "0x1003" the digits "1003" remain; the lowest bit is IFF_UP, so that interface passes.
  const auto flags = hex(digits);
  if (!flags || !(*flags & IFF_UP)) return false;
  // "unknown" is what devices without carrier reporting (tunnels, some virtual links) show.
  const std::string state = readFile(base + "operstate");
  return state.starts_with("up") || state.starts_with("unknown");
}

class LinuxNetworkStatus : public NetworkStatus {
 public:
  LinuxNetworkStatus(std::string procNet, std::string sysClassNet)
      : procNet_(std::move(procNet)), sysClassNet_(std::move(sysClassNet)) {
    wakeup_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Non-blocking, so that watch() can drain it until recv() has nothing left instead of waiting
    // there.
    netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (netlink_ >= 0) {
      sockaddr_nl address{};
      address.nl_family = AF_NETLINK;
      address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                          RTMGRP_IPV6_ROUTE;
      if (::bind(netlink_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(netlink_);
        netlink_ = -1;
      }
    }
    // Without the eventfd the thread could not be told to stop, so it starts only when both
    // descriptors exist.
    if (netlink_ >= 0 && wakeup_ >= 0) watcher_ = std::thread([this] { watch(); });
  }

  ~LinuxNetworkStatus() override {
    shutdown();
    closeDescriptors();
  }

  void shutdown() override {
    std::lock_guard lock(stopMutex_);
    if (watcher_.joinable()) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wakeup_, &one, sizeof one);
      if (watcher_.get_id() == std::this_thread::get_id()) {
        // Stopped from a change handler: the thread leaves its loop on return and still reads the
        // descriptors until then, so the destructor closes them.
        watcher_.detach();
        detached_ = true;
        return;
      }
      watcher_.join();
    }
    // An object a host never released keeps this one past the library's unload: nothing of the
    // kernel's stays open with it.
    if (!detached_) closeDescriptors();
  }

  std::optional<ConnectionProfile> internetConnectionProfile() override {
    std::vector<DefaultRoute> routes =
        parseDefaultRoutes(readFile(procNet_ + "/route"), readFile(procNet_ + "/ipv6_route"));
    // Stable, so routes of equal metric keep their table order and IPv4 wins a tie.
    std::stable_sort(routes.begin(), routes.end(),
                     [](const DefaultRoute& a, const DefaultRoute& b) { return a.metric < b.metric; });
    for (const auto& route : routes) {
      if (!plainInterfaceName(route.interfaceName) || !interfaceIsUp(sysClassNet_, route.interfaceName)) continue;
      ConnectionProfile profile;
      profile.connectivityLevel = NetworkConnectivityLevel::InternetAccess;
      std::error_code ignored;
      profile.isWlanConnectionProfile =
          std::filesystem::exists(sysClassNet_ + "/" + route.interfaceName + "/wireless", ignored);
      profile.isWwanConnectionProfile = route.interfaceName.starts_with("wwan");
      return profile;
    }
    return std::nullopt;
  }

  Subscription subscribeStatusChanged(Event::Handler handler) override {
    return changed_.subscribe(std::move(handler));
  }

 private:
  void watch() {
    pollfd fds[2] = {{netlink_, POLLIN, 0}, {wakeup_, POLLIN, 0}};
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop signal is tested before the socket is read, so a change still pending raises
      // nothing. Nothing reads the eventfd, so it stays readable once written.
      if (fds[1].revents || (fds[0].revents & POLLNVAL)) return;
      // Drain the burst (one change brings several messages; an overrun reports ENOBUFS) and
      // raise once for it.
      bool any = false;
      for (;;) {
        const ssize_t n = ::recv(netlink_, buffer, sizeof buffer, 0);
        // The content is not parsed: a message or an overrun only marks a change, so one cut to
        // the buffer's size serves as well.
        if (n > 0 || (n < 0 && errno == ENOBUFS)) {
          any = true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      if (any) changed_.raise();
    }
  }

  void closeDescriptors() {
    if (netlink_ >= 0) ::close(netlink_);
    if (wakeup_ >= 0) ::close(wakeup_);
    netlink_ = wakeup_ = -1;
  }

  const std::string procNet_;
  const std::string sysClassNet_;
  bool detached_ = false;  // guarded by stopMutex_
  int netlink_ = -1;
  int wakeup_ = -1;
  Event changed_;
  std::mutex stopMutex_;
  std::thread watcher_;
};

}  // namespace

std::vector<DefaultRoute> parseDefaultRoutes(std::string_view ipv4Table, std::string_view ipv6Table) {
  std::vector<DefaultRoute> routes;
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; numbers in hexadecimal.
  forEachLine(ipv4Table, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 8 || f[0] == "Iface" || f[0] == "lo") return;
    const auto destination = hex(f[1]), flags = hex(f[3]), metric = hex(f[6]), mask = hex(f[7]);
    if (!destination || !flags || !metric || !mask) return;
    if (*destination == 0 && *mask == 0 && (*flags & RTF_UP) && !(*flags & RTF_REJECT))
      routes.push_back({std::string(f[0]), *metric});
  });
  // Destination PrefixLength Source SourcePrefixLength NextHop Metric RefCnt Use Flags Device.
  forEachLine(ipv6Table, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 10 || f[9] == "lo") return;
    const auto prefix = hex(f[1]), metric = hex(f[5]), flags = hex(f[8]);
    if (!prefix || !metric || !flags) return;
    // The address is compared as text because its 32 digits, 128 bits, do not fit what hex()
    // returns.
    if (f[0] == std::string_view("00000000000000000000000000000000") && *prefix == 0 &&
        (*flags & RTF_UP) && !(*flags & RTF_REJECT))
      routes.push_back({std::string(f[9]), *metric});
  });
  return routes;
}

std::shared_ptr<NetworkStatus> makeLinuxNetworkStatus(const std::string& procNet,
                                                     const std::string& sysClassNet) {
  return std::make_shared<LinuxNetworkStatus>(procNet, sysClassNet);
}

}  // namespace platform
