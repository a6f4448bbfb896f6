#include "adsystem/impl/video.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "platform/errors.h"

namespace adsystem::impl {

using platform::JsonNode;

namespace {

constexpr int32_t kVungle = 0;

// The member "Video" as text: "" when missing or null; other plain values as their JSON text.
std::string videoListText(const JsonNode& answer) {
  const JsonNode* member = answer.find("Video");
  if (!member || member->isNull()) return "";
  if (member->isText()) return std::string(member->asText());
  if (member->isObject() || member->isArray())
    throw platform::Error(platform::ErrorKind::InvalidCast, "\"Video\" is not a text");
  return member->toCompact();
}

std::string lowerCase(std::string text) {
  // Taking each character as unsigned char matters: tolower is undefined for the negative values
  // that non-ASCII bytes may have as plain char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

class Video::Interface final : public ModuleAdapter<Video> {
 public:
  using ModuleAdapter::ModuleAdapter;
};

Video::Video(std::shared_ptr<Communicator> communicator, std::shared_ptr<VideoListener> listener,
             std::shared_ptr<Parameters> parameters)
    : parameters_(std::move(parameters)), listener_(std::move(listener)), communicator_(std::move(communicator)) {
  providerIndices_.fill(PROVIDER_NONE);
  providerIndices_[static_cast<size_t>(EProviders::VUNGLE)] = kVungle;
}

std::shared_ptr<Video> Video::Create(std::shared_ptr<platform::Services> services,
                                     std::shared_ptr<Communicator> communicator,
                                     std::shared_ptr<VideoListener> listener, std::shared_ptr<Parameters> parameters) {
  if (!services || !communicator || !parameters)
    throw platform::Error(platform::ErrorKind::InvalidArgument, "Video needs a Communicator and Parameters");
  // The constructor is private, so make_shared could not call it; the adapter made next needs the
  // finished shared_ptr.
  std::shared_ptr<Video> video(new Video(std::move(communicator), std::move(listener), std::move(parameters)));
  video->inter_ = std::make_shared<Interface>(video);
  if (hasModuleFlag(*video->parameters_, EKey::VUNGLE_FLAGS, EModule::VIDEO))
    video->videoProviders_[kVungle] = findProvider<IVideoService>("Vungle", video->parameters_, services);
  for (auto& provider : video->videoProviders_)
    if (provider) provider->VideoAddListener(video->listener_);
  // Registration comes last, since from here on the Communicator's workers may call in.
  video->communicator_->SetModule(ECommunicatorModule::MODULE_VIDEO, registration(video, video->inter_.get()));
  return video;
}

// Asks every filled slot, whether or not the server's list names it.
bool Video::IsAvailable() {
  return std::any_of(videoProviders_.begin(), videoProviders_.end(),
                     [](const auto& provider) { return provider && provider->VideoAvailable(); });
}

void Video::Show() {
  // Holding this reference keeps the list alive and unchanged even if a refresh replaces it during
  // the loop.
  const auto list = priorityList();
  if (!list) return;
  for (int32_t slot : *list) {
    // PROVIDER_NONE is -1, which as a size_t index would fall far outside the array.
    if (slot == PROVIDER_NONE) continue;
    const auto& provider = videoProviders_[static_cast<size_t>(slot)];
    if (provider && provider->VideoAvailable()) {
      provider->VideoShow();
      return;
    }
  }
}

std::shared_ptr<const std::vector<int32_t>> Video::priorityList() const {
  std::lock_guard lock(listLock_);
  return providersPriorityList_;
}

void Video::BuildRefreshQuery(JsonNode& query, bool testMode, int64_t) {
  if (!testMode) return;
  ensureProviders(query);
  if (auto& vungle = videoProviders_[kVungle])
    reportProviderParameters(query, "Vungle", [&](JsonNode& container) { vungle->GetParameters(container); });
}

void Video::RefreshFromCache(const JsonNode& json, int64_t, int64_t) { applyVideoList(json); }

void Video::Refresh(const JsonNode& answer, int64_t) { applyVideoList(answer); }

void Video::applyVideoList(const JsonNode& answer) {
  const std::string text = videoListText(answer);
  // A missing or empty list keeps the previous one and triggers no loading.
  if (text.empty()) return;
  auto list = std::make_shared<std::vector<int32_t>>();
  size_t begin = 0;
  // Each comma ends one entry and unknown names keep their place: "Vungle,,Other" gives 0, -1, -1.
  // Case is ignored but blanks are not trimmed, so " vungle" gives -1.
  for (;;) {
    const size_t comma = text.find(',', begin);
    const std::string name = text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    list->push_back(lowerCase(name) == "vungle" ? providerIndices_[static_cast<size_t>(EProviders::VUNGLE)]
                                                : PROVIDER_NONE);
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  {
    std::lock_guard lock(listLock_);
    providersPriorityList_ = std::move(list);
  }
  // Loading starts after the new list is in place and the lock is released, so a listener that
  // calls Show from within VideoLoad sees that list and cannot deadlock on listLock_.
  for (auto& provider : videoProviders_)
    if (provider) provider->VideoLoad();
}

}  // namespace adsystem::impl
