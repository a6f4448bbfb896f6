// What loading the library costs a game: whole processes, each of which dlopens one set of
// libraries once (RTLD_NOW | RTLD_LOCAL, as a host does) and exits, in three kinds:
//   tessera   libtessera.so.1
//   curl      libcurl alone, the baseline
//   needed    the libraries libtessera.so.1 names as NEEDED, without the library itself
//   compare   another build of the library, given with --compare (an earlier commit's, say)
// Kinds run in rounds, each round in a new order, so drift on the machine falls on all of them.
// For each kind it prints the median time of the dlopen call (measured in the child) and of the
// whole process (spawn to exit, measured here), and each median's ratio to curl's.
//
//   tessera-bench-load [--rounds N] [--compare PATH]      (rounds: default 40)
// The child side: tessera-bench-load --child LIB...
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int child(int argc, char** argv) {
  const auto start = Clock::now();
  for (int i = 2; i < argc; ++i) {
    if (!dlopen(argv[i], RTLD_NOW | RTLD_LOCAL)) {
      std::fprintf(stderr, "load bench: dlopen %s: %s\n", argv[i], dlerror());
      return 1;
    }
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  std::printf("%.1f\n", us);
  return 0;
}

// The DT_NEEDED names of the ELF file at `path` (64-bit, from its section headers).
std::vector<std::string> neededOf(const std::string& path) {
  std::vector<std::string> names;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return names;
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return names;
  const auto* base = static_cast<const char*>(map);
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(base);
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNAMIC) continue;
    const char* strings = base + sections[sections[i].sh_link].sh_offset;
    const auto* entry = reinterpret_cast<const Elf64_Dyn*>(base + sections[i].sh_offset);
    for (; entry->d_tag != DT_NULL; ++entry)
      if (entry->d_tag == DT_NEEDED) names.emplace_back(strings + entry->d_un.d_val);
  }
  munmap(map, static_cast<size_t>(st.st_size));
  return names;
}

struct Sample {
  double dlopenUs = 0;
  double processUs = 0;
};

// Runs one child that loads `libraries`; false when it failed.
bool runOnce(const char* self, const std::vector<std::string>& libraries, Sample& sample) {
  std::vector<char*> argv = {const_cast<char*>(self), const_cast<char*>("--child")};
  for (const auto& library : libraries) argv.push_back(const_cast<char*>(library.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return false;
  }
  std::string text;
  char buffer[64];
  ssize_t n = 0;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  sample.processUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  sample.dlopenUs = std::atof(text.c_str());
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) return child(argc, argv);
  int rounds = 40;
  std::string compare;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--compare") == 0 && i + 1 < argc) {
      compare = argv[++i];
    } else {
      std::fprintf(stderr, "usage: tessera-bench-load [--rounds N] [--compare PATH]\n");
      return 2;
    }
  }
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 1;
  self[length] = '\0';

  const std::vector<std::string> needed = neededOf(TESSERA_LIBRARY_PATH);
  std::vector<std::pair<std::string, std::vector<std::string>>> kinds = {
      {"tessera", {TESSERA_LIBRARY_PATH}}, {"curl", {"libcurl.so.4"}}, {"needed", needed}};
  if (!compare.empty()) kinds.push_back({"compare", {compare}});
  std::string neededText;
  for (const auto& name : needed) neededText += " " + name;
  std::printf("NEEDED of libtessera.so.1:%s\n", neededText.c_str());

  std::map<std::string, std::vector<double>> dlopenUs, processUs;
  std::vector<size_t> order;
  for (size_t k = 0; k < kinds.size(); ++k) order.push_back(k);
  std::mt19937 shuffle(12345);
  Sample warm;
  for (const auto& [name, libraries] : kinds)  // page cache and loader cache warm for every kind
    if (!runOnce(self, libraries, warm)) {
      std::fprintf(stderr, "load bench: the %s child failed\n", name.c_str());
      return 1;
    }
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(order.begin(), order.end(), shuffle);
    for (size_t k : order) {
      Sample sample;
      if (!runOnce(self, kinds[k].second, sample)) return 1;
      dlopenUs[kinds[k].first].push_back(sample.dlopenUs);
      processUs[kinds[k].first].push_back(sample.processUs);
    }
  }
  const double curlDlopen = median(dlopenUs["curl"]), curlProcess = median(processUs["curl"]);
  std::printf("%d rounds; medians, and their ratio to curl's\n", rounds);
  std::printf("%-8s %12s %8s %14s %8s\n", "kind", "dlopen (ms)", "ratio", "process (ms)", "ratio");
  for (const auto& [name, libraries] : kinds) {
    const double d = median(dlopenUs[name]), p = median(processUs[name]);
    std::printf("%-8s %12.2f %8.2f %14.2f %8.2f\n", name.c_str(), d / 1000, d / curlDlopen, p / 1000, p / curlProcess);
  }
  return 0;
}
