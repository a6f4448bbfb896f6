// tessera-devserver: the development ad server and file host, for game developers and the demo.
// See README.md beside this file.

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "content_hash.h"
#include "dev_server.h"

namespace {

constexpr std::string_view kUsage =
    "usage: tessera-devserver [--port N] [--secret KEY] [--script FILE] [--files DIR] [--record FILE]\n"
    "                         [--request-time-limit S] [--max-body-bytes N]\n"
    "\n"
    "Serves the ad protocol on http://127.0.0.1:PORT/UDS/update_hd.php and the files of DIR under\n"
    "http://127.0.0.1:PORT/files/. Runs until SIGINT or SIGTERM.\n"
    "\n"
    "  --port N                port on 127.0.0.1 (default: a free one, printed when ready)\n"
    "  --secret KEY            signing key of requests and answers, UTF-8 text (default: empty)\n"
    "  --script FILE           JSON answer script, see README.md\n"
    "  --files DIR             folder served under /files/\n"
    "  --record FILE           append every request to FILE as one JSON line\n"
    "  --request-time-limit S  seconds a request may take to arrive, head and body (default 10)\n"
    "  --max-body-bytes N      longest request body taken; longer ones get 413 (default 1048576)\n"
    "  --help                  show this text\n"
    "\n"
    "Exit status: 0 after a stop by signal, 1 when it cannot start, 2 for a wrong command line.\n";

// A whole number from `least` to `most`, or nothing.
std::optional<std::uint64_t> number(const std::string& text, std::uint64_t least, std::uint64_t most) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) return {};
  std::uint64_t n = std::stoull(text);
  if (n < least || n > most) return {};
  return n;
}

// Exit status 2 marks a bad command line, while failures after parsing return 1.
int usageError(const std::string& message) {
  std::cerr << "tessera-devserver: " << message << "\n\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  devserver::Options options;
  // Nothing is held for requests(): a developer's server may run for days.
  options.keepRequests = false;
  std::string scriptFile;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg != "--port" && arg != "--secret" && arg != "--script" && arg != "--files" && arg != "--record" &&
        arg != "--request-time-limit" && arg != "--max-body-bytes") {
      return usageError("unknown option " + std::string(arg));
    }
    if (i + 1 >= argc) return usageError(std::string(arg) + " needs a value");
    std::string value = argv[++i];
    if (arg == "--port") {
      auto port = number(value, 0, 65535);
      if (!port) return usageError("--port needs a number from 0 to 65535");
      options.port = static_cast<int>(*port);
    } else if (arg == "--secret") {
      if (!devserver::isUtf8(value)) return usageError("--secret is not UTF-8 text, so no client could sign with it");
      options.secret = value;
    } else if (arg == "--script") {
      scriptFile = value;
    } else if (arg == "--files") {
      std::error_code ignored;
      if (!std::filesystem::is_directory(value, ignored)) return usageError("--files " + value + " is not a folder");
      options.filesRoot = value;
    } else if (arg == "--record") {
      options.recordFile = value;
    } else if (arg == "--request-time-limit") {
      auto seconds = number(value, 1, 86400);
      if (!seconds) return usageError("--request-time-limit needs a number of seconds from 1 to 86400");
      options.requestTimeLimit = std::chrono::seconds(*seconds);
    } else {
      auto bytes = number(value, 0, std::uint64_t{1} << 40);
      if (!bytes) return usageError("--max-body-bytes needs a number of bytes from 0 to 2^40");
      options.maxBodyBytes = *bytes;
    }
  }

  // The workers inherit this mask, so the signals reach only the sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    devserver::DevServer server(options);
    if (!scriptFile.empty()) server.loadScript(devserver::loadScriptFile(scriptFile));
    server.start();
    std::cout << "tessera-devserver listening on 127.0.0.1:" << server.port() << std::endl;
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "tessera-devserver: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
