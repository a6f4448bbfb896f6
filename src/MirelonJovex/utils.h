// Utils: the platform utilities' small conveniences. A text cache in local settings under the
// host's own keys, scheduled toasts, window settings, the e-mail text encoding and the newsletter
// e-mail through a "mailto:" URI, extended execution, GUIDs and the local folder's path.
//
// Utils keeps no state of its own: what outlives a call lies with the platform services.
//
// Thread rules: every call may come from any thread. Subscribe composes and launches its e-mail on
// the scheduler. The window settings are the application view's: the host calls them on the
// view's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/services.h"
#include "platform/text.h"

namespace MirelonJovex {

class Utils {
 public:
  // Deployment setting: the newsletter's e-mail address, the recipient of every Subscribe.
  static constexpr const char* kNewsletterSetting = "newsletter_address";

  // Runs `onConstruct` (the system-information cache's string initializer) and nothing else; its
  // failure is the construction's.
  Utils(std::shared_ptr<platform::Services> services, const std::function<void()>& onConstruct);

  // The cache: the value under `key`, unchanged and without a prefix. A null key raises
  // Error(NullPointer); a null value removes the entry, as storing null does on the platform.
  void SaveToCache(const platform::Text& key, const platform::Text& value);
  // The text form of the value under `key` (a number as its decimal text); "" when absent.
  std::string GetFromCache(const platform::Text& key);
  void DeleteFromCache(const platform::Text& key);

  // Schedules a toast `delayInSeconds` (fractions count) from now. Every failure is dropped: a
  // delay that is not a finite number within a century, or a time the platform refuses.
  void RegisterNotification(const platform::Text& title, const platform::Text& message, double delayInSeconds);
  // Removes every scheduled toast of the application, one by one from a snapshot; a failure
  // leaves the rest scheduled and is dropped.
  void RemoveAllNotifications();

  // Window settings, where the platform has them; every failure is dropped.
  static void SetLaunchInFullscreen(platform::Services& services);
  static void SetWindowMinSize(platform::Services& services, int32_t width, int32_t height);

  // Form-encodes the UTF-8 bytes of `strToEncode` (letters, digits and "-", ".", "_", "~" kept,
  // everything else as %XX), then writes spaces as spaces. A null text raises
  // Error(NullPointer).
  static std::string UrlEncodeForEmail(const platform::Text& strToEncode);

  // Starts, on the scheduler, the e-mail to the newsletter address with `msgTitle` as subject and
  // `msgBody` as body, and returns at once. Its failures (an empty title or body, no address
  // set, no mail application) are logged and reach the host no further.
  static void Subscribe(const std::shared_ptr<platform::Services>& services, const platform::Text& msgBody,
                        const platform::Text& msgTitle);

  // Launches the e-mail URI of MailtoUri and returns whether the platform opened it. Raises
  // Error(InvalidArgument) "<name> must not be null or emtpy" for an empty recipient, subject or
  // body, checked in that order.
  static bool SendEmailOverMailTo(platform::Ui& ui, const platform::Text& recipient, const platform::Text& cc,
                                  const platform::Text& bcc, const platform::Text& subject,
                                  const platform::Text& body);
  // "mailto:" + recipient + "?subject=" + subject + ["&cc=" + cc] + ["&bcc=" + bcc] + "&body=" +
  // body, cc and bcc left out when null or empty. Subject and body are encoded by
  // UrlEncodeForEmail and the addresses by encodeAddress, so no text can add a field or end the
  // URI; the blanks UrlEncodeForEmail keeps are written %20, as a URI holds no blanks.
  static std::string MailtoUri(std::string_view recipient, const platform::Text& cc, const platform::Text& bcc,
                               std::string_view subject, std::string_view body);
  // An e-mail address for a mailto URI: letters, digits and "@.-_~!$'*+," kept, the rest %XX.
  static std::string encodeAddress(std::string_view address);

  // Asks the platform for extended execution on a pool thread and returns at once. A denied
  // session is closed; an allowed one is left to the platform. Failures are logged.
  void ExtendExecutionTime();
  // The current region's two-letter ISO 3166 code.
  std::string GetDeviceRegionCountry();

  static std::string CreateGuid();
  static std::string GetAppDataFolderPath(platform::Services& services);

 private:
  std::shared_ptr<platform::Services> services_;
};

}  // namespace MirelonJovex
