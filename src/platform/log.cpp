#include "platform/log.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

class StderrLog : public Log {
 public:
  void write(std::string_view line) override {
    // One write() per line under a mutex, so lines never interleave; line breaks inside `line`
    // would split it, so they become spaces.
    std::string out = "tessera: ";
    out.reserve(out.size() + line.size() + 1);
    for (char c : line) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
    out.push_back('\n');
    std::lock_guard lock(mutex_);
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // Nowhere left to report a failing stderr.
      done += static_cast<size_t>(n);
    }
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<Log> makeStderrLog() { return std::make_shared<StderrLog>(); }

}  // namespace platform
