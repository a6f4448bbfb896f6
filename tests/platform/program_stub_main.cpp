// A stand-in for the programs the library starts. Tests copy it under the name of the program it
// stands for; each run (but a version query) writes what it was given, as JSON, to
// "<its own path>.record": "argv", "fds" (descriptor -> what it points at) and "environ". It then
// prints a line on standard output and one on standard error.
//   systemd-run-<N>, or systemd-run with <N> in "<its own path>.version": a user service manager of
//     systemd version <N>. "--version" names it. Otherwise
//     "command" in the record is the command line after "--" as the service would run it: "$$",
//     "${NAME}" and a whole-word "$NAME" are expanded from this program's environment, as systemd
//     does in a command line, unless "--expand-environment=no" is given, which versions before 254
//     refuse (exit 1) as an unknown option.
//   tessera-webauth*: answers "cancel" on standard output, as a closed sign-in window does.
//   anything else: exits 0.
#include <dirent.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string envOr(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

// "$$" and "${NAME}" inside an argument.
std::string replaceInWord(const std::string& word) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '$' && i + 1 < word.size() && word[i + 1] == '$') {
      out.push_back('$');
      ++i;
    } else if (word[i] == '$' && i + 1 < word.size() && word[i + 1] == '{') {
      const size_t close = word.find('}', i + 2);
      if (close == std::string::npos) {
        out.append(word, i, std::string::npos);
        break;
      }
      out += envOr(word.substr(i + 2, close - i - 2));
      i = close;
    } else {
      out.push_back(word[i]);
    }
  }
  return out;
}

std::vector<std::string> expandCommand(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (const auto& arg : argv) {
    if (arg.size() > 1 && arg[0] == '$' && arg[1] != '{' && arg[1] != '$') {
      // A whole-word variable: its value split at whitespace, zero or more arguments.
      std::string value = envOr(arg.substr(1)), word;
      for (char c : value + " ") {
        if (c == ' ' || c == '\t' || c == '\n') {
          if (!word.empty()) out.push_back(word);
          word.clear();
        } else {
          word.push_back(c);
        }
      }
    } else {
      out.push_back(replaceInWord(arg));
    }
  }
  return out;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

nlohmann::json descriptors() {
  nlohmann::json fds = nlohmann::json::object();
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir)) continue;
    char target[4096];
    const ssize_t n = readlink((std::string("/proc/self/fd/") + entry->d_name).c_str(), target, sizeof target - 1);
    fds[entry->d_name] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
  }
  closedir(dir);
  return fds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string name = std::filesystem::path(self).filename().string();
  std::vector<std::string> args(argv, argv + argc);

  int systemd = 0;
  if (name.starts_with("systemd-run")) {
    // The version is in the name, or, for one found on PATH by its plain name, in a file beside it.
    systemd = name.size() > 12 ? std::atoi(name.c_str() + 12) : std::atoi(readAll(self + ".version").c_str());
    if (argc == 2 && args[1] == "--version") {
      std::printf("systemd %d (%d.1-1)\n+PAM +AUDIT\n", systemd, systemd);
      return 0;
    }
  }

  nlohmann::json record = {{"argv", args}, {"fds", descriptors()}, {"environ", nlohmann::json::array()}};
  for (char** e = environ; *e; ++e) record["environ"].push_back(*e);
  int code = 0;
  if (systemd) {
    bool expand = true;
    size_t i = 1;
    for (; i < args.size() && args[i] != "--"; ++i) {
      if (args[i] == "--expand-environment=no") {
        if (systemd < 254) {
          std::fprintf(stderr, "systemd-run: unrecognized option '--expand-environment=no'\n");
          code = 1;
        }
        expand = false;
      }
    }
    std::vector<std::string> command(args.begin() + static_cast<long>(std::min(i + 1, args.size())), args.end());
    record["command"] = expand ? expandCommand(command) : command;
  }
  {
    const std::string temporary = self + ".record.tmp";
    std::ofstream(temporary) << record.dump();
    std::filesystem::rename(temporary, self + ".record");
  }
  if (name.starts_with("tessera-webauth")) std::printf("cancel\n");
  std::printf("%s to stdout\n", name.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "%s to stderr\n", name.c_str());
  return code;
}
