// The libcurl client. Every CURLcode is translated here, in classify(), and nowhere else.
#include <curl/curl.h>

#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/errors.h"
#include "platform/http.h"

namespace platform {
namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw Error(ErrorKind::Failure, "libcurl could not be initialised");
  });
}

const char* methodName(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Head: return "HEAD";
  }
  return "?";
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

Error classify(CURLcode code, HttpMethod method, const char* detail) {
  std::string message = std::string("HTTP ") + methodName(method) + " failed: ";
  message += (detail && *detail) ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error(ErrorKind::Failure, hr::WININET_E_TIMEOUT_, message);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error(ErrorKind::Failure, hr::WININET_E_NAME_NOT_RESOLVED_, message);
    case CURLE_COULDNT_CONNECT:
      return Error(ErrorKind::Failure, hr::WININET_E_CANNOT_CONNECT_, message);
    case CURLE_PARTIAL_FILE:
      return Error(ErrorKind::Failure, E_FAIL,
                   message + " (the connection closed before the whole body arrived)");
    default:
      return Error(ErrorKind::Failure, E_FAIL, message);
  }
}

// State of one transfer, reached from curl's C callbacks.
struct Transfer {
  HttpResponse response;
  const HttpClient::OnHeaders* onHeaders = nullptr;  // null: keep the body in response.body
  const HttpClient::OnChunk* onChunk = nullptr;
  bool headersDelivered = false;
  std::exception_ptr failure;  // from a callback; rethrown once curl has returned

  bool streaming() const { return onChunk != nullptr; }

  // Hands the head to the caller once; false when the caller wants no body.
  bool deliverHeaders() {
    if (headersDelivered) return true;
    headersDelivered = true;
    return !*onHeaders || (*onHeaders)(response);
  }
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 100 Continue or a redirect): only the last one counts.
    t.response.headers.clear();
    t.response.reason.clear();
    t.response.status = 0;
    std::string_view rest = trim(line);
    const size_t firstBlank = rest.find(' ');
    if (firstBlank != std::string_view::npos) {
      rest = rest.substr(firstBlank + 1);
      const size_t secondBlank = rest.find(' ');
      std::string_view code = rest.substr(0, secondBlank);
      int status = 0;
      for (char c : code) status = (c >= '0' && c <= '9') ? status * 10 + (c - '0') : status;
      t.response.status = status;
      if (secondBlank != std::string_view::npos) t.response.reason = trim(rest.substr(secondBlank + 1));
    }
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    if (!t.response.headers.empty()) {  // an obsolete folded continuation line
      auto& value = t.response.headers.back().value;
      value += ' ';
      value += trim(line);
    }
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    t.response.headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!t.streaming()) {
    t.response.body.append(data, length);
    return length;
  }
  try {
    if (!t.deliverHeaders() || !(*t.onChunk)(std::string_view(data, length))) {
      t.response.stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } catch (...) {
    t.failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) { initCurlOnce(); }

  HttpResponse send(const HttpRequest& request) override {
    Transfer transfer;
    return perform(request, transfer);
  }

  HttpResponse stream(const HttpRequest& request, const OnHeaders& onHeaders,
                      const OnChunk& onChunk) override {
    Transfer transfer;
    transfer.onHeaders = &onHeaders;
    transfer.onChunk = &onChunk;
    perform(request, transfer);
    // An empty body gives no chunk, so the head may not have been seen yet.
    if (!transfer.response.stopped) transfer.deliverHeaders();
    return transfer.response;
  }

 private:
  HttpResponse& perform(const HttpRequest& request, Transfer& transfer) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw Error(ErrorKind::OutOfMemory, "libcurl could not create a request");
    CURL* c = curl.get();
    char detail[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, CurlDeleter> headers;
    bool expectSet = false;
    for (const auto& h : request.headers) {
      expectSet = expectSet || equalsIgnoringCase(h.name, "Expect");
      // "Name:" would remove the header; "Name;" sends it with an empty value.
      const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      addHeader(headers, line);
    }
    // Without this curl holds back a larger POST body waiting for "100 Continue".
    if (request.method == HttpMethod::Post && !expectSet) addHeader(headers, "Expect:");

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    switch (request.method) {
      case HttpMethod::Get:
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        break;
      case HttpMethod::Head:
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        break;
      case HttpMethod::Post:
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        break;
    }

    const CURLcode code = curl_easy_perform(c);
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (code == CURLE_WRITE_ERROR && transfer.response.stopped) return transfer.response;
    if (code != CURLE_OK) throw classify(code, request.method, detail);
    long status = 0;
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0)
      transfer.response.status = static_cast<int>(status);
    return transfer.response;
  }

  static void addHeader(std::unique_ptr<curl_slist, CurlDeleter>& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw Error(ErrorKind::OutOfMemory, "libcurl could not add a request header");
    list.release();
    list.reset(grown);
  }

  std::chrono::milliseconds timeout_;
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalsIgnoringCase(h.name, name)) return h.value;
  return std::nullopt;
}

std::vector<std::string> HttpResponse::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& h : headers)
    if (equalsIgnoringCase(h.name, name)) values.push_back(h.value);
  return values;
}

// Interim: the exchange runs on a thread of its own until the network engine drives every request.
void HttpClient::sendAsync(HttpRequest request, Completion onDone) {
  std::thread([this, request = std::move(request), onDone = std::move(onDone)] {
    HttpResponse response;
    std::exception_ptr error;
    try {
      response = send(request);
    } catch (...) {
      error = std::current_exception();
    }
    onDone(error, std::move(response));
  }).detach();
}

void HttpClient::streamAsync(HttpRequest request, OnHeaders onHeaders, OnChunk onChunk, Completion onDone) {
  std::thread([this, request = std::move(request), onHeaders = std::move(onHeaders), onChunk = std::move(onChunk),
               onDone = std::move(onDone)] {
    HttpResponse response;
    std::exception_ptr error;
    try {
      response = stream(request, onHeaders, onChunk);
    } catch (...) {
      error = std::current_exception();
    }
    onDone(error, std::move(response));
  }).detach();
}

std::string_view standardReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

void checkHttpUrl(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) throw Error(ErrorKind::OutOfMemory, "libcurl could not parse a URL");
  auto refuse = [&](const char* why) {
    return Error(ErrorKind::InvalidArgument, "unusable URL \"" + url + "\": " + why);
  };
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) throw refuse("not an absolute URL");
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) throw refuse("no scheme");
  const std::string schemeText = scheme;
  curl_free(scheme);
  if (schemeText != "http" && schemeText != "https") throw refuse("only http and https are supported");
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) throw refuse("no host");
  const bool hasHost = host && *host;
  curl_free(host);
  if (!hasHost) throw refuse("no host");
}

std::shared_ptr<HttpClient> makeCurlHttpClient(std::chrono::milliseconds timeout) {
  return std::make_shared<CurlHttpClient>(timeout);
}

}  // namespace platform
