// Points: the ad system's points module. It hands the rewards of each live answer ("rewards") to
// the host one at a time, keeps the ones the host accepted under "AdSystem_points_to_consume" in
// local settings once the whole batch is answered, and sends that list as "consume" with the next
// refresh request until the answer to that very request acknowledges it. A declined reward is not
// reported, so the server can offer it again. The replayed saved answer never delivers rewards.
//
// Thread rules: BuildRefreshQuery, Refresh and RefreshFailed come from the Communicator's threads,
// possibly at once; the host's answers arrive (ProcessPoints) wherever AdSystem runs callbacks.
// consumedLock_ guards the handshake state and the stored list's key; callbacksCount_ changes only
// by atomic exchanges. Release may come from the host's threads at any time.
// Ownership: created by Create() and owned through shared_ptr by the host's boundary object, by
// the callbacks it posted and by the Communicator's table until Release; it shares its
// Communicator and owns its adapter and the host's listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "adsystem/impl/communicator.h"
#include "adsystem/impl/module_adapter.h"

namespace adsystem::impl {

// The host's IPoints as the core sees it: true when the host has granted the reward. Called inside
// posted callbacks; an exception goes to whoever drains them.
class PointsListener {
 public:
  virtual ~PointsListener() = default;
  virtual bool OnPointsReceived(const platform::Text& name, int32_t count, int32_t type) = 0;
};

class Points : public std::enable_shared_from_this<Points> {
 public:
  static constexpr const char* kPointsToConsumeKey = "AdSystem_points_to_consume";

  // Registers the new module with `communicator` under MODULE_POINTS. `listener` may be null
  // (every reward is declined). Error(InvalidArgument) for a null communicator.
  static std::shared_ptr<Points> Create(std::shared_ptr<platform::Services> services,
                                        std::shared_ptr<Communicator> communicator,
                                        std::shared_ptr<PointsListener> listener);
  Points(const Points&) = delete;
  Points& operator=(const Points&) = delete;

  // Empties the module's slot. Callbacks already posted still record their answers, and a stored
  // list stays for the next run.
  void Release();

 private:
  using Interface = ModuleAdapter<Points>;
  friend Interface;

  // One host answer of the pending batch.
  struct PointsGroup {
    int32_t points;  // the accepted count; 0 when declined
    int32_t type;
    platform::Text name;
  };

  Points(std::shared_ptr<platform::Services> services, std::shared_ptr<Communicator> communicator,
         std::shared_ptr<PointsListener> listener);

  void Start() {}
  // Adds the stored list as "consume" unless one is already in flight, and remembers the pass.
  void BuildRefreshQuery(platform::JsonNode& query, bool testMode, int64_t refreshCount);
  void RefreshFromCache(const platform::JsonNode&, int64_t, int64_t) {}
  // Acknowledges the list in flight with the answer to its own pass and takes new rewards only
  // when no list waits and no batch is pending. A "rewards" that is not an array, or an element
  // that cannot be read, raises before any reward is taken.
  void Refresh(const platform::JsonNode& data, int64_t refreshCount);
  // The list in flight with pass `refreshCount` goes out again with the next request.
  void RefreshFailed(int64_t refreshCount);
  void SetLanguage(const platform::Text&) {}

  // Records one host answer; the last answer of the batch stores the accepted rewards.
  void ProcessPoints(const platform::Text& name, int32_t count, int32_t type);
  // Asks the host about one reward and records its answer; a failing host counts as declining.
  void askHost(const platform::Text& name, int32_t count, int32_t type);

  const std::shared_ptr<platform::Services> services_;
  const std::shared_ptr<PointsListener> listener_;
  const std::shared_ptr<Communicator> communicator_;
  std::shared_ptr<Interface> inter_;

  std::atomic<int32_t> callbacksCount_{0};  // rewards of the pending batch; 0: none pending
  std::mutex consumedLock_;
  int64_t consumeRefreshId_ = 0;  // the pass carrying the stored list; 0: none in flight
  std::vector<PointsGroup> consumed_;  // the pending batch's answers, in the order they came
};

}  // namespace adsystem::impl
