#include "MirelonJovex/check_for_update.h"
#include "MirelonJovex/windows_store_system_info.h"

#include <algorithm>
#include <charconv>

#include "platform/text.h"

namespace MirelonJovex {

namespace {

std::string storePageAddress(const platform::Deployment& deployment) {
  const std::string host = deployment.host(CheckForUpdate::kStoreHostSetting, CheckForUpdate::kDefaultStoreHost);
  const std::string id = deployment.get(CheckForUpdate::kStoreIdSetting, deployment.packageName());
  return "http://" + host + CheckForUpdate::kStorePath + "?id=" + platform::percentEncode(id, "-._~");
}

}  // namespace

std::shared_ptr<CheckForUpdate> CheckForUpdate::Create(std::shared_ptr<platform::Services> services,
                                                       std::shared_ptr<CheckForUpdateListener> listener) {
  std::string link;
  try {
    link = storePageAddress(*services->deployment);
  } catch (const std::exception& e) {
    services->log->write(std::string("CheckForUpdate: ") + e.what());
    throw;
  }
  return std::shared_ptr<CheckForUpdate>(new CheckForUpdate(std::move(services), std::move(listener), std::move(link)));
}

CheckForUpdate::CheckForUpdate(std::shared_ptr<platform::Services> services,
                               std::shared_ptr<CheckForUpdateListener> listener, std::string link)
    : services_(std::move(services)), listener_(std::move(listener)), UpdateCheckLink_(std::move(link)) {}

void CheckForUpdate::CheckVersions() {
  // Cleared before anything can fail, so an instance never checks twice.
  if (!onlyOnceCheckForUpdate_.exchange(false)) return;
  try {
    platform::HttpRequest request{platform::HttpMethod::Get, UpdateCheckLink_, {}, {}};
    request.maxBodyBytes = services_->deployment->wholeNumber(kMaxPageSetting, kDefaultMaxPageBytes);
    // The answer is read on a pool thread when it comes; no thread waits for it.
    services_->http->sendAsync(std::move(request), [self = shared_from_this()](std::exception_ptr error,
                                                                              platform::HttpResponse response) {
      if (!error) self->pageArrived(response);
    });
  } catch (...) {
    // A check that cannot start ends silently, like one whose download fails.
  }
}

void CheckForUpdate::pageArrived(const platform::HttpResponse& response) {
  try {
    if (!response.succeeded()) return;
    if (listener_) listener_->OnUpdateChecked(DownloadStringCompletedEventHandler(platform::toValidUtf8(response.body)));
  } catch (...) {
    // The listener's failures end the check without a word.
  }
}

bool CheckForUpdate::DownloadStringCompletedEventHandler(const platform::Text& html) const {
  try {
    if (!html) return false;
    const auto text = pageVersionText(*html);
    if (!text) return false;
    const auto page = parseVersion(*text);
    const auto installed = parseVersion(GetVersion());
    if (!page || !installed) return false;
    return *page > *installed;  // component by component, the first that differs deciding
  } catch (...) {
    return false;
  }
}

std::string CheckForUpdate::GetVersion() const { return WindowsStoreSystemInfo::GetCurrentPackageVersion(*services_->deployment); }

std::optional<std::string> CheckForUpdate::pageVersionText(std::string_view html) {
  // The version is what follows the first marker that has a "</div>" after it on its own line, up
  // to that "</div>". A marker whose line has none after it rules out the rest of that line, so
  // the page is read once whatever its lines hold.
  constexpr std::string_view kEnd = "</div>";
  for (size_t at = html.find(kVersionMarker); at != std::string_view::npos;) {
    const size_t start = at + kVersionMarker.size();
    const size_t lineEnd = std::min(html.find('\n', start), html.size());
    const std::string_view rest = html.substr(start, lineEnd - start);
    if (const size_t end = rest.find(kEnd); end != std::string_view::npos) return std::string(rest.substr(0, end));
    at = html.find(kVersionMarker, lineEnd);
  }
  return std::nullopt;
}

std::optional<std::vector<int64_t>> CheckForUpdate::parseVersion(std::string_view text) {
  // Blanks around the text are no part of it: a page may show " 2.0.0.0 ".
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::vector<int64_t> parts;
  size_t at = 0;
  for (;;) {
    const size_t dot = std::min(text.find('.', at), text.size());
    const std::string_view part = text.substr(at, dot - at);
    int32_t value = 0;
    const auto [next, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars takes a leading "-" but no "+"; a negative number is no component.
    if (part.empty() || ec != std::errc() || next != part.data() + part.size() || value < 0) return std::nullopt;
    parts.push_back(value);
    if (dot == text.size()) break;
    at = dot + 1;
  }
  if (parts.size() < 2 || parts.size() > 4) return std::nullopt;
  parts.resize(4, -1);
  return parts;
}

}  // namespace MirelonJovex
