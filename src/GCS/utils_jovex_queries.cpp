// UtilsJovex's device, system and package queries, the chunked settings cache and the hashes.
#include <algorithm>
#include <charconv>
#include <exception>

#include "GCS/downloader.h"
#include "GCS/utils_jovex.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace GCS {

namespace {

constexpr const char* kChunksSuffix = "~chunks";
constexpr size_t kHashBlockBytes = 256 * 1024;

// Changes only the bytes a to z, independent of any locale, so "en" becomes "EN" while digits and
// the bytes of multi-byte UTF-8 characters pass through as they are.
std::string upperAscii(std::string text) {
  for (auto& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// For the key "save" the chunks lie under "save~0", "save~1" and so on; a number follows the "~",
// so no chunk key can equal the count key "save~chunks".
std::string chunkKey(const std::string& key, int32_t index) { return key + "~" + std::to_string(index); }


// MD5 of the file at `path`; "" when it is missing or unreadable. Read in blocks, so a file
// larger than memory hashes too.
std::string fileHash(platform::Storage& storage, std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  if (!Downloader::FileExists(storage, path)) return "";
  try {
    const auto file = storage.openForRead(path);
    platform::Hasher hasher(platform::HashAlgorithm::Md5);
    std::string block(kHashBlockBytes, '\0');
    while (const size_t n = file->read(block.data(), block.size())) hasher.update(std::string_view(block).substr(0, n));
    return hasher.finishHex();
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

int32_t UtilsJovex::GetBuild() { return services_->deployment->packageVersion().build; }

std::string UtilsJovex::GetVersion() {
  const auto version = services_->deployment->packageVersion();
  return std::to_string(version.major) + "." + std::to_string(version.minor);
}

std::string UtilsJovex::GetDataHash(const platform::Text& data) {
  return platform::sha1Hex(platform::toValidUtf8(data.value_or("")));
}

std::string UtilsJovex::GetDeviceIdentifier() { return services_->device->deviceId(); }

std::string UtilsJovex::GetDeviceLanguage() { return upperAscii(services_->device->language()); }

std::string UtilsJovex::GetDeviceRegion() { return upperAscii(services_->device->homeRegion()); }

std::string UtilsJovex::GetDeviceModel() { return services_->device->productName(); }

std::string UtilsJovex::GetOSVersion() {
  const std::string text = services_->device->deviceFamilyVersion();
  uint64_t version = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, version);
  // Tested before the general check below, which would otherwise report a number that is too large
  // as a format error.
  if (ec == std::errc::result_out_of_range)
    throw platform::Error(platform::ErrorKind::Overflow, "the OS version \"" + text + "\" is too large");
  // from_chars stops at the first character that is not a digit, so "10.0" parses as 10 and is
  // refused only because `at` has not reached the end. A leading sign or space fails as well.
  if (text.empty() || ec != std::errc() || at != end)
    throw platform::Error(platform::ErrorKind::Format, "the OS version \"" + text + "\" is not a decimal number");
  std::string out;
  // The shift runs 48, 32, 16, 0 and must be signed, since the loop ends when it becomes -16.
  for (int shift = 48; shift >= 0; shift -= 16) {
    if (!out.empty()) out += '.';
    out += std::to_string((version >> shift) & 0xFFFF);
  }
  return out;
}

// The folder separator of the platform ("/" here), so that a host can append "DLC/x.bin".
std::string UtilsJovex::GetPathToRootFolder() { return services_->storage->localFolderPath() + "/"; }

uint64_t UtilsJovex::GetUpTime() { return services_->clock->upTime(); }

uint64_t UtilsJovex::GetFreeSpaceOnDevice() { return services_->storage->freeSpace(); }

std::string UtilsJovex::GetFileHash(const platform::Text& path) {
  return fileHash(*services_->storage, path.value_or(""));
}

void UtilsJovex::GetFileHashAsync(const AsyncHashJovex& asyncCheck) {
  auto delegate = asyncCheck.onFinish.get();
  std::string path = asyncCheck.path.get().value_or("");
  // The work item holds the services and its own delegate and path, not this object, so neither
  // the UtilsJovex nor the request needs to live until it runs.
  services_->scheduler->post([services = services_, delegate = std::move(delegate), path = std::move(path)] {
    const std::string hash = fileHash(*services->storage, path);
    // Tested after hashing, so without a delegate the file is still looked up and a failed look-up
    // is still logged.
    if (!delegate) return;
    try {
      delegate(hash);
    } catch (const std::exception& e) {
      services->log->write(std::string("AsyncHashJovex: the finish delegate failed: ") + e.what());
    }
  });
}

void UtilsJovex::PostRequest(std::shared_ptr<RequestJovex> request) {
  // Outcomes are reported through the request's own delegates, so a null request leaves only an
  // exception to tell the caller.
  if (!request) throw platform::Error(platform::ErrorKind::NullPointer, "PostRequest: no request");
  postRequest(services_, std::move(request));
}

// The pieces are views into the caller's buffer and are valid only as long as it is. With a chunk
// size of 4095, 10000 code units give pieces of 4095, 4095 and 1810; an empty text gives none.
std::vector<std::u16string_view> UtilsJovex::SplitString(std::u16string_view str, int32_t chunkSize) {
  // A size of 0 would never shorten `str` and the loop would not end; a negative one would turn
  // into a huge size_t.
  if (chunkSize < 1) throw platform::Error(platform::ErrorKind::OutOfRange, "SplitString: chunk size below 1");
  std::vector<std::u16string_view> chunks;
  while (!str.empty()) {
    const size_t piece = std::min(str.size(), static_cast<size_t>(chunkSize));
    chunks.push_back(str.substr(0, piece));
    str.remove_prefix(piece);
  }
  return chunks;
}

void UtilsJovex::SaveCache(const platform::Text& key, const platform::Text& value) {
  if (!key || !value) return;
  // Must stay alive until the changes are built, because `chunks` only points into it.
  const std::u16string text = platform::toUtf16(*value);
  const auto chunks = SplitString(text, CHUNK_SIZE);
  // One transaction: a reader, or the store after a crash, has the old text or the new one.
  std::vector<platform::SettingChange> changes;
  changes.reserve(chunks.size() + 1);
  // An empty text is stored as the count 0 with no chunks. The value has to be an int32_t, the
  // type chunkCount insists on when reading.
  changes.push_back({*key + kChunksSuffix, static_cast<int32_t>(chunks.size())});
  for (size_t i = 0; i < chunks.size(); ++i)
    changes.push_back({chunkKey(*key, static_cast<int32_t>(i)), platform::toUtf8(chunks[i])});
  services_->settings->apply(changes);
}

namespace {

// The count as LoadCache takes it: 0 for none; raises when it is not a 32-bit integer.
int32_t chunkCount(const std::optional<platform::SettingValue>& value, const std::string& countKey) {
  if (!value) return 0;
  const auto* count = std::get_if<int32_t>(&*value);
  if (!count)
    throw platform::Error(platform::ErrorKind::InvalidCast, "LoadCache: \"" + countKey + "\" is not a 32-bit integer");
  // A negative stored count is taken as 0, so LoadCache treats it as no text.
  return std::max(*count, 0);
}

}  // namespace

std::string UtilsJovex::LoadCache(const platform::Text& key) {
  if (!key) return "";
  auto& settings = *services_->settings;
  const std::string countKey = *key + kChunksSuffix;
  // This first reading only tells which keys to ask for; the text is built from the joint reading
  // in the loop.
  int32_t count = chunkCount(settings.get(countKey), countKey);
  // The count and its chunks are read together; when a SaveCache changed the count since it was
  // first read, the chunks are read again for the new one.
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts && count > 0; ++attempt) {
    std::vector<std::string> keys{countKey};
    keys.reserve(static_cast<size_t>(count) + 1);
    for (int32_t i = 0; i < count; ++i) keys.push_back(chunkKey(*key, i));
    const auto values = settings.getMany(keys);
    const int32_t stored = chunkCount(values[0], countKey);
    // If the first count was 3 and a save has since made it 2, the batch was requested with the
    // wrong keys, so it is dropped and read again for 2. A save that keeps the count does no harm,
    // as the batch then holds one whole text.
    if (stored != count) {
      count = stored;
      continue;
    }
    std::string text;
    for (int32_t i = 0; i < count; ++i) {
      // Index 0 holds the count, so chunk i is at i + 1, in `values` as in `keys`.
      const auto& chunk = values[static_cast<size_t>(i) + 1];
      if (!chunk)
        throw platform::Error(platform::ErrorKind::NullPointer, "LoadCache: the chunk \"" + keys[i + 1] + "\" is missing");
      const auto* piece = std::get_if<std::string>(&*chunk);
      if (!piece) throw platform::Error(platform::ErrorKind::InvalidCast, "LoadCache: the chunk \"" + keys[i + 1] + "\" is not a text");
      // A pair cut between two chunks joins again.
      platform::appendUtf8(text, *piece);
    }
    return text;
  }
  // Reached with 0 when there was no text from the start or a save emptied it between attempts; a
  // positive count here means that all eight attempts met a changed count.
  if (count <= 0) return "";
  throw platform::Error(platform::ErrorKind::Failure, "LoadCache: \"" + *key + "\" kept changing while it was read");
}

}  // namespace GCS
