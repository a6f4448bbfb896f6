// A Communicator on doubles for the modules' tests: the scripted HTTP client answers with signed
// bodies, time is manual and callbacks run at once. Tests create their module on communicator_,
// script answers, Start and read what was sent.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "adsystem/impl/communicator.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "support/test_services.h"

namespace platform {
// Failure messages show JSON values as their text.
inline void PrintTo(const JsonNode& node, std::ostream* os) { *os << node.toCompact(); }
}  // namespace platform

namespace adsystem::impl::test {

class ModuleTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "module-key";

  void SetUp() override {
    t_ = platform::test::makeTestServices({{"package_version", "1.0.0.0"}});
    parameters_ = std::make_shared<Parameters>();
    parameters_->Set(EKey::COMMUNICATOR_SECRET_KEY, platform::Text(kKey));
    startRun();
  }
  void TearDown() override {
    EXPECT_TRUE(t_.scheduler->waitIdle());
    letGo(communicator_);
    if (auto system = AdSystem::GetAdSystemInstance()) system->ApplicationClosing();
  }
  // Releases `communicator` (which keeps itself alive until then) and drops the reference; a
  // Release without a singleton still lets go.
  static void letGo(std::shared_ptr<Communicator>& communicator) {
    if (!communicator) return;
    try {
      communicator->Release();
    } catch (const platform::Error&) {
    }
    communicator.reset();
  }

  // A fresh singleton and Communicator on the same settings, as after a restart of the game. The
  // previous run's module and Communicator are let go first and their delayed work runs out.
  void startRun() {
    dropModule();
    if (communicator_) {
      letGo(communicator_);
      t_.scheduler->advance(platform::Scheduler::maxDelay());
      settle();
    }
    if (auto system = AdSystem::GetAdSystemInstance()) system->ApplicationClosing();
    system_ = AdSystem::CreateAdSystemInstance(0, t_.services);
    communicator_ = Communicator::Create(t_.services, nullptr, parameters_);
  }
  // Lets go of the module under test (Release it first where it has one).
  virtual void dropModule() {}
  // Queues a signed answer.
  void answer(const std::string& body) {
    t_.http->reply(200, body, {{"Content-Hash", platform::sha1Hex(std::string(kKey) + body)}});
  }
  platform::HttpResponse signedResponse(const std::string& body) const {
    platform::HttpResponse response;
    response.status = 200;
    response.body = body;
    response.headers = {{"Content-Hash", platform::sha1Hex(std::string(kKey) + body)}};
    return response;
  }
  void settle() { EXPECT_TRUE(t_.scheduler->waitIdle()); }
  // Every request sent so far, parsed, oldest first.
  std::vector<platform::JsonNode> sent() const {
    std::vector<platform::JsonNode> bodies;
    for (const auto& request : t_.http->requests()) bodies.push_back(platform::JsonNode::parse(request.body));
    return bodies;
  }
  platform::JsonNode lastSent() const {
    auto bodies = sent();
    EXPECT_FALSE(bodies.empty());
    return bodies.empty() ? platform::JsonNode() : bodies.back();
  }
  // The next scheduled pass runs now.
  void nextPass() {
    const auto delays = t_.scheduler->pendingDelays();
    ASSERT_FALSE(delays.empty()) << "no pass scheduled";
    t_.scheduler->advance(delays.front());
    settle();
  }

  platform::test::TestServices t_;
  std::shared_ptr<AdSystem> system_;
  std::shared_ptr<Parameters> parameters_;
  std::shared_ptr<Communicator> communicator_;
};

}  // namespace adsystem::impl::test
