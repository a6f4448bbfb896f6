// KarvelindOfferwall: the maker's own offer wall. It registers with the Communicator as module
// MODULE_KARVELINDOFFERWALL but takes nothing from the session's answers; it asks for its list with
// its own "appsWall" request when the Communicator starts it, when the language changes after
// that and on RefreshAdsList. Every entry of an answer is brought up to date in its cache folder
// under "KarvelindOfferwall\<AppID>\<language>" and loaded from there; the finished list replaces
// the published one on the host's callback path. The last processed answer is kept in local
// settings and loaded from the cache (without downloads) when a request fails.
//
// All list work runs as tasks of a serial queue: one task at a time, in the order queued. A task
// that sees a newer one queued ends at its next check; whatever happens, every task ends exactly
// once, so the queue always goes on.
//
// Thread rules: the host's calls come from its threads, the module calls from the Communicator's
// work items, tasks run on the scheduler's pool and their last steps on the callback path. Two
// locks, never held together and never across a call out of the class: the queue lock and the
// list lock. Ownership: created by Create() and owned through shared_ptr by the host's boundary
// object, by work in flight and by the Communicator's table until Release.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "adsystem/impl/communicator.h"
#include "adsystem/impl/module_adapter.h"
#include "adsystem/impl/karvelind_offerwall_ad.h"
#include "adsystem/impl/parameters.h"
#include "platform/json.h"
#include "platform/services.h"
#include "platform/text.h"

namespace adsystem::impl {

// The host's callbacks as the core sees them (the boundary adapts the host's IKarvelindOfferwall).
class KarvelindOfferwallListener {
 public:
  virtual ~KarvelindOfferwallListener() = default;
  virtual void OnKarvelindOfferwallLoaded(int32_t adCount) = 0;
  virtual void OnKarvelindOfferwallLoadFailed() = 0;
};

class KarvelindOfferwall : public std::enable_shared_from_this<KarvelindOfferwall> {
 public:
  // The local-settings key of the last processed "appsWall" answer.
  static constexpr const char* kResponseKey = "AdSystemKarvelindOfferwallResponse";
  // The folder under the local folder that holds every entry's cache folder.
  static constexpr const char* kCacheFolder = "KarvelindOfferwall";

  // Registers with `communicator` (which tells it the current language at once). `listener` may be
  // null. Error(NullPointer) for a null communicator, services or parameters.
  static std::shared_ptr<KarvelindOfferwall> Create(std::shared_ptr<platform::Services> services,
                                                    std::shared_ptr<Communicator> communicator,
                                                    std::shared_ptr<KarvelindOfferwallListener> listener,
                                                    std::shared_ptr<Parameters> parameters);
  KarvelindOfferwall(const KarvelindOfferwall&) = delete;
  KarvelindOfferwall& operator=(const KarvelindOfferwall&) = delete;

  // The published entry at `index`, or null outside 0 <= index < count.
  std::shared_ptr<const KarvelindOfferwallAd> GetAdByIndex(int32_t index) const;
  int32_t GetAdCount() const;
  // Queues a list refresh task and returns at once.
  void RefreshAdsList();
  // Takes the adapter out of the Communicator; work under way completes, the list stays.
  void Release();

  // The file-name part of `textureUrl` (after its last slash or backslash); null when empty.
  static platform::Text GetTextureName(const platform::Text& textureUrl);
  // JPEG for ".jpg", PNG for ".png" (case ignored), UNKNOWN for anything else.
  static ETextureTypes GetTextureType(const platform::Text& textureName);

 private:
  class Interface;
  // Ends a task: the first call starts the next one, later calls do nothing.
  using Finish = std::function<void()>;
  using NCOTask = std::function<void(Finish onFinish)>;

  KarvelindOfferwall(std::shared_ptr<platform::Services> services, std::shared_ptr<Communicator> communicator,
                     std::shared_ptr<KarvelindOfferwallListener> listener, std::shared_ptr<Parameters> parameters);

  // Module operations, through the adapter. The offer wall takes nothing from the session's
  // answers.
  friend class ModuleAdapter<KarvelindOfferwall>;
  void Start();
  void BuildRefreshQuery(platform::JsonNode& query, bool testMode, int64_t refreshCount);
  void RefreshFromCache(const platform::JsonNode&, int64_t, int64_t) {}
  void Refresh(const platform::JsonNode&, int64_t) {}
  void RefreshFailed(int64_t) {}
  void SetLanguage(const platform::Text& lang);

  // The task queue.
  void AddTask(NCOTask task);
  void NextTask(int64_t lastToken);
  bool IsTaskCanceled() const;
  // Runs `body` on a pool thread; should it fail before handing `onFinish` on, the task still ends.
  void runAsync(Finish onFinish, std::function<void(const Finish&)> body);
  // Runs `body` here, with the same guard: a failure logs and ends the task.
  void runGuarded(const Finish& onFinish, const std::function<void(const Finish&)>& body) const;

  // The list tasks. Network waits hold no thread: the "appsWall" answer and each image go on on a
  // pool thread when they arrive.
  void RefreshAdsListSync(const Finish& onFinish);
  // Sends the "appsWall" request; `orSaved` runs when the answer cannot be used, so the saved
  // list is loaded instead.
  void RefreshAds(const Finish& onFinish, std::function<void()> orSaved);
  // The part of RefreshAds after the answer came; `orSaved` runs when it cannot be used.
  void useAnswer(const std::optional<std::string>& answer, const Finish& onFinish,
                 const std::function<void()>& orSaved);
  void loadSavedList(const Finish& onFinish);
  struct Loading;
  // Called once when LoadAds is through: with null when the list was handed to the callback path
  // or the task was overtaken (onFinish is then taken care of), with the failure of an entry
  // otherwise (onFinish is then not called yet).
  using LoadEnded = std::function<void(std::exception_ptr failure)>;
  void LoadAds(const platform::JsonNode& ads, bool update, const Finish& onFinish, LoadEnded ended);
  void loadNext(const std::shared_ptr<Loading>& loading);
  // The continuation of loadNext once entry `index`'s image has been fetched (or not).
  void imageFetched(const std::shared_ptr<Loading>& loading, size_t index, bool fetched);
  // The entries from loading->next on, then the publication: false while an image is fetched.
  // Raises what an entry raises.
  bool loadEntries(const std::shared_ptr<Loading>& loading);
  void clearForLanguage(const Finish& onFinish);

  // The cache (karvelind_offerwall_cache.cpp).
  // Brings the entry's folder up to date: true when it is complete, false when it is left out,
  // nullopt when its image is being fetched; `onFetched` then says which, on a pool thread.
  std::optional<bool> UpdateAd(const platform::JsonNode& ad, std::function<void(bool complete)> onFetched);
  std::shared_ptr<const KarvelindOfferwallAd> LoadAd(const platform::JsonNode& ad);
  // The entry's folder "KarvelindOfferwall\<appId>\<language>". Error(InvalidOperation) when the
  // offer wall has no language, or one that cannot name a single folder.
  std::string entryFolder(int32_t appId) const;
  bool FileExists(const std::string& path) const;
  void DeleteDirectoryRecursively(const std::string& path) const;
  // Logs why entry `appId` is left out and deletes its folder `path` (a failure is only logged).
  void dropEntry(int32_t appId, const std::string& path, const std::string& why) const;
  // Downloads `url` into the file `path` through a temporary file beside it, so that only a whole
  // image ever carries the image's name; `done` gets the failure (null for none) on a pool thread.
  // An image longer than the deployment's "offerwall_image_max_bytes" fails.
  void downloadImage(const std::string& url, const std::string& path,
                     std::function<void(std::exception_ptr failure)> done) const;

 public:
  static constexpr const char* kMaxImageSetting = "offerwall_image_max_bytes";
  static constexpr uint64_t kDefaultMaxImageBytes = 4 * 1024 * 1024;

 private:

  // Posts `step` to the callback path. With callbacks run at once, a host failure it raises is
  // logged here rather than taken for a failure of the list. False when it was dropped.
  bool post(std::function<void()> step) const;
  void postLoadFailed() const;

  const std::shared_ptr<platform::Services> services_;
  const std::shared_ptr<Parameters> parameters_;
  const std::shared_ptr<Communicator> communicator_;
  const std::shared_ptr<KarvelindOfferwallListener> listener_;
  std::shared_ptr<Interface> inter_;

  // The queue lock guards the queue and both tokens. Tokens are 64-bit so they never wrap.
  mutable std::mutex taskQueueLock_;
  std::deque<std::pair<int64_t, NCOTask>> taskQueue_;
  int64_t targetToken_ = 0;
  int64_t currentToken_ = 0;

  // The list lock guards started_, language_ and currentAds_.
  mutable std::mutex currentAdsLock_;
  bool started_ = false;
  platform::Text language_;
  std::vector<std::shared_ptr<const KarvelindOfferwallAd>> currentAds_;
};

}  // namespace adsystem::impl
