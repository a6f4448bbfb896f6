// A loopback server that keeps the raw bytes of every connection, for tests of what leaves the
// library on the wire. It listens on 127.0.0.1 or [::1] on a port the system picks; each connection
// is read up to the end of one request (its head and a Content-Length body) and then given the
// answer of `respond` (a whole HTTP/1.1 message; by default a 200 with a short body) and closed.
// With `answer` false it reads and holds connections without ever answering, so each exchange waits
// for its time-out. The destructor shuts the listener and every connection and joins its threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessera_test {

class RecordingServer {
 public:
  using Respond = std::function<std::string(const std::string& request)>;

  static std::string ok(std::string_view body = "ok", std::string_view extraHeaders = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extraHeaders) +
           "Connection: close\r\n\r\n" + std::string(body);
  }

  explicit RecordingServer(bool ipv6 = false, bool answer = true, Respond respond = nullptr)
      : ipv6_(ipv6), answer_(answer), respond_(respond ? std::move(respond) : [](const std::string&) { return ok(); }) {
    listener_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) throw std::runtime_error("recording server: no socket");
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(address);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      length = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(address);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof a;
    }
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(listener_);
      throw std::runtime_error(ipv6 ? "recording server: cannot listen on [::1]" : "recording server: cannot listen");
    }
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                       : reinterpret_cast<sockaddr_in&>(address).sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;
  ~RecordingServer() {
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int connection : open_) shutdown(connection, SHUT_RDWR);
    }
    for (auto& t : handlers_) t.join();
    close(listener_);
  }

  int port() const { return port_; }
  // "host:port" as a URL names this server.
  std::string authority() const { return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_); }
  std::string url(const std::string& path = "/") const { return "http://" + authority() + path; }

  // The bytes received on each connection so far, in the order the connections were accepted.
  std::vector<std::string> connections() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  size_t accepted() const {
    std::lock_guard lock(mutex_);
    return received_.size();
  }
  // Waits (bounded by `timeout`) until `count` connections have each brought a whole request.
  bool waitForRequests(size_t count, std::chrono::seconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return complete_ >= count; });
  }

 private:
  // The length of the request at the start of `data` (head and body), or 0 while it is incomplete.
  static size_t requestLength(const std::string& data) {
    const size_t headEnd = data.find("\r\n\r\n");
    if (headEnd == std::string::npos) return 0;
    size_t bodyLength = 0;
    std::string lower = data.substr(0, headEnd);
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      bodyLength = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    const size_t total = headEnd + 4 + bodyLength;
    return data.size() >= total ? total : 0;
  }

  void acceptLoop() {
    for (;;) {
      const int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;  // the listener was shut down
      std::lock_guard lock(mutex_);
      if (stopping_) {
        close(connection);
        return;
      }
      const size_t index = received_.size();
      received_.emplace_back();
      open_.push_back(connection);
      handlers_.emplace_back([this, connection, index] { serve(connection, index); });
    }
  }

  void serve(int connection, size_t index) {
    std::string data;
    char buffer[16384];
    bool counted = false;
    for (;;) {
      const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      data.append(buffer, static_cast<size_t>(got));
      const size_t length = requestLength(data);
      {
        std::lock_guard lock(mutex_);
        received_[index] = data;
        if (length != 0 && !counted) {
          counted = true;
          ++complete_;
          changed_.notify_all();
        }
      }
      if (length != 0 && answer_) {
        const std::string reply = respond_(data.substr(0, length));
        for (size_t sent = 0; sent < reply.size();) {
          const ssize_t n = send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        shutdown(connection, SHUT_WR);
        // Reads on, so that anything the client sends after the request is recorded too.
      }
    }
    close(connection);
  }

  const bool ipv6_;
  const bool answer_;
  const Respond respond_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;           // guarded by mutex_
  std::vector<std::string> received_;  // guarded by mutex_
  std::vector<int> open_;            // guarded by mutex_
  size_t complete_ = 0;              // guarded by mutex_
  std::vector<std::thread> handlers_;  // started under mutex_; joined after the acceptor
  std::thread acceptor_;
};

// Why `raw`, the bytes of one connection, is not exactly one valid HTTP/1.1 request with `method`
// to host `authority` (as the Host header names it), without credentials; "" when it is. The target
// must be visible ASCII with every "%" followed by two hexadecimal digits; each header line a token,
// ":" and a value without control characters; nothing may follow the request's body.
inline std::string requestFault(const std::string& raw, const std::string& method, const std::string& authority) {
  const size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return "no complete request";
  const std::string head = raw.substr(0, headEnd + 2);
  const size_t lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  if (!line.starts_with(method + " ")) return "not a " + method + ": " + line;
  const size_t targetEnd = line.find(' ', method.size() + 1);
  if (targetEnd == std::string::npos || line.substr(targetEnd) != " HTTP/1.1") return "bad request line: " + line;
  const std::string target = line.substr(method.size() + 1, targetEnd - method.size() - 1);
  if (target.empty() || target.front() != '/') return "target not absolute-path: " + target;
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (size_t i = 0; i < target.size(); ++i) {
    const auto c = static_cast<unsigned char>(target[i]);
    if (c <= 0x20 || c >= 0x7F || c == '\\') return "raw byte in the target: " + target;
    if (c == '%' && !(i + 2 < target.size() && hex(target[i + 1]) && hex(target[i + 2])))
      return "stray % in the target: " + target;
  }
  std::string host;
  size_t contentLength = 0;
  for (size_t at = lineEnd + 2; at < head.size();) {
    const size_t end = head.find("\r\n", at);
    const std::string header = head.substr(at, end - at);
    at = end + 2;
    const size_t colon = header.find(':');
    if (colon == 0 || colon == std::string::npos) return "header line without a name: " + header;
    std::string name = header.substr(0, colon);
    for (char& c : name) {
      const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
      if (!token) return "header name not a token: " + header;
      c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (const char c : header.substr(colon + 1))
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return "control character in " + name;
    std::string value = header.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    if (name == "host") host = value;
    if (name == "authorization") return "credentials sent";
    if (name == "content-length") contentLength = std::strtoul(value.c_str(), nullptr, 10);
  }
  if (host != authority) return "to host " + host + ", not " + authority;
  if (raw.size() != headEnd + 4 + contentLength) return "bytes after the request";
  return "";
}

}  // namespace tessera_test
