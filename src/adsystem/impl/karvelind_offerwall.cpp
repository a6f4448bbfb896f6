// The offer wall's list, its task queue and its module adapter. The per-entry cache is in
// karvelind_offerwall_cache.cpp.
#include "adsystem/impl/karvelind_offerwall.h"

#include <atomic>
#include <string>
#include <utility>
#include <variant>

#include "adsystem/impl/ad_system.h"
#include "platform/errors.h"

namespace adsystem::impl {

using platform::Error;
using platform::ErrorKind;
using platform::JsonNode;

namespace {

// Gets the message by rethrowing, since an exception_ptr cannot be read directly. `failure` must
// not be null; both callers test it first.
std::string whatOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown failure";
  }
}

}  // namespace

// What the Communicator calls. It reaches the offer wall weakly, since the offer wall owns it; the
// registration keeps the offer wall in the table until its Release.
class KarvelindOfferwall::Interface final : public ModuleAdapter<KarvelindOfferwall> {
 public:
  using ModuleAdapter::ModuleAdapter;
};

std::shared_ptr<KarvelindOfferwall> KarvelindOfferwall::Create(std::shared_ptr<platform::Services> services,
                                                               std::shared_ptr<Communicator> communicator,
                                                               std::shared_ptr<KarvelindOfferwallListener> listener,
                                                               std::shared_ptr<Parameters> parameters) {
  if (!services) throw Error(ErrorKind::NullPointer, "KarvelindOfferwall: no platform services");
  if (!communicator) throw Error(ErrorKind::NullPointer, "KarvelindOfferwall: no communicator");
  if (!parameters) throw Error(ErrorKind::NullPointer, "KarvelindOfferwall: no parameters");
  // The constructor is private, so make_shared cannot reach it. Registration waits until a
  // shared_ptr owns the object, because the adapter and the registration are both built from
  // `self`.
  std::shared_ptr<KarvelindOfferwall> self(new KarvelindOfferwall(std::move(services), std::move(communicator),
                                                                  std::move(listener), std::move(parameters)));
  self->inter_ = std::make_shared<Interface>(self);
  // inter_ has to be set by now: the Communicator may call through the adapter during this very
  // call, to pass on the language.
  self->communicator_->SetModule(ECommunicatorModule::MODULE_KARVELINDOFFERWALL, registration(self, self->inter_.get()));
  return self;
}

KarvelindOfferwall::KarvelindOfferwall(std::shared_ptr<platform::Services> services,
                                       std::shared_ptr<Communicator> communicator,
                                       std::shared_ptr<KarvelindOfferwallListener> listener,
                                       std::shared_ptr<Parameters> parameters)
    : services_(std::move(services)),
      parameters_(std::move(parameters)),
      communicator_(std::move(communicator)),
      listener_(std::move(listener)) {}

std::shared_ptr<const KarvelindOfferwallAd> KarvelindOfferwall::GetAdByIndex(int32_t index) const {
  std::lock_guard lock(currentAdsLock_);
  // Bounds and element are checked under one lock, so they refer to the same list. A count read
  // earlier may be outdated by now, so callers must expect null; an entry already returned
  // outlives its list through the shared_ptr.
  if (index < 0 || static_cast<size_t>(index) >= currentAds_.size()) return nullptr;
  return currentAds_[static_cast<size_t>(index)];
}

int32_t KarvelindOfferwall::GetAdCount() const {
  std::lock_guard lock(currentAdsLock_);
  return static_cast<int32_t>(currentAds_.size());
}

void KarvelindOfferwall::Release() {
  // Queued tasks are not cancelled here: they hold the offer wall through shared_from_this and run
  // to their end.
  communicator_->SetModule(ECommunicatorModule::MODULE_KARVELINDOFFERWALL, nullptr);
}

// --- module operations ---

void KarvelindOfferwall::Start() {
  AddTask([self = shared_from_this()](Finish onFinish) {
    {
      std::lock_guard lock(self->currentAdsLock_);
      // Set when the task runs, not when Start is called, and under the lock SetLanguage uses. A
      // language that arrives earlier is therefore stored before this task's load reads it, and a
      // later one gets a task of its own.
      self->started_ = true;
    }
    self->runAsync(std::move(onFinish), [self](const Finish& finish) { self->RefreshAdsListSync(finish); });
  });
}

void KarvelindOfferwall::RefreshAdsList() {
  AddTask([self = shared_from_this()](Finish onFinish) {
    self->runAsync(std::move(onFinish), [self](const Finish& finish) { self->RefreshAdsListSync(finish); });
  });
}

void KarvelindOfferwall::SetLanguage(const platform::Text& lang) {
  {
    std::lock_guard lock(currentAdsLock_);
    // Before the start there is no list to clear or reload, so the value is stored directly and
    // the start task picks it up.
    if (!started_) {
      language_ = lang;
      return;
    }
  }
  // Once started, the language changes inside the queue, so the folder names cannot switch under a
  // task that is still loading. Queuing this task also makes the running one count as overtaken.
  AddTask([self = shared_from_this(), lang](Finish onFinish) {
    self->runAsync(std::move(onFinish), [self, lang](const Finish& finish) {
      {
        std::lock_guard lock(self->currentAdsLock_);
        self->language_ = lang;  // also when overtaken: the newest language task stores last
      }
      if (self->IsTaskCanceled()) return finish();
      // A dropped step would never reach clearForLanguage, which carries the duty to finish, so
      // the task is ended here instead.
      if (!self->post([self, finish] { self->clearForLanguage(finish); })) finish();
    });
  });
}

void KarvelindOfferwall::clearForLanguage(const Finish& onFinish) {
  if (IsTaskCanceled()) return onFinish();
  bool held = false;
  {
    std::lock_guard lock(currentAdsLock_);
    // Remembers whether there was anything to clear, so that the host hears a count of 0 only when
    // its list really became empty. The lock is released before the listener is called, as the
    // host may call GetAdCount from there and the mutex is not recursive.
    held = !currentAds_.empty();
    currentAds_.clear();
  }
  // Moves the load from the callback path to a pool thread and passes on the duty to finish the
  // task.
  auto load = [this, onFinish] {
    runAsync(onFinish, [self = shared_from_this()](const Finish& finish) { self->RefreshAdsListSync(finish); });
  };
  // The new language's list is loaded whatever the host answers; its failure still reaches it.
  try {
    if (held && listener_) listener_->OnKarvelindOfferwallLoaded(0);
  } catch (...) {
    load();
    throw;
  }
  load();
}

void KarvelindOfferwall::BuildRefreshQuery(JsonNode& query, bool testMode, int64_t) {
  if (!testMode) return;
  JsonNode* providers = query.find("providers");
  if (!providers) providers = &query.set("providers", JsonNode::object());
  JsonNode karvelind = JsonNode::object();
  // Works on a copy of an existing "Karvelind" object, so its other members survive and "Market
  // ID" alone is added or replaced.
  if (const JsonNode* existing = providers->find("Karvelind")) {
    if (!existing->isObject()) throw Error(ErrorKind::InvalidCast, "\"providers\".\"Karvelind\" is not an object");
    karvelind = *existing;
  }
  karvelind.set("Market ID", JsonNode::integer(parameters_->Get<int32_t>(EKey::KARVELINDOFFERWALL_MARKET_ID)));
  providers->set("Karvelind", std::move(karvelind));
}

// --- the task queue ---

void KarvelindOfferwall::AddTask(NCOTask task) {
  {
    std::lock_guard lock(taskQueueLock_);
    // Token and queue entry are made under one lock, so token order is queue order. Raising
    // targetToken_ is also what cancels earlier tasks: they compare it with currentToken_.
    ++targetToken_;
    taskQueue_.emplace_back(targetToken_, std::move(task));
  }
  // 0 stands for an idle queue, so this call starts something only if no task is running;
  // otherwise the running task's Finish gets to the new entry.
  NextTask(0);
}

void KarvelindOfferwall::NextTask(int64_t lastToken) {
  services_->scheduler->post([self = shared_from_this(), lastToken] {
    std::pair<int64_t, NCOTask> next;
    {
      std::lock_guard lock(self->taskQueueLock_);
      // Lets just one caller advance the queue. Two tasks added while idle get tokens 1 and 2 and
      // post NextTask(0) twice: the first post takes task 1, the second finds currentToken_ at 1
      // and returns. When task 1 ends, NextTask(1) matches and takes task 2.
      if (self->currentToken_ != lastToken) return;
      if (self->taskQueue_.empty()) {
        // Back to idle; without this the NextTask(0) of a later AddTask would never match and the
        // queue would stand still.
        self->currentToken_ = 0;
        return;
      }
      next = std::move(self->taskQueue_.front());
      self->taskQueue_.pop_front();
      self->currentToken_ = next.first;
    }
    const int64_t token = next.first;
    // Shared by all copies of onFinish, since the function is copied into many callbacks; the
    // atomic exchange lets one of them through, even from different threads.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    Finish onFinish = [self, token, ended] {
      if (!ended->exchange(true)) self->NextTask(token);
    };
    try {
      // Runs outside the queue lock, because tasks check IsTaskCanceled, which takes it.
      next.second(onFinish);
    } catch (const std::exception& e) {
      self->services_->log->write(std::string("KarvelindOfferwall: a task failed to start: ") + e.what());
      onFinish();
    }
  });
}

bool KarvelindOfferwall::IsTaskCanceled() const {
  std::lock_guard lock(taskQueueLock_);
  // Meaningful only from within a running task. With task 1 running and task 2 queued it compares
  // 1 with 2 and is true; on an idle queue that has run tasks it is true as well.
  return currentToken_ != targetToken_;
}

void KarvelindOfferwall::runAsync(Finish onFinish, std::function<void(const Finish&)> body) {
  services_->scheduler->post([self = shared_from_this(), onFinish = std::move(onFinish), body = std::move(body)] {
    self->runGuarded(onFinish, body);
  });
}

void KarvelindOfferwall::runGuarded(const Finish& onFinish, const std::function<void(const Finish&)>& body) const {
  try {
    body(onFinish);
  } catch (const std::exception& e) {
    // Nothing after the hand-over of onFinish can raise, so this task has not ended yet.
    services_->log->write(std::string("KarvelindOfferwall: loading the list failed: ") + e.what());
    onFinish();
  }
}

// --- the list ---

void KarvelindOfferwall::RefreshAdsListSync(const Finish& onFinish) {
  if (IsTaskCanceled()) return onFinish();
  // The fallback may run from a later callback, outside the guard of this call, so it brings its
  // own guard to end the task if reading the saved list fails.
  RefreshAds(onFinish, [self = shared_from_this(), onFinish] {
    self->runGuarded(onFinish, [&](const Finish& finish) { self->loadSavedList(finish); });
  });
}

void KarvelindOfferwall::loadSavedList(const Finish& onFinish) {
  if (IsTaskCanceled()) return onFinish();
  const auto saved = services_->settings->get(kResponseKey);
  // A missing setting and one of another type both give null here.
  const std::string* text = saved ? std::get_if<std::string>(&*saved) : nullptr;
  if (!text) return onFinish();  // the current list stays
  const JsonNode ads = JsonNode::parse(*text);
  if (!ads.isArray()) throw Error(ErrorKind::Format, std::string("the saved \"") + kResponseKey + "\" is not a list");
  LoadAds(ads, false, onFinish, [self = shared_from_this(), onFinish](std::exception_ptr failure) {
    if (!failure) return;
    self->services_->log->write("KarvelindOfferwall: loading the saved list failed: " + whatOf(failure));
    // No further fallback exists, so the failed task ends here. On success LoadAds has already
    // seen to onFinish, hence the early return.
    onFinish();
  });
}

void KarvelindOfferwall::RefreshAds(const Finish& onFinish, std::function<void()> orSaved) {
  if (IsTaskCanceled()) return onFinish();
  JsonNode request = JsonNode::object();
  request.set("cm", JsonNode::text("appsWall"));
  request.set("market", JsonNode::integer(parameters_->Get<int32_t>(EKey::KARVELINDOFFERWALL_MARKET_ID)));
  auto onAnswer = [self = shared_from_this(), onFinish, orSaved](const std::optional<std::string>& answer) {
    self->runGuarded(onFinish, [&](const Finish& finish) { self->useAnswer(answer, finish, orSaved); });
  };
  try {
    communicator_->SendRequestAsync(std::move(request), true, onAnswer);
  } catch (const std::exception& e) {
    services_->log->write(std::string("KarvelindOfferwall: the \"appsWall\" request failed: ") + e.what());
    // A request that could not be sent takes the same path as one without an answer: the host is
    // told and the saved list is loaded.
    onAnswer(std::nullopt);
  }
}

void KarvelindOfferwall::useAnswer(const std::optional<std::string>& answer, const Finish& onFinish,
                                   const std::function<void()>& orSaved) {
  if (IsTaskCanceled()) return onFinish();  // the answer is dropped: neither loaded nor saved
  auto unusable = [self = shared_from_this(), orSaved](const std::string& why) {
    self->services_->log->write("KarvelindOfferwall: the \"appsWall\" answer cannot be used: " + why);
    self->postLoadFailed();
    orSaved();
  };
  if (!answer) {
    // Posted before the saved list is loaded, so the failure is queued ahead of that list's loaded
    // callback.
    postLoadFailed();
    return orSaved();
  }
  JsonNode ads;
  try {
    ads = JsonNode::parse(*answer);
    if (!ads.isArray()) throw Error(ErrorKind::Format, "the \"appsWall\" answer is not a list");
  } catch (const std::exception& e) {
    return unusable(e.what());
  }
  // Saved once its entries are through, also when a newer task cut them short; an entry that
  // fails the answer (even after an image came in) fails it whole, and the saved list stays.
  LoadAds(ads, true, onFinish, [self = shared_from_this(), text = *answer, unusable](std::exception_ptr failure) {
    if (failure) return unusable(whatOf(failure));
    try {
      self->services_->settings->set(kResponseKey, text);
    } catch (const std::exception& e) {
      // Only logged: the list is already handed over or the task overtaken, so falling back to the
      // saved list would be wrong here.
      self->services_->log->write(std::string("KarvelindOfferwall: the \"appsWall\" answer cannot be saved: ") +
                                  e.what());
    }
  });
}

// The state of one pass over the entries, kept alive by the callbacks while an image is fetched.
// It has no lock: one step works on it at a time. `ads` is a copy because the caller's node is
// gone by the time a download completes.
struct KarvelindOfferwall::Loading {
  JsonNode ads;
  bool update = false;
  Finish onFinish;
  LoadEnded ended;
  size_t next = 0;
  std::vector<std::shared_ptr<const KarvelindOfferwallAd>> list;
};

void KarvelindOfferwall::LoadAds(const JsonNode& ads, bool update, const Finish& onFinish, LoadEnded ended) {
  if (IsTaskCanceled()) {
    onFinish();
    return ended(nullptr);
  }
  auto loading = std::make_shared<Loading>();
  loading->ads = ads;
  loading->update = update;
  loading->onFinish = onFinish;
  loading->ended = std::move(ended);
  loading->list.reserve(ads.elements().size());
  loadNext(loading);
}

// Goes through the entries from loading->next on; an image being fetched continues it later, in
// imageFetched. Whichever way it ends, loading->ended is called once.
void KarvelindOfferwall::loadNext(const std::shared_ptr<Loading>& loading) {
  try {
    if (!loadEntries(loading)) return;  // goes on when the image is in
  } catch (...) {
    return loading->ended(std::current_exception());
  }
  // Outside the try block, so that an exception from `ended` itself cannot lead to a second call
  // of it.
  loading->ended(nullptr);
}

void KarvelindOfferwall::imageFetched(const std::shared_ptr<Loading>& loading, size_t index, bool fetched) {
  try {
    // An entry whose image did not arrive is skipped, and the pass goes on with the next one.
    if (fetched)
      if (auto ad = LoadAd(loading->ads.elements()[index])) loading->list.push_back(std::move(ad));
  } catch (...) {
    return loading->ended(std::current_exception());
  }
  loadNext(loading);
}

bool KarvelindOfferwall::loadEntries(const std::shared_ptr<Loading>& loading) {
  const Finish& onFinish = loading->onFinish;
  const auto& elements = loading->ads.elements();
  while (loading->next < elements.size()) {
    if (IsTaskCanceled()) {
      onFinish();
      return true;
    }
    // Advanced before the fetch, so the continuation resumes after this entry. If entry 0 of 3
    // needs its image, `next` is already 1 when imageFetched loads entry 0 and calls loadNext.
    const size_t index = loading->next++;
    if (loading->update) {
      const auto complete = UpdateAd(elements[index], [self = shared_from_this(), loading, index](bool fetched) {
        self->imageFetched(loading, index, fetched);
      });
      // `loading` must not be touched from here on: imageFetched may already be running on a pool
      // thread.
      if (!complete) return false;
      if (!*complete) continue;
    }
    if (auto ad = LoadAd(elements[index])) loading->list.push_back(std::move(ad));
  }
  auto publish = [self = shared_from_this(), list = std::move(loading->list), onFinish] {
    // Checked again because a newer task may have been queued between posting and running; the
    // published list then stays as it was.
    if (self->IsTaskCanceled()) return onFinish();
    size_t count = 0;
    {
      std::lock_guard lock(self->currentAdsLock_);
      self->currentAds_ = list;
      count = list.size();
    }
    // The queue goes on whatever the host answers.
    try {
      if (self->listener_) self->listener_->OnKarvelindOfferwallLoaded(static_cast<int32_t>(count));
    } catch (...) {
      onFinish();
      throw;
    }
    onFinish();
  };
  // `publish` ends the task itself when it runs, so onFinish is needed here just for a dropped
  // step.
  if (!post(std::move(publish))) onFinish();
  return true;
}

// --- the callback path ---

bool KarvelindOfferwall::post(std::function<void()> step) const {
  try {
    return AdSystem::Post(std::move(step));
  } catch (const std::exception& e) {
    services_->log->write(std::string("KarvelindOfferwall: the host's callback failed: ") + e.what());
    // A step that raised did run and has settled its task, so it must not be reported as dropped.
    return true;
  }
}

void KarvelindOfferwall::postLoadFailed() const {
  // Captures the listener alone, and the result is ignored, since this step carries no duty to
  // finish a task.
  post([listener = listener_] {
    if (listener) listener->OnKarvelindOfferwallLoadFailed();
  });
}

}  // namespace adsystem::impl
