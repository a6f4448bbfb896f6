#include "platform/deployment.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/errors.h"
#include "platform/log.h"
#include "platform/url.h"

extern char** environ;

namespace platform {

namespace {

constexpr std::string_view kPrefix = "TESSERA_";
constexpr std::string_view kFileVariable = "TESSERA_DEPLOYMENT";

// A variable that is set but empty counts as unset and gives the fallback.
std::string envOr(const char* name, std::string fallback = {}) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

Error malformedFile(const std::string& path, const std::string& why) {
  return Deployment::malformed("file " + path, "", why);
}

Error malformedSetting(const std::string& name, const std::string& value, const std::string& why) {
  return Deployment::malformed("setting " + name, " = \"" + printableText(value) + "\"", why);
}

void readFile(const std::string& path, std::map<std::string, std::string>& values) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw malformedFile(path, "cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, a syntax error yields a discarded value, which the next check turns into
  // an error naming the file.
  const auto json = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) throw malformedFile(path, "is not valid JSON");
  if (!json.is_object()) throw malformedFile(path, "must hold one JSON object");
  for (const auto& [name, value] : json.items()) {
    if (value.is_string()) {
      values[name] = value.get<std::string>();
    } else if (value.is_number()) {
      // The number's JSON text is kept, so 5000 is stored as "5000" and 1e3 as "1000.0", which
      // wholeNumber later rejects.
      values[name] = value.dump();
    } else {
      throw malformedFile(path, "setting " + name + " must be a string or a number");
    }
  }
}

// TESSERA_PACKAGE_NAME overrides package_name, and so on for every setting.
void readVariables(std::map<std::string, std::string>& values) {
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view variable(*entry);
    const size_t equals = variable.find('=');
    // The variable naming the file shares the prefix, so without this test it would become a
    // setting called "deployment".
    if (equals == std::string_view::npos || variable.substr(0, equals) == kFileVariable) continue;
    if (variable.substr(0, kPrefix.size()) != kPrefix || equals == kPrefix.size()) continue;
    // For TESSERA_PACKAGE_NAME=x the prefix is 8 long and '=' is at 20, which leaves the 12
    // characters PACKAGE_NAME.
    std::string name(variable.substr(kPrefix.size(), equals - kPrefix.size()));
    // File names keep their case while these are lowercased, so a variable overrides only a
    // lowercase member of the file. The cast is needed because tolower is undefined for negative
    // char values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    values[name] = std::string(variable.substr(equals + 1));
  }
}

}  // namespace

Error Deployment::malformed(const std::string& what, const std::string& value, const std::string& why) {
  // The host sees only a failure code, and some callers end silently, so the line is written here,
  // where every malformed value is found. It never holds the value, which may be a key or secret.
  static const std::shared_ptr<Log> log = makeStderrLog();
  log->write("deployment " + what + " is malformed: " + why);
  return Error(ErrorKind::InvalidArgument, "deployment " + what + value + ": " + why);
}

// When neither variable gives a directory, dataHome_ stays empty; that is an error only once
// localFolder needs the default.
Deployment::Deployment(std::map<std::string, std::string> values) : values_(std::move(values)) {
  const std::string xdg = envOr("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') {
    dataHome_ = xdg;  // A relative XDG_DATA_HOME is to be ignored.
  } else if (const std::string home = envOr("HOME"); !home.empty()) {
    dataHome_ = home + "/.local/share";
  }
}

std::shared_ptr<Deployment> Deployment::fromEnvironment() {
  std::map<std::string, std::string> values;
  if (const std::string path = envOr(kFileVariable.data()); !path.empty()) readFile(path, values);
  readVariables(values);
  // The constructor is private, so make_shared could not reach it.
  return std::shared_ptr<Deployment>(new Deployment(std::move(values)));
}

std::shared_ptr<Deployment> Deployment::fromValues(std::map<std::string, std::string> values) {
  return std::shared_ptr<Deployment>(new Deployment(std::move(values)));
}

std::optional<std::string> Deployment::find(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string Deployment::get(const std::string& name, const std::string& fallback) const {
  return find(name).value_or(fallback);
}

std::string Deployment::host(const std::string& name, const std::string& fallback) const {
  const std::string value = get(name, fallback);
  try {
    return normalizeHttpHost(value);
  } catch (const Error& e) {
    // The check's own reason quotes the value, so it goes into the error, never into the log line.
    throw Deployment::malformed("setting " + name, " (" + std::string(e.what()) + ")",
                                "must be a host name with an optional port");
  }
}

uint64_t Deployment::wholeNumber(const std::string& name, uint64_t fallback, uint64_t min, uint64_t max) const {
  const auto text = find(name);
  if (!text) return fallback;
  uint64_t value = 0;
  const auto [next, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (text->empty() || ec != std::errc() || next != text->data() + text->size())
    throw malformedSetting(name, *text, "must be a whole number");
  if (value < min || value > max)
    throw malformedSetting(name, *text, "must be a whole number from " + std::to_string(min) + " to " + std::to_string(max));
  return value;
}

std::chrono::milliseconds Deployment::httpTimeout() const {
  const uint64_t ms = wholeNumber("http_timeout_ms", 100000);
  // Zero is refused along with anything longer than a day, 24 * 3600 * 1000 = 86400000 ms.
  if (ms == 0 || ms > 24ull * 3600 * 1000) throw malformedSetting("http_timeout_ms", std::to_string(ms), "must be 1 to 86400000");
  return std::chrono::milliseconds(ms);
}

std::string Deployment::packageName() const {
  const std::string name = get("package_name", "tessera.game");
  // It names the local folder, so it must stay one path segment.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\0", 2)) != std::string::npos)
    throw malformedSetting("package_name", name, "must be a non-empty name without '/'");
  return name;
}

PackageVersion Deployment::packageVersion() const {
  const std::string text = get("package_version", "1.0.0.0");
  uint16_t parts[4] = {};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  // Each round reads one part and leaves `at` behind it, so the next must begin on a dot. "1.2.3"
  // fails in the fourth round, and "1.2.3.4.5" passes the loop but fails the end check with ".5"
  // left over.
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at == end || *at != '.') throw malformedSetting("package_version", text, "needs four parts a.b.c.d");
      ++at;
    }
    // from_chars takes no sign and stops at the first non-digit; the range check is its own.
    auto [next, ec] = std::from_chars(at, end, parts[i]);
    if (ec != std::errc() || next == at)
      throw malformedSetting("package_version", text, "each part must be a number from 0 to 65535");
    at = next;
  }
  if (at != end) throw malformedSetting("package_version", text, "needs four parts a.b.c.d");
  return PackageVersion{parts[0], parts[1], parts[2], parts[3]};
}

std::string Deployment::localFolder() const {
  // An explicit folder is used as it stands, without the package name appended or checked. The
  // default joins both, as in /home/u/.local/share/tessera.game.
  if (auto folder = find("local_folder")) {
    if (folder->empty() || folder->front() != '/') throw malformedSetting("local_folder", *folder, "must be an absolute path");
    return *folder;
  }
  if (dataHome_.empty())
    throw malformedSetting("local_folder", "", "has no default: neither XDG_DATA_HOME nor HOME is set");
  return dataHome_ + "/" + packageName();
}

}  // namespace platform
