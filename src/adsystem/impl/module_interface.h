// The module adapter: the object a module of the ad system registers with its Communicator in its
// own place, so that the module's six ICommunicatorModule operations stay private members. Each
// operation calls the module's operation of the same name with the same arguments.
//
// A module names it `Interface` (using Interface = ModuleInterface<Module>) and befriends it.
// Ownership: the module owns its adapter and the Communicator's table shares it; the adapter holds
// the module weakly, so the table does not keep a module alive that its owner has let go (its
// calls then do nothing).
#pragma once

#include <memory>

#include "adsystem/impl/communicator.h"

namespace adsystem::impl {

template <class Module>
class ModuleInterface final : public ICommunicatorModule {
 public:
  explicit ModuleInterface(std::weak_ptr<Module> listener) : listener_(std::move(listener)) {}

  void Start() override {
    if (auto module = listener_.lock()) module->Start();
  }
  void BuildRefreshQuery(platform::JsonNode& query, bool testMode, int64_t refreshCount) override {
    if (auto module = listener_.lock()) module->BuildRefreshQuery(query, testMode, refreshCount);
  }
  void RefreshFromCache(const platform::JsonNode& json, int64_t savedTime, int64_t savedUptim) override {
    if (auto module = listener_.lock()) module->RefreshFromCache(json, savedTime, savedUptim);
  }
  void Refresh(const platform::JsonNode& data, int64_t refreshCount) override {
    if (auto module = listener_.lock()) module->Refresh(data, refreshCount);
  }
  void RefreshFailed(int64_t refreshCount) override {
    if (auto module = listener_.lock()) module->RefreshFailed(refreshCount);
  }
  void SetLanguage(const platform::Text& lang) override {
    if (auto module = listener_.lock()) module->SetLanguage(lang);
  }

 private:
  const std::weak_ptr<Module> listener_;
};

}  // namespace adsystem::impl
