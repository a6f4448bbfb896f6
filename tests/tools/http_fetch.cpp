/*
 * Performs one blocking HTTP request through a curl easy handle and collects the outcome in a
 * Reply. While curl_easy_perform runs, curl passes header lines and body pieces to two callbacks,
 * which append to that same Reply. Failures are not thrown: the caller reads the curl code, and
 * whatever arrived before the failure is kept.
 */
#include "http_fetch.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace devserver::test {
namespace {

// HTTP header names ignore case. The characters are taken as unsigned because tolower is undefined
// for negative values.
bool sameName(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Reply*>(user)->body.append(data, size * count);
  // curl aborts the transfer if a callback returns anything but the number of bytes it was given.
  return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  auto colon = line.find(':');
  // Skips the status line and the blank line that ends the headers. Splitting at the first colon
  // leaves later ones in the value.
  if (colon != std::string::npos && !line.starts_with("HTTP/")) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    static_cast<Reply*>(user)->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

}  // namespace

std::vector<std::string> Reply::values(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) out.push_back(value);
  }
  return out;
}

// Tells an absent header (nullopt) from an empty one, and returns the first of duplicates.
std::optional<std::string> Reply::header(const std::string& name) const {
  auto all = values(name);
  if (all.empty()) return std::nullopt;
  return all.front();
}

Reply fetch(const Request& request) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // Keeps curl from using signals for timeouts, which matters when fetch runs on a second thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  if (request.method == "HEAD") {
    // A HEAD sent merely as a custom method name would leave curl waiting for a body.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // curl does not copy this data; request outlives the transfer. The explicit size lets zero
    // bytes through.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body->size()));
  }
  reply.code = curl_easy_perform(curl);
  // Stays 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

std::string sha1Hex(const std::string& keyThenBody) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(keyThenBody.data()), keyThenBody.size(), digest);
  std::string hex;
  char pair[3];
  for (unsigned char byte : digest) {
    // Two digits with a leading zero, so 20 bytes always give 40 characters.
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

}  // namespace devserver::test
