// RequestJovex: one signed POST as the host describes it (address, JSON text, the signature that
// goes with it, and two delegates for the outcome). It has no behaviour of its own:
// UtilsJovex::PostRequest sends it. The library neither computes nor checks a signature; the host
// does both sides.
//
// Thread rules: every property may be read and written from any thread; a request in flight reads
// the delegates when it reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "GCS/property.h"
#include "platform/services.h"
#include "platform/text.h"
#include "tessera/gcs.h"

namespace GCS {

class RequestJovex {
 public:
  using OnSuccess = std::function<void(const std::string& data, const std::string& hash)>;
  using OnFail = std::function<void(const std::string& message, int32_t code)>;
  using ErrorCode = RequestErrorCode;

  Property<OnSuccess> onSuccessDelegate;
  Property<OnFail> onFailDelegate;
  Property<platform::Text> url;
  Property<platform::Text> data;
  Property<platform::Text> hash;
};

// Sends `request` as a POST of its data with "Content-Type: application/json" and its hash as
// "Content-Hash", and reports through its delegates, each read when it is called:
//   - a 2xx answer with a "Content-Hash": onSuccessDelegate(body, first "Content-Hash" value);
//   - any other status: onFailDelegate(reason phrase, or the standard one when the answer has none;
//     the status);
//   - a failure: onFailDelegate(its message; 601, 602 or 603 for a refused connection, an unresolved
//     name or a time-out, 0 for anything else: no or an unusable url, no data, no "Content-Hash");
//   - a failure of onSuccessDelegate is reported like any other, and so, once, is one of
//     onFailDelegate; a failure of that last report is written to the services' log.
// While UtilsJovex::connectedToInternet() is false every code is 600. The url and the data are
// checked on this thread, so their failures are reported before this returns; the exchange runs on
// the network engine and its outcome is reported on a scheduler work item. An answer longer than
// the deployment's "post_request_max_answer_bytes" fails as a transport failure (code Other).
// Nothing goes to the error log: the signature is the host's business.
inline constexpr const char* kMaxAnswerSetting = "post_request_max_answer_bytes";
inline constexpr uint64_t kDefaultMaxAnswerBytes = 8 * 1024 * 1024;
void postRequest(std::shared_ptr<platform::Services> services, std::shared_ptr<RequestJovex> request);

}  // namespace GCS
