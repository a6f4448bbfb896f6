// Deployment settings: the values a game's build fixes (package identity, the local folder, server
// hosts, social ids). They come from an optional JSON file named by $TESSERA_DEPLOYMENT, each
// overridable by the environment variable TESSERA_<NAME IN UPPER CASE>. docs/deployment.md lists
// every setting with its default.
//
// Thread rules: immutable after construction; read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class Error;

struct PackageVersion {
  uint16_t major = 0, minor = 0, build = 0, revision = 0;
};

class Deployment {
 public:
  // Reads $TESSERA_DEPLOYMENT (when set and not empty), then every TESSERA_<NAME> variable, which
  // wins over the file. The file holds one JSON object whose members are strings or numbers
  // (numbers are kept as their JSON text). A missing or malformed file raises
  // Error(InvalidArgument) naming the file.
  static std::shared_ptr<Deployment> fromEnvironment();

  // A deployment from explicit values only (tests): no file and no TESSERA_ variables are read.
  // The default local folder still follows $XDG_DATA_HOME and $HOME.
  static std::shared_ptr<Deployment> fromValues(std::map<std::string, std::string> values);

  // The raw value of setting `name`, or nullopt when neither the file nor the environment sets it.
  std::optional<std::string> find(const std::string& name) const;
  // The value of `name`, or `fallback`.
  std::string get(const std::string& name, const std::string& fallback) const;
  // The server host (a name or bracketed IPv6 address with an optional ":port") of setting `name`,
  // or `fallback`, in the normal form of normalizeHttpHost (url.h). A value that rule refuses (empty,
  // a NUL or other control character, "\", or anything that would reach into the path, query or
  // credentials of an address) raises Error(InvalidArgument) naming the setting, rather than send
  // requests somewhere unexpected.
  std::string host(const std::string& name, const std::string& fallback) const;
  // The whole decimal number (a size, a count, milliseconds) of setting `name`, or `fallback`; one
  // outside [min, max] is malformed.
  uint64_t wholeNumber(const std::string& name, uint64_t fallback, uint64_t min = 0,
                       uint64_t max = UINT64_MAX) const;

  // Typed settings of the platform itself. A malformed value raises Error(InvalidArgument) naming
  // the setting.
  std::string packageName() const;         // "package_name", default "tessera.game"; one path segment
  PackageVersion packageVersion() const;   // "package_version", four parts, default 1.0.0.0
  std::string localFolder() const;
  // The error for the malformed deployment `what` ("setting <name>" or "file <path>"), which is
  // logged with its name and `why` as it is made; `value` (" = \"...\"", or "") goes into the
  // error's text only, never into the log. Every malformed setting is raised through here.
  static Error malformed(const std::string& what, const std::string& value, const std::string& why);

  // "http_timeout_ms", default 100000: how long any HTTP request may take, start to last byte.
  std::chrono::milliseconds httpTimeout() const;         // "local_folder", absolute, default $XDG_DATA_HOME|~/.local/share/<package_name>

 private:
  explicit Deployment(std::map<std::string, std::string> values);
  std::map<std::string, std::string> values_;
  std::string dataHome_;  // $XDG_DATA_HOME or ~/.local/share as found at construction; may be empty

};

}  // namespace platform
