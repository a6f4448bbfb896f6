// Video: the rewarded-video module. It holds the video providers (slot 0, "Vungle", which no class
// provides, so the slot stays empty), applies the server's priority list of them from the answer
// member "Video", and answers whether a video is ready and shows one. Providers call the host's
// listener themselves; the module never does. In test mode it makes sure the request has
// "providers". It has no Release: it stays registered for the life of its Communicator.
//
// Thread rules: IsAvailable and Show come from the host's threads, the module operations from the
// refresh cycle's workers. The priority list is replaced whole under a short lock.
// Ownership: created by Create() and shared with the host's boundary object and the
// Communicator's table, which keeps it for the Communicator's life (until its Release).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "adsystem/impl/communicator.h"
#include "adsystem/impl/module_adapter.h"
#include "adsystem/impl/parameters.h"
#include "adsystem/impl/providers.h"
#include "platform/json.h"
#include "platform/services.h"

namespace adsystem::impl {

class Video : public std::enable_shared_from_this<Video> {
 public:
  static constexpr int32_t PROVIDER_NONE = -1;
  static constexpr int32_t PROVIDERS_COUNT = 1;

  // Takes the providers whose flags hold EModule::VIDEO, hands them `listener` (may be null) and
  // registers as MODULE_VIDEO. Error(InvalidArgument) for a null Communicator or Parameters.
  static std::shared_ptr<Video> Create(std::shared_ptr<platform::Services> services,
                                       std::shared_ptr<Communicator> communicator,
                                       std::shared_ptr<VideoListener> listener,
                                       std::shared_ptr<Parameters> parameters);
  Video(const Video&) = delete;
  Video& operator=(const Video&) = delete;

  // Whether some provider has a video ready.
  bool IsAvailable();
  // Shows a video of the first ready provider in the server's order; nothing when none is.
  void Show();

  // The current priority list (slots, PROVIDER_NONE for names of no provider); null before the
  // first non-empty "Video" member.
  std::shared_ptr<const std::vector<int32_t>> priorityList() const;

 private:
  class Interface;
  template <class Module>
  friend class ModuleAdapter;

  Video(std::shared_ptr<Communicator> communicator, std::shared_ptr<VideoListener> listener,
        std::shared_ptr<Parameters> parameters);

  // The module operations, through Interface.
  void Start() {}
  void BuildRefreshQuery(platform::JsonNode& query, bool testMode, int64_t refreshCount);
  void RefreshFromCache(const platform::JsonNode& json, int64_t savedTime, int64_t savedUptim);
  void Refresh(const platform::JsonNode& answer, int64_t refreshCount);
  void RefreshFailed(int64_t) {}
  void SetLanguage(const platform::Text&) {}

  // Reads "Video" into a new priority list and asks the providers to load.
  void applyVideoList(const platform::JsonNode& answer);

  const std::shared_ptr<Parameters> parameters_;
  const std::shared_ptr<VideoListener> listener_;
  const std::shared_ptr<Communicator> communicator_;
  std::shared_ptr<Interface> inter_;
  std::array<int32_t, Parameters::PROVIDERS_COUNT> providerIndices_;
  // Filled once by Create(), then only read.
  std::array<std::shared_ptr<IVideoService>, PROVIDERS_COUNT> videoProviders_;

  mutable std::mutex listLock_;  // guards only the reference below
  std::shared_ptr<const std::vector<int32_t>> providersPriorityList_;
};

}  // namespace adsystem::impl
