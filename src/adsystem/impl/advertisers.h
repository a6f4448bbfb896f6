// Advertisers: a runtime class with nothing to do of its own, and its nested module Interface,
// which would report the advertising providers' parameters under "providers" in every refresh
// request as module MODULE_ADVERTISERS. Nothing in the ad system creates an Interface yet.
//
// Thread rules: Interface's module operations come from the refresh cycle's workers and its
// Release from the host's threads; the slots are guarded by its lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "adsystem/impl/communicator.h"
#include "adsystem/impl/parameters.h"
#include "adsystem/impl/providers.h"
#include "platform/services.h"

namespace adsystem::impl {

class Advertisers {
 public:
  class Interface;
};

class Advertisers::Interface final : public ICommunicatorModule {
 public:
  static constexpr int32_t PROVIDERS_COUNT = 3;

  // Takes each provider whose flags hold EModule::ADVERTISERS. Does not register itself.
  Interface(std::shared_ptr<platform::Services> services, std::shared_ptr<Communicator> communicator,
            std::shared_ptr<Parameters> parameters);
  ~Interface() override;

  // Releases the providers and empties MODULE_ADVERTISERS in the Communicator's table.
  void Release();

  void Start() override {}
  // In and out of test mode: every provider's parameters under "providers".
  void BuildRefreshQuery(platform::JsonNode& query, bool testMode, int64_t refreshCount) override;
  void RefreshFromCache(const platform::JsonNode&, int64_t, int64_t) override {}
  void Refresh(const platform::JsonNode&, int64_t) override {}
  void RefreshFailed(int64_t) override {}
  void SetLanguage(const platform::Text&) override {}

 private:

  std::array<int32_t, Parameters::PROVIDERS_COUNT> parameterIndex_;
  const std::shared_ptr<Parameters> parameters_;
  const std::shared_ptr<Communicator> communicator_;
  std::mutex lock_;
  std::array<std::shared_ptr<IAdvertisersService>, PROVIDERS_COUNT> advertisersProviders_;
};

}  // namespace adsystem::impl
