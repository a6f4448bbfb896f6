// ModuleAdapter: the object a module registers in its Communicator's table in its own place. Each
// module operation goes to the module's private operation of the same name. The module owns its
// adapter, so the adapter reaches the module weakly; what keeps a module alive in the table is
// its registration (below), which shares the module's ownership. A module names its nested
// adapter as a class derived from ModuleAdapter<Module> and befriends ModuleAdapter<Module>.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "adsystem/impl/communicator.h"

namespace adsystem::impl {

template <class Module>
class ModuleAdapter : public ICommunicatorModule {
 public:
  explicit ModuleAdapter(std::weak_ptr<Module> module) : module_(std::move(module)) {}

  void Start() override {
    if (auto module = module_.lock()) module->Start();
  }
  void BuildRefreshQuery(platform::JsonNode& query, bool testMode, int64_t refreshCount) override {
    if (auto module = module_.lock()) module->BuildRefreshQuery(query, testMode, refreshCount);
  }
  void RefreshFromCache(const platform::JsonNode& json, int64_t savedTime, int64_t savedUptim) override {
    if (auto module = module_.lock()) module->RefreshFromCache(json, savedTime, savedUptim);
  }
  void Refresh(const platform::JsonNode& data, int64_t refreshCount) override {
    if (auto module = module_.lock()) module->Refresh(data, refreshCount);
  }
  void RefreshFailed(int64_t refreshCount) override {
    if (auto module = module_.lock()) module->RefreshFailed(refreshCount);
  }
  void SetLanguage(const platform::Text& lang) override {
    if (auto module = module_.lock()) module->SetLanguage(lang);
  }

 private:
  std::weak_ptr<Module> module_;
};

// What a module hands to Communicator::SetModule: its adapter, owning the module itself, so the
// table keeps a module whose host let go of it (without Release) registered and working.
template <class Module>
std::shared_ptr<ICommunicatorModule> registration(const std::shared_ptr<Module>& module,
                                                  ICommunicatorModule* adapter) {
  return std::shared_ptr<ICommunicatorModule>(module, adapter);
}

}  // namespace adsystem::impl
