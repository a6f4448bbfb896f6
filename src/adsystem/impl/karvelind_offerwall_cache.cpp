// The offer wall's cache: one folder per entry, "KarvelindOfferwall\<AppID>\<language>", holding
// the entry as "cache.json", an empty version marker "<h>.hash" and the entry's image. A folder is
// valid when the three files exist; the "h" value is the entry's version.
//
// The names that form paths come from the server ("AppID", "h", the image's file name) and from the
// host (the language). Each must name exactly one folder or file inside the entry's folder, so a
// value that could name more (a separator, a colon, "." or "..") is refused before the disk is
// touched, and the storage layer refuses anything that would leave the local folder all the same.
#include <charconv>
#include <string>

#include "adsystem/impl/karvelind_offerwall.h"
#include "adsystem/impl/utils.h"
#include "platform/errors.h"

namespace adsystem::impl {

using platform::Error;
using platform::ErrorKind;
using platform::JsonNode;
using platform::Text;

namespace {

constexpr const char* kCopyName = "cache.json";
constexpr const char* kPartialImageName = "image.tmp";

// A member read as text: a JSON text as it is, a number as its decimal text, missing or null as
// null. Anything else raises Error(InvalidCast).
Text memberText(const JsonNode& entry, const char* key) {
  const JsonNode* member = entry.find(key);
  if (!member || member->isNull()) return std::nullopt;
  if (member->isText()) return std::string(member->asText());
  if (member->isInteger()) return std::to_string(member->asInt64());
  if (member->isFloat()) {
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, member->asDouble()).ptr;
    return std::string(digits, end);
  }
  throw Error(ErrorKind::InvalidCast, std::string("\"") + key + "\" is not a text");
}

// Whether the "h" text could name anything but a file inside the entry's folder.
bool namesMoreThanAFile(const Text& h) { return h && h->find_first_of("/\\:") != std::string::npos; }

// Whether `name` names exactly one folder below its parent.
bool isOneFolderName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// An absolute URI: a scheme (a letter, then letters, digits, "+", "-", "."), a colon and more,
// without blanks or control characters; an http or https one must also have a host.
bool isAbsoluteUri(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  const char first = text[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (size_t i = 1; i < colon; ++i)
    if (!isSchemeChar(text[i])) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  const std::string_view scheme(text.data(), colon);
  if (equalsIgnoringCase(scheme, "http") || equalsIgnoringCase(scheme, "https")) {
    try {
      platform::checkHttpUrl(text);
    } catch (const Error&) {
      return false;
    }
  }
  return true;
}

}  // namespace

Text KarvelindOfferwall::GetTextureName(const Text& textureUrl) {
  if (!textureUrl) return std::nullopt;
  const size_t separator = textureUrl->find_last_of("/\\");
  std::string name = separator == std::string::npos ? *textureUrl : textureUrl->substr(separator + 1);
  if (name.empty()) return std::nullopt;
  return name;
}

ETextureTypes KarvelindOfferwall::GetTextureType(const Text& textureName) {
  if (!textureName) return ETextureTypes::UNKNOWN;
  const size_t dot = textureName->rfind('.');
  if (dot == std::string::npos) return ETextureTypes::UNKNOWN;
  const std::string_view extension = std::string_view(*textureName).substr(dot);
  if (equalsIgnoringCase(extension, ".jpg")) return ETextureTypes::JPEG;
  if (equalsIgnoringCase(extension, ".png")) return ETextureTypes::PNG;
  return ETextureTypes::UNKNOWN;
}

std::string KarvelindOfferwall::entryFolder(int32_t appId) const {
  Text language;
  {
    std::lock_guard lock(currentAdsLock_);
    language = language_;
  }
  if (!language)
    throw Error(ErrorKind::InvalidOperation, "KarvelindOfferwall: no language is set, so no cache folder can be named");
  if (!isOneFolderName(*language))
    throw Error(ErrorKind::InvalidOperation,
                "KarvelindOfferwall: the language \"" + *language + "\" cannot name a cache folder");
  return std::string(kCacheFolder) + "\\" + std::to_string(appId) + "\\" + *language;
}

bool KarvelindOfferwall::FileExists(const std::string& path) const {
  try {
    return services_->storage->fileExists(path);
  } catch (const std::exception&) {
    return false;  // an unusable name names no file
  }
}

void KarvelindOfferwall::DeleteDirectoryRecursively(const std::string& path) const {
  services_->storage->deleteFolder(path);
}

void KarvelindOfferwall::downloadImage(const std::string& url, const std::string& path,
                                       std::function<void(std::exception_ptr failure)> done) const {
  platform::checkHttpUrl(url);  // http and https only
  platform::HttpRequest request;
  request.method = platform::HttpMethod::Get;
  request.url = url;
  request.maxBodyBytes = services_->deployment->wholeNumber(kMaxImageSetting, kDefaultMaxImageBytes);
  // The file is opened and written on the engine's thread, one write per delivery; the rename
  // waits for the completion on the pool.
  auto file = std::make_shared<std::unique_ptr<platform::WritableFile>>();
  // A short name of its own in the image's folder: the image's name may take all the 255 bytes a
  // name can have, and no marker ("<h>.hash"), copy or image ever ends in ".tmp".
  const std::string partial = path.substr(0, path.rfind('\\') + 1) + kPartialImageName;
  services_->http->streamAsync(
      std::move(request),
      [storage = services_->storage, file, partial](const platform::HttpResponse& head) {
        if (!head.succeeded()) return false;
        *file = storage->openForWrite(partial);
        return true;
      },
      [file](std::string_view chunk) {
        (*file)->write(chunk);
        return true;
      },
      [storage = services_->storage, file, partial, path, done = std::move(done)](std::exception_ptr error,
                                                                                   platform::HttpResponse response) {
        try {
          if (error) std::rethrow_exception(error);
          if (!response.succeeded() || !*file)
            throw Error(ErrorKind::Failure, "the image request answered " + std::to_string(response.status));
          file->reset();
          storage->renameReplacing(partial, path);
        } catch (...) {
          file->reset();
          error = std::current_exception();
        }
        done(error);
      });
}

void KarvelindOfferwall::dropEntry(int32_t appId, const std::string& path, const std::string& why) const {
  services_->log->write("KarvelindOfferwall: entry " + std::to_string(appId) + " is left out, " + why);
  try {
    DeleteDirectoryRecursively(path);
  } catch (const std::exception& e) {
    services_->log->write(std::string("KarvelindOfferwall: ") + e.what());
  }
}

std::optional<bool> KarvelindOfferwall::UpdateAd(const JsonNode& ad, std::function<void(bool complete)> onFetched) {
  const int32_t appId = Utils::OptIntFromJson(&ad, Text("AppID"), 0);
  const std::string textureUrl = memberText(ad, "Icon").value_or("");
  const Text imageName = GetTextureName(textureUrl);
  const ETextureTypes type = GetTextureType(imageName);
  const Text h = memberText(ad, "h");
  if (appId == 0 || type == ETextureTypes::UNKNOWN || namesMoreThanAFile(h)) return false;

  const std::string path = entryFolder(appId);
  const std::string marker = path + "\\" + h.value_or("") + ".hash";
  const std::string image = path + "\\" + *imageName;
  const std::string copy = path + "\\" + kCopyName;
  if (FileExists(marker) && FileExists(image) && FileExists(copy)) return true;

  DeleteDirectoryRecursively(path);
  services_->storage->createFolder(path);
  try {
    services_->storage->openForWrite(marker);
    services_->storage->openForWrite(copy)->write(ad.toCompact());
    // The image comes last and appears only when whole: a folder with all three files is complete.
    downloadImage(textureUrl, image,
                  [self = shared_from_this(), appId, path, onFetched = std::move(onFetched)](std::exception_ptr failure) {
                    if (failure) {
                      try {
                        std::rethrow_exception(failure);
                      } catch (const std::exception& e) {
                        self->dropEntry(appId, path, std::string("it cannot be cached: ") + e.what());
                      } catch (...) {
                        self->dropEntry(appId, path, "it cannot be cached");
                      }
                    }
                    onFetched(!failure);
                  });
    return std::nullopt;
  } catch (const std::exception& e) {
    dropEntry(appId, path, std::string("it cannot be cached: ") + e.what());
  }
  return false;
}

std::shared_ptr<const KarvelindOfferwallAd> KarvelindOfferwall::LoadAd(const JsonNode& ad) {
  const int32_t appId = Utils::OptIntFromJson(&ad, Text("AppID"), 0);
  if (appId == 0) return nullptr;
  const std::string path = entryFolder(appId);
  try {
    const JsonNode json = JsonNode::parse(services_->storage->readFile(path + "\\" + kCopyName));
    const Text h = memberText(json, "h");
    if (namesMoreThanAFile(h) || !FileExists(path + "\\" + h.value_or("") + ".hash"))
      throw Error(ErrorKind::Failure, "its version marker is missing");
    const Text imageName = GetTextureName(memberText(json, "Icon"));
    if (!imageName || !FileExists(path + "\\" + *imageName)) throw Error(ErrorKind::Failure, "its image is missing");
    const ETextureTypes type = GetTextureType(imageName);
    if (type == ETextureTypes::UNKNOWN) throw Error(ErrorKind::Failure, "its image is neither JPEG nor PNG");
    const Text link = memberText(json, "Link");
    if (!link || !isAbsoluteUri(*link)) throw Error(ErrorKind::Format, "its \"Link\" is not an absolute URI");
    const std::string texturePath =
        platform::resolveLocalPath(services_->storage->localFolderPath(), path + "\\" + *imageName, true);
    return std::make_shared<const KarvelindOfferwallAd>(memberText(json, "Name"), memberText(json, "Desc"),
                                                        texturePath, type, link);
  } catch (const std::exception& e) {
    dropEntry(appId, path, std::string("it cannot be loaded: ") + e.what());
  }
  return nullptr;
}

}  // namespace adsystem::impl
