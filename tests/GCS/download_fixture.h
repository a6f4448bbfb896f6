// Shared pieces of the download tests: a file served through the scripted HTTP client the way a
// server honouring "Range" would, a recorder of one download's reports with bounded waits, and a
// fixture with test services whose log channel is open.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "GCS/downloader.h"
#include "GCS/logging_channel.h"
#include "GCS/utils_jovex.h"
#include "support/test_services.h"

namespace GCS::test {

// `size` bytes that differ from offset to offset, so a misplaced range shows.
inline std::string patternBytes(size_t size, unsigned seed = 7) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The "Range" header of `request` ("0-24575"), or "" without one.
inline std::string rangeOf(const platform::HttpRequest& request) {
  for (const auto& h : request.headers)
    if (h.name == "Range") return h.value.substr(h.value.find('=') + 1);
  return "";
}

// Answers HEAD with the length and ranged GETs with 206 and the asked bytes.
inline platform::FakeHttpClient::Handler servingFile(std::string body) {
  return [body = std::move(body)](const platform::HttpRequest& request) {
    platform::HttpResponse r;
    if (request.method == platform::HttpMethod::Head) {
      r.status = 200;
      r.headers = {{"Content-Length", std::to_string(body.size())}};
      return r;
    }
    const std::string range = rangeOf(request);
    const uint64_t first = std::stoull(range.substr(0, range.find('-')));
    uint64_t last = std::stoull(range.substr(range.find('-') + 1));
    if (first >= body.size()) {
      r.status = 416;
      return r;
    }
    last = std::min<uint64_t>(last, body.size() - 1);
    r.status = 206;
    r.headers = {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                       std::to_string(body.size())}};
    r.body = body.substr(first, last - first + 1);
    return r;
  };
}

// The scripted client with its exchanges run as work items of the test pool, so that waitIdle()
// covers a download's requests as well as its other steps (the scripted client answers at once;
// nothing waits on a network here).
class PooledHttpClient : public platform::HttpClient {
 public:
  PooledHttpClient(std::shared_ptr<platform::HttpClient> target, std::shared_ptr<platform::Scheduler> pool)
      : target_(std::move(target)), pool_(std::move(pool)) {}

  platform::HttpResponse send(const platform::HttpRequest& request) override { return target_->send(request); }
  platform::HttpResponse stream(const platform::HttpRequest& request, const OnHeaders& onHeaders,
                                const OnChunk& onChunk) override {
    return target_->stream(request, onHeaders, onChunk);
  }
  void sendAsync(platform::HttpRequest request, Completion onDone) override {
    pool_->post([target = target_, request = std::move(request), onDone = std::move(onDone)] {
      platform::HttpResponse response;
      std::exception_ptr error;
      try {
        response = target->send(request);
      } catch (...) {
        error = std::current_exception();
      }
      onDone(error, std::move(response));
    });
  }
  void streamAsync(platform::HttpRequest request, OnHeaders onHeaders, OnChunk onChunk, Completion onDone) override {
    pool_->post([target = target_, request = std::move(request), onHeaders = std::move(onHeaders),
                 onChunk = std::move(onChunk), onDone = std::move(onDone)] {
      platform::HttpResponse response;
      std::exception_ptr error;
      try {
        response = target->stream(request, onHeaders, onChunk);
      } catch (...) {
        error = std::current_exception();
      }
      onDone(error, std::move(response));
    });
  }

 private:
  std::shared_ptr<platform::HttpClient> target_;
  std::shared_ptr<platform::Scheduler> pool_;
};

struct Progress {
  int32_t id;
  uint64_t current;
  uint64_t total;
};

// What one download reported. Thread-safe; waits are bounded.
class Reports {
 public:
  void progress(int32_t id, uint64_t current, uint64_t total) {
    std::lock_guard lock(mutex_);
    progress_.push_back({id, current, total});
  }
  void failed(int32_t code, const std::string& message) {
    std::lock_guard lock(mutex_);
    failures_.push_back({code, message});
    done_.notify_all();
  }
  void finished(const std::string& name) {
    std::lock_guard lock(mutex_);
    finished_.push_back(name);
    done_.notify_all();
  }
  // Waits up to `timeout` for a final report.
  bool waitDone(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, timeout, [&] { return !failures_.empty() || !finished_.empty(); });
  }
  std::vector<Progress> progressReports() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  std::vector<std::pair<int32_t, std::string>> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  std::vector<std::string> finishes() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::vector<Progress> progress_;
  std::vector<std::pair<int32_t, std::string>> failures_;
  std::vector<std::string> finished_;
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.services->http = std::make_shared<PooledHttpClient>(t_.http, t_.scheduler);
    utils_ = std::make_unique<UtilsJovex>(t_.services);
    utils_->Init();
  }

  // The channel's lines written by LogError ("message " dropped), in order.
  std::vector<std::string> logged() const {
    std::vector<std::string> messages;
    for (const auto& line : t_.storage->logLines(LoggingChannel::logFileOf(UtilsJovex::kChannelName)))
      if (line.starts_with("message ")) messages.push_back(line.substr(8));
    return messages;
  }
  // Logged messages that start with `prefix`.
  size_t loggedWith(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& m : logged()) n += m.starts_with(prefix);
    return n;
  }
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : t_.http->requests())
      if (r.method == platform::HttpMethod::Get) out.push_back(rangeOf(r));
    return out;
  }
  std::string dlc(const std::string& name) const { return t_.storage->pathOf("DLC/" + name); }
  void makeDlc() const { t_.storage->createFolder("DLC"); }

  platform::test::TestServices t_ = platform::test::makeTestServices();
  std::unique_ptr<UtilsJovex> utils_;
};

}  // namespace GCS::test
