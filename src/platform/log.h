// The library's own diagnostic log (not a component's logging channel). One call writes one whole
// line; lines from several threads never interleave. Secrets are never passed here.
#pragma once

#include <memory>
#include <string_view>

namespace platform {

class Log {
 public:
  virtual ~Log() = default;
  virtual void write(std::string_view line) = 0;
};

// Writes each line to standard error with a "tessera: " prefix.
std::shared_ptr<Log> makeStderrLog();

}  // namespace platform
