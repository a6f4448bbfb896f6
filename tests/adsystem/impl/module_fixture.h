// A fixture for the ad system's modules: a real Communicator on doubles (scripted HTTP answers,
// manual time, memory settings) that the module under test registers with, and helpers to run its
// refresh passes one by one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "adsystem/impl/ad_system.h"
#include "adsystem/impl/communicator.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/json.h"
#include "support/test_services.h"

namespace adsystem::impl::test {

// What the host was told, in order, from whichever thread told it.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

class ModuleTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "module-secret";

  void SetUp() override { useSystem(0); }
  void TearDown() override {
    EXPECT_TRUE(t_.scheduler->waitIdle());
    if (auto system = AdSystem::GetAdSystemInstance()) system->ApplicationClosing();
  }

  // Fresh doubles, a fresh singleton with `callbacksCount` and a Communicator without a listener.
  // The module under test is created by the test, before start().
  void useSystem(int32_t callbacksCount) {
    if (auto system = AdSystem::GetAdSystemInstance()) system->ApplicationClosing();
    t_ = platform::test::makeTestServices({{"package_version", "1.0.0.0"}});
    system_ = AdSystem::CreateAdSystemInstance(callbacksCount, t_.services);
    auto parameters = std::make_shared<Parameters>();
    parameters->Set(EKey::COMMUNICATOR_SECRET_KEY, platform::Text(kKey));
    communicator_ = Communicator::Create(t_.services, nullptr, parameters);
    stamp_ = 0;
  }

  static std::string sign(const std::string& body) { return platform::sha1Hex(kKey + body); }
  // Queues an accepted answer: a newer "Stamp" followed by `members` (JSON members, without
  // braces) and no "Refresh", so the next pass follows after 60 seconds.
  void answer(const std::string& members = "") {
    const std::string body =
        "{\"Stamp\":" + std::to_string(++stamp_) + (members.empty() ? "" : "," + members) + "}";
    t_.http->reply(200, body, {{"Content-Hash", sign(body)}});
  }
  // Starts the Communicator and waits for its first pass.
  void start() {
    communicator_->Start();
    settle();
  }
  // Runs the next pass (60 seconds on) and waits for it.
  void nextPass() {
    t_.scheduler->advance(std::chrono::seconds(60));
    settle();
  }
  void settle() { ASSERT_TRUE(t_.scheduler->waitIdle()); }
  // The body of every request sent so far, parsed, oldest first.
  std::vector<platform::JsonNode> sentBodies() const {
    std::vector<platform::JsonNode> bodies;
    for (const auto& request : t_.http->requests()) bodies.push_back(platform::JsonNode::parse(request.body));
    return bodies;
  }

  platform::test::TestServices t_;
  std::shared_ptr<AdSystem> system_;
  std::shared_ptr<Communicator> communicator_;
  Journal journal_;
  int64_t stamp_ = 0;
};

}  // namespace adsystem::impl::test
