#include "GCS/request_jovex.h"

#include <exception>

#include "GCS/utils_jovex.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/text.h"

namespace GCS {

namespace {

using Code = RequestJovex::ErrorCode;

constexpr const char* kContentHash = "Content-Hash";

// Only a platform::Error carries a result to map; another exception, such as a std::runtime_error
// from a delegate, becomes Other.
int32_t codeOf(const std::exception& failure) {
  const auto* error = dynamic_cast<const platform::Error*>(&failure);
  if (!error) return static_cast<int32_t>(Code::Other);
  switch (error->hresult()) {
    case platform::hr::WININET_E_TIMEOUT_: return static_cast<int32_t>(Code::Timeout);
    case platform::hr::WININET_E_NAME_NOT_RESOLVED_: return static_cast<int32_t>(Code::UnresolvedHost);
    case platform::hr::WININET_E_CANNOT_CONNECT_: return static_cast<int32_t>(Code::CannotConnect);
    default: return static_cast<int32_t>(Code::Other);
  }
}

// The code to report: its own while the device counts as connected, 600 otherwise.
int32_t reported(int32_t code) {
  return UtilsJovex::connectedToInternet() ? code : static_cast<int32_t>(Code::NoInternetConnection);
}

void reportFailure(platform::Services& services, const RequestJovex& request, const std::exception& failure) {
  try {
    if (const auto delegate = request.onFailDelegate.get()) delegate(failure.what(), reported(codeOf(failure)));
  } catch (const std::exception& e) {
    // The report was the request's last act; nobody is left to tell.
    services.log->write(std::string("RequestJovex: the failure delegate failed: ") + e.what());
  }
}

// Steps that may fail are reported through reportFailure, the failure delegate's own failure too.
void answered(platform::Services& services, const RequestJovex& request, std::exception_ptr error,
              const platform::HttpResponse& response) {
  try {
    if (error) std::rethrow_exception(error);
    if (response.succeeded()) {
      const auto hash = response.header(kContentHash);
      if (!hash) throw platform::Error(platform::ErrorKind::Failure, "the answer carries no Content-Hash");
      // What the server sends reaches the host as text: bytes that are not UTF-8 read as U+FFFD.
      if (const auto delegate = request.onSuccessDelegate.get())
        delegate(platform::toValidUtf8(response.body), platform::toValidUtf8(*hash));
      return;
    }
    const std::string reason =
        response.reason.empty() ? std::string(platform::standardReasonPhrase(response.status))
                                : platform::toValidUtf8(response.reason);
    if (const auto delegate = request.onFailDelegate.get()) delegate(reason, reported(response.status));
  } catch (const std::exception& e) {
    reportFailure(services, request, e);
  }
}

}  // namespace

void postRequest(std::shared_ptr<platform::Services> services, std::shared_ptr<RequestJovex> request) {
  platform::HttpRequest post;
  try {
    post.method = platform::HttpMethod::Post;
    const platform::Text url = request->url.get();
    if (!url) throw platform::Error(platform::ErrorKind::NullPointer, "the request has no url");
    post.url = *url;
    const platform::Text data = request->data.get();
    if (!data) throw platform::Error(platform::ErrorKind::NullPointer, "the request has no data");
    post.body = platform::toValidUtf8(*data);  // sent as JSON, so UTF-8
    post.headers = {{"Content-Type", "application/json"}, {kContentHash, request->hash.get().value_or("")}};
  } catch (const std::exception& e) {
    return reportFailure(*services, *request, e);
  }
  // The URL and the host's hash are checked here, so that a request that can never be sent is
  // reported before PostRequest returns, as a malformed address is.
  try {
    post = platform::checkedHttpRequest(std::move(post));
  } catch (const std::exception& e) {
    services->log->write(std::string("RequestJovex: not sent: ") + e.what());
    return reportFailure(*services, *request, e);
  }
  try {
    post.maxBodyBytes = services->deployment->wholeNumber(kMaxAnswerSetting, kDefaultMaxAnswerBytes);
  } catch (const std::exception& e) {
    return reportFailure(*services, *request, e);
  }
  // The answer is handled on a pool thread when it comes; no thread waits for it.
  auto& http = *services->http;
  http.sendAsync(std::move(post), [services = std::move(services), request = std::move(request)](
                                      std::exception_ptr error, platform::HttpResponse response) {
    answered(*services, *request, error, response);
  });
}

}  // namespace GCS
