// tessera-devserver: the development ad server and file host, for game developers and the demo.
// See README.md beside this file.

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "dev_server.h"

namespace {

constexpr std::string_view kUsage =
    "usage: tessera-devserver [--port N] [--secret KEY] [--script FILE] [--files DIR] [--record FILE]\n"
    "\n"
    "Serves the ad protocol on http://127.0.0.1:PORT/UDS/update_hd.php and the files of DIR under\n"
    "http://127.0.0.1:PORT/files/. Runs until SIGINT or SIGTERM.\n"
    "\n"
    "  --port N       port on 127.0.0.1 (default: a free one, printed when ready)\n"
    "  --secret KEY   signing key of requests and answers (default: empty)\n"
    "  --script FILE  JSON answer script, see README.md\n"
    "  --files DIR    folder served under /files/\n"
    "  --record FILE  append every request to FILE as one JSON line\n"
    "  --help         show this text\n";

// Exit status 2 marks a bad command line, while failures after parsing return 1.
int usageError(const std::string& message) {
  std::cerr << "tessera-devserver: " << message << "\n\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  devserver::Options options;
  std::string scriptFile;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // The name is checked before its value, so an unknown option in last place is reported as
    // unknown rather than as lacking a value.
    if (arg != "--port" && arg != "--secret" && arg != "--script" && arg != "--files" && arg != "--record") {
      return usageError("unknown option " + std::string(arg));
    }
    if (i + 1 >= argc) return usageError(std::string(arg) + " needs a value");
    // The next word is taken as the value even when it starts with dashes, and a repeated option
    // keeps its last value.
    std::string value = argv[++i];
    if (arg == "--port") {
      try {
        size_t used = 0;
        int port = std::stoi(value, &used);
        // stoi stops at the first non-digit, so "80x" parses as 80 with used at 2 and is caught by
        // the length comparison. The exception thrown here lands in the handler just below, like
        // stoi's own.
        if (used != value.size() || port < 0 || port > 65535) throw std::out_of_range(value);
        options.port = port;
      } catch (const std::exception&) {
        return usageError("--port needs a number from 0 to 65535");
      }
    } else if (arg == "--secret") {
      options.secret = value;
    } else if (arg == "--script") {
      scriptFile = value;
    } else if (arg == "--files") {
      options.filesRoot = value;
    } else {
      // Only "--record" can reach this branch, because the check above turned away other names.
      options.recordFile = value;
    }
  }

  // The workers inherit this mask, so the signals reach only the sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocking must come before start() creates threads. A signal that arrives during startup stays
  // pending and is then taken by sigwait, so the stop request is not lost.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    devserver::DevServer server(options);
    // Loading before start() means the first request already finds its scripted answers, and a bad
    // script ends the program before the port is bound.
    if (!scriptFile.empty()) server.loadScript(devserver::loadScriptFile(scriptFile));
    server.start();
    // The port is read after start(), since with port 0 the number is not known earlier. endl
    // flushes, so a process reading this through a pipe sees the line at once.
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
