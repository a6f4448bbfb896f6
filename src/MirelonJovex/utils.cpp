/*
 * Carries out small host requests through the platform services: text entries in local settings,
 * scheduled toasts, window preferences, mailto launches and extended execution. Cache calls check
 * their key first and let errors through, while the toast and window calls drop them. An e-mail
 * goes from Subscribe over the scheduler to SendEmailOverMailTo, which checks the texts, has
 * MailtoUri build the URI and launches it. Posted work captures shared ownership of the services,
 * because it may run after the call has returned.
 */
#include "MirelonJovex/utils.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/app_model.h"
#include "platform/crypto.h"
#include "platform/errors.h"

namespace MirelonJovex {

using platform::Error;
using platform::ErrorKind;

namespace {

// A toast further out than this is refused before its time could overflow the clock.
constexpr double kLongestToastDelaySeconds = 100.0 * 365 * 24 * 3600;

// The result refers to the string inside the caller's `key`, so it must not be kept beyond the
// life of that argument.
const std::string& requireKey(const platform::Text& key) {
  if (!key) throw Error(ErrorKind::NullPointer, "the cache key must not be null");
  if (key->empty()) throw Error(ErrorKind::InvalidArgument, "the cache key must not be empty");
  return *key;
}

void requireNotEmpty(const platform::Text& text, const char* name) {
  if (!text || text->empty()) throw Error(ErrorKind::InvalidArgument, std::string(name) + " must not be null or emtpy");
}

// Runs `step`, dropping whatever it raises: these calls report nothing to the host.
template <class Step>
void ignoringFailures(Step step) {
  try {
    step();
  } catch (...) {
  }
}

}  // namespace

Utils::Utils(std::shared_ptr<platform::Services> services, const std::function<void()>& onConstruct)
    : services_(std::move(services)) {
  // An empty function is skipped, since calling one throws std::bad_function_call.
  if (onConstruct) onConstruct();
}

void Utils::SaveToCache(const platform::Text& key, const platform::Text& value) {
  const std::string& name = requireKey(key);
  // Only null removes the entry. An empty text is stored as an entry of its own, although
  // GetFromCache returns "" in both cases.
  if (!value) return services_->settings->remove(name);
  services_->settings->set(name, *value);
}

std::string Utils::GetFromCache(const platform::Text& key) {
  const auto value = services_->settings->get(requireKey(key));
  if (!value) return {};
  return std::visit(
      [](const auto& v) -> std::string {
        // The choice must be made at compile time: std::to_string has no overload for a string, so
        // a plain if would not compile.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
          return v;
        } else {
          return std::to_string(v);
        }
      },
      *value);
}

void Utils::DeleteFromCache(const platform::Text& key) { services_->settings->remove(requireKey(key)); }

void Utils::RegisterNotification(const platform::Text& title, const platform::Text& message, double delayInSeconds) {
  ignoringFailures([&] {
    // NaN would pass the size test, as its comparisons are false, so finiteness is tested too. The
    // bound is 3,153,600,000 seconds either way, and negative delays within it go on to the
    // platform. The throw only leaves the step: ignoringFailures catches it and no toast is added.
    if (!std::isfinite(delayInSeconds) || std::fabs(delayInSeconds) > kLongestToastDelaySeconds)
      throw Error(ErrorKind::Overflow, "the toast's delay cannot be added to the current time");
    // Going through a duration of double keeps fractions, so 2.5 means two and a half seconds, cut
    // to the clock's tick.
    const auto delay =
        std::chrono::duration_cast<platform::WallClock::duration>(std::chrono::duration<double>(delayInSeconds));
    // A null text is the empty text on the platform.
    services_->ui->addToSchedule({title.value_or(""), message.value_or(""), platform::WallClock::now() + delay});
  });
}

void Utils::RemoveAllNotifications() {
  ignoringFailures([&] {
    const auto scheduled = services_->ui->scheduledToasts();
    for (size_t i = 0; i < scheduled.size(); ++i) services_->ui->removeFromSchedule(scheduled[i].id);
  });
}

void Utils::SetLaunchInFullscreen(platform::Services& services) {
  ignoringFailures([&] { services.ui->setPreferredLaunchWindowingMode(platform::WindowingMode::FullScreen); });
}

void Utils::SetWindowMinSize(platform::Services& services, int32_t width, int32_t height) {
  ignoringFailures([&] {
    services.ui->setPreferredMinSize({static_cast<double>(width), static_cast<double>(height)});
  });
}

std::string Utils::UrlEncodeForEmail(const platform::Text& strToEncode) {
  if (!strToEncode) throw Error(ErrorKind::NullPointer, "the text to encode must not be null");
  // The form encoding with its "+" for a space turned back into a space, in one pass: a literal
  // "+" is %2B either way.
  return platform::percentEncode(*strToEncode, "-._~ ");
}

void Utils::Subscribe(const std::shared_ptr<platform::Services>& services, const platform::Text& msgBody,
                      const platform::Text& msgTitle) {
  const platform::Text recipient = services->deployment->get(kNewsletterSetting, "");
  // The recipient is read before posting, so a failing deployment lookup reaches the caller, not
  // the work item. The texts are captured by copy because the caller's references may be gone when
  // the work runs.
  services->scheduler->post([services, recipient, msgBody, msgTitle] {
    SendEmailOverMailTo(*services->ui, recipient, std::nullopt, std::nullopt, msgTitle, msgBody);
  });
}

bool Utils::SendEmailOverMailTo(platform::Ui& ui, const platform::Text& recipient, const platform::Text& cc,
                                const platform::Text& bcc, const platform::Text& subject, const platform::Text& body) {
  requireNotEmpty(recipient, "recipient");
  requireNotEmpty(subject, "subject");
  requireNotEmpty(body, "body");
  return ui.launchUri(MailtoUri(*recipient, cc, bcc, *subject, *body));
}

std::string Utils::MailtoUri(std::string_view recipient, const platform::Text& cc, const platform::Text& bcc,
                             std::string_view subject, std::string_view body) {
  auto encoded = [](std::string_view text) {
    std::string out;
    // A blank is the one character still needing an escape here: "Hi & bye" comes back as "Hi %26
    // bye" and leaves as "Hi%20%26%20bye".
    for (const char c : UrlEncodeForEmail(std::string(text))) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
  };
  // The subject is written first and unconditionally, so it carries the "?" and each later field
  // can start with "&" whether or not cc and bcc are there.
  std::string uri = "mailto:" + encodeAddress(recipient) + "?subject=" + encoded(subject);
  if (cc && !cc->empty()) uri += "&cc=" + encodeAddress(*cc);
  if (bcc && !bcc->empty()) uri += "&bcc=" + encodeAddress(*bcc);
  return uri + "&body=" + encoded(body);
}

// The comma is kept, so a comma-separated list stays a list. "?", "&" and "=" are escaped and
// cannot start another field.
std::string Utils::encodeAddress(std::string_view address) { return platform::percentEncode(address, "@.-_~!$'*+,"); }

std::string Utils::CreateGuid() { return platform::newRandomGuid(); }

std::string Utils::GetAppDataFolderPath(platform::Services& services) { return services.storage->localFolderPath(); }

void Utils::ExtendExecutionTime() {
  // A local copy lets the work item hold the services without capturing `this`, which may be
  // destroyed before the work runs.
  auto services = services_;
  services->scheduler->post([services] {
    try {
      auto session = services->appModel->createExtendedExecutionSession();
      session->setReason(platform::ExtendedExecutionReason::Unspecified);
      // An allowed session is left to the platform, which ends it; dropping it does not close it.
      if (session->requestExtension() != platform::ExtendedExecutionResult::Allowed) session->close();
    } catch (const std::exception& e) {
      services->log->write(std::string("Utils::ExtendExecutionTime ") + e.what());
    }
  });
}

std::string Utils::GetDeviceRegionCountry() { return services_->device->homeRegion(); }

}  // namespace MirelonJovex
