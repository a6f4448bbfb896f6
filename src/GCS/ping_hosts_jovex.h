// PingHostsJovex: whether any of a list of addresses answers a HEAD request with a 2xx status. The
// addresses are tried one after the other, in the order they were added, and the check ends at the
// first success.
//
// Thread rules: every call may come from any thread. Check works on the list as it was when it was
// called; an entry added meanwhile counts from the next Check. The walk runs on the caller's thread
// up to its first request (so a list without usable addresses is answered before Check returns)
// and then on the scheduler's threads as the answers come; no thread waits for one. Ownership: a
// running check holds this object until it ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "GCS/property.h"
#include "platform/services.h"
#include "platform/text.h"

namespace GCS {

class PingHostsJovex : public std::enable_shared_from_this<PingHostsJovex> {
 public:
  using OnFinish = std::function<void(bool connected)>;

  explicit PingHostsJovex(std::shared_ptr<platform::Services> services);

  Property<OnFinish> onFinish;

  // Appends `host` unchecked: empty, duplicate and malformed entries stay and simply fail.
  void AddHost(platform::Text host);

  // Raises onFinish with true at the first entry that answers 2xx, or with false when none does.
  // A failure of onFinish(true) counts as that entry's failure and the walk goes on.
  void Check();

 private:
  void walk(std::shared_ptr<const std::vector<platform::Text>> hosts, size_t from);
  void finish(bool connected);

  std::shared_ptr<platform::Services> services_;
  std::mutex mutex_;
  std::vector<platform::Text> hosts_;
};

}  // namespace GCS
