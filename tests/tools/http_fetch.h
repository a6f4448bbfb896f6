#pragma once
// A libcurl client for the development server's tests: one request, everything of the answer
// kept (status, headers in order with duplicates, body bytes, curl's outcome).

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devserver::test {

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::vector<std::string> values(const std::string& name) const;
  std::optional<std::string> header(const std::string& name) const;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value", sent in this order
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{10000};
};

Reply fetch(const Request& request);

// Lowercase hex SHA-1 of key + body, computed independently of the server's code.
std::string sha1Hex(const std::string& keyThenBody);

}  // namespace devserver::test
