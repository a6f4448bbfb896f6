// ModuleTest with what the offers and points tests add: fresh doubles per case with a chosen
// callback count, accepted answers with ever newer stamps, and a log of what the host was told.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "adsystem/impl/module_fixture.h"
#include "platform/errors.h"
#include "support/call_log.h"

namespace adsystem::impl::test {

class ModuleSessionTest : public ModuleTest {
 protected:
  // Fresh doubles (no saved state), a fresh singleton with `callbacksCount` and a Communicator;
  // the module under test is created by the test, before start().
  void useSystem(int32_t callbacksCount) {
    dropModule();
    letGo(communicator_);
    if (auto system = AdSystem::GetAdSystemInstance()) system->ApplicationClosing();
    t_ = platform::test::makeTestServices({{"package_version", "1.0.0.0"}});
    system_ = AdSystem::CreateAdSystemInstance(callbacksCount, t_.services);
    communicator_ = Communicator::Create(t_.services, nullptr, parameters_);
    stamp_ = 0;
    journal_.take();
  }
  // Queues an accepted answer: a newer "Stamp" followed by `members` (JSON members, without
  // braces) and no "Refresh", so the next pass follows after 60 seconds.
  void accept(const std::string& members = "") {
    answer("{\"Stamp\":" + std::to_string(++stamp_) + (members.empty() ? "" : "," + members) + "}");
  }
  // Starts the Communicator and waits for its first pass.
  void start() {
    communicator_->Start();
    settle();
  }
  static std::string sign(const std::string& body) { return platform::sha1Hex(std::string(kKey) + body); }

  platform::test::CallLog journal_;  // what the host was told
  int64_t stamp_ = 0;
};

}  // namespace adsystem::impl::test
