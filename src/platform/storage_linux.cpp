// The local folder on Linux, on POSIX file calls. Every errno is translated in ioFailure() and
// nowhere else.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/errors.h"
#include "platform/storage.h"

namespace platform {

namespace {

// Maps relative names onto one root folder and serves storage requests with direct system calls.
// LinuxStorage sends a caller's path through resolveLocalPath() before touching the disk, then
// acts on the result or hands an open descriptor to a PosixFile or LineFileLog, which owns it and
// closes it on destruction. Where a failed call is reported, ioFailure() builds the error from the
// caller's relative path, not the real one, and from an errno taken before another call can
// overwrite it.
Error ioFailure(const char* operation, std::string_view relative, int error) {
  return Error(ErrorKind::Failure, std::string(operation) + " \"" + std::string(relative) + "\" failed: " +
                                       std::strerror(error));
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Creates `path` and its missing parents; `relative` only names it in errors.
void makeFolders(const std::string& path, std::string_view relative) {
  // Starting at 1 keeps the leading "/" from giving an empty prefix, and the last step takes the
  // full path: "/a/b" makes "/a" at 2, then "/a/b" at 4.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    // EEXIST is accepted because parents may exist already or another thread may create them
    // meanwhile. It also hides a plain file of that name, which the check after the loop catches.
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) throw ioFailure("create folder", relative, errno);
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw ioFailure("create folder", relative, errno);
  if (!S_ISDIR(info.st_mode)) throw ioFailure("create folder", relative, ENOTDIR);
}

class PosixFile : public WritableFile {
 public:
  PosixFile(int fd, std::string relative) : fd_(fd), relative_(std::move(relative)) {}
  ~PosixFile() override { ::close(fd_); }

  // Makes no system call; a gap arises only once a write lands beyond the end.
  void seek(uint64_t offset) override { position_ = offset; }
  uint64_t position() const override { return position_; }
  void write(std::string_view bytes) override {
    // pwrite() may take fewer bytes than asked: if 6 of 10 are taken, the next turn writes the
    // other 4 at the advanced position. After an error, position_ already counts the bytes that
    // were written.
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(position_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ioFailure("write to", relative_, errno);
      // A zero return sets no errno, and retrying might never end, so EIO is reported.
      if (n == 0) throw ioFailure("write to", relative_, EIO);
      bytes.remove_prefix(static_cast<size_t>(n));
      position_ += static_cast<uint64_t>(n);
    }
  }
  void sync() override {
    if (::fsync(fd_) != 0) throw ioFailure("sync", relative_, errno);
  }

 private:
  int fd_;
  std::string relative_;
  uint64_t position_ = 0;
};

class LineFileLog : public Log {
 public:
  explicit LineFileLog(int fd) : fd_(fd) {}
  ~LineFileLog() override { ::close(fd_); }

  void write(std::string_view line) override {
    // One write() of the whole line under the lock; O_APPEND keeps other writers' lines whole too.
    const std::string out = escapeLogLine(line) + "\n";
    // Escaping is done before locking, so threads wait only for the output. The lock spans the
    // loop because a short write needs another call, and no other thread's line may fall in
    // between.
    std::lock_guard lock(mutex_);
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // A log has nobody to report its own failure to.
      done += static_cast<size_t>(n);
    }
  }

 private:
  std::mutex mutex_;
  int fd_;
};

class LinuxStorage : public Storage {
 public:
  explicit LinuxStorage(std::string root) : root_(std::move(root)) {
    // Emptiness is tested first because front() on an empty string is undefined. Trailing slashes
    // then go, so "/data//" becomes "/data", but a lone "/" stays.
    if (root_.empty() || root_.front() != '/')
      throw Error(ErrorKind::InvalidArgument, "the local folder must be an absolute path: " + root_);
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  }

  std::string localFolderPath() const override { return root_; }

  void createFolder(std::string_view folder) override {
    // An empty `folder` resolves to the root, so this can create the local folder itself.
    makeFolders(resolveLocalPath(root_, folder, false), folder);
  }

  std::unique_ptr<WritableFile> openForWrite(std::string_view file) override {
    const std::string path = resolveLocalPath(root_, file, true);
    // Without O_TRUNC, writing 3 bytes over a 10-byte file leaves the last 7 in place.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw ioFailure("open for writing", file, errno);
    return std::make_unique<PosixFile>(fd, std::string(file));
  }

  bool fileExists(std::string_view file) override {
    struct stat info {};
    if (::stat(resolveLocalPath(root_, file, true).c_str(), &info) != 0) {
      // ENOTDIR means a parent in the path is a file, so nothing can exist below it. Other errors,
      // such as EACCES, leave the answer unknown and raise.
      if (errno == ENOENT || errno == ENOTDIR) return false;
      throw ioFailure("look up", file, errno);
    }
    return S_ISREG(info.st_mode);
  }

  uint64_t fileLength(std::string_view file) override {
    struct stat info {};
    if (::stat(resolveLocalPath(root_, file, true).c_str(), &info) != 0) throw ioFailure("read the length of", file, errno);
    // stat() succeeded, so errno holds no reason; EISDIR is reported for whatever is not a regular
    // file.
    if (!S_ISREG(info.st_mode)) throw ioFailure("read the length of", file, EISDIR);
    return static_cast<uint64_t>(info.st_size);
  }

  std::string readFile(std::string_view file) override {
    const int fd = ::open(resolveLocalPath(root_, file, true).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ioFailure("open for reading", file, errno);
    std::string content;
    char buffer[64 * 1024];
    // Reads until end of file instead of relying on a length taken earlier, since the file may
    // change size meanwhile.
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // close() may overwrite errno, so the read error is saved first.
        const int error = errno;
        ::close(fd);
        throw ioFailure("read", file, error);
      }
      if (n == 0) break;
      content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
  }

  uint64_t freeSpace() override {
    // statvfs() needs an existing path.
    makeFolders(root_, "");
    struct statvfs info {};
    if (::statvfs(root_.c_str(), &info) != 0) throw ioFailure("read the free space of", "", errno);
    // f_bavail leaves out blocks reserved for privileged users and counts in units of f_frsize:
    // 1000 blocks of 4096 bytes give 4096000.
    return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
  }

  void renameReplacing(std::string_view from, std::string_view to) override {
    const std::string source = resolveLocalPath(root_, from, true);
    const std::string target = resolveLocalPath(root_, to, true);
    // The name changes in one step, so a reader opening `to` finds the old file or the new one.
    // The error names `from` even when `to` is the cause.
    if (::rename(source.c_str(), target.c_str()) != 0) throw ioFailure("rename", from, errno);
  }

  void syncFolder(std::string_view folder) override {
    const std::string path = resolveLocalPath(root_, folder, false);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw ioFailure("sync folder", folder, errno);
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0) throw ioFailure("sync folder", folder, error);
  }

  void deleteFolder(std::string_view folder) override {
    // An empty path would resolve to the root, and remove_all() would then take everything.
    if (folder.empty())
      throw Error(ErrorKind::InvalidArgument, "refused to delete the local folder itself");
    const std::string path = resolveLocalPath(root_, folder, false);
    struct stat info {};
    // lstat() examines a link itself, so a symbolic link to a folder is refused below as ENOTDIR.
    // This relies on resolveLocalPath() dropping a trailing separator, which would make the link
    // be followed.
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return;
      throw ioFailure("delete folder", folder, errno);
    }
    if (!S_ISDIR(info.st_mode)) throw ioFailure("delete folder", folder, ENOTDIR);
    std::error_code error;
    // Deletion is not atomic: after an error, part of the content may already be gone.
    std::filesystem::remove_all(path, error);  // removes links, never what they point to
    if (error) throw ioFailure("delete folder", folder, error.value());
  }

  std::shared_ptr<Log> openLog(std::string_view file) override {
    const std::string path = resolveLocalPath(root_, file, true);
    // The resolved path has a "/" before the file name, so rfind() finds one: "/data/logs/run.txt"
    // gives "/data/logs".
    makeFolders(path.substr(0, path.rfind('/')), file);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw ioFailure("open the log", file, errno);
    return std::make_shared<LineFileLog>(fd);
  }

 private:
  std::string root_;
};

}  // namespace

// Works on the text alone and never asks the disk, so symbolic links are not resolved.
// "DLC\pack1.bin" under "/data" gives "/data/DLC/pack1.bin".
std::string resolveLocalPath(const std::string& localFolder, std::string_view relative, bool isFile) {
  auto refuse = [&](const char* why) {
    return Error(ErrorKind::InvalidArgument, "refused path \"" + std::string(relative) + "\": " + why);
  };
  // System calls stop at a NUL, so they would see a shorter path than the one checked here.
  if (relative.find('\0') != std::string_view::npos) throw refuse("it contains a NUL character");
  if (!relative.empty() && isSeparator(relative.front())) throw refuse("it is not relative to the local folder");
  if (isFile && (relative.empty() || isSeparator(relative.back()))) throw refuse("it names no file");
  std::string path = localFolder;
  size_t start = 0;
  while (start < relative.size()) {
    size_t end = start;
    while (end < relative.size() && !isSeparator(relative[end])) ++end;
    const std::string_view segment = relative.substr(start, end - start);
    if (segment.empty()) throw refuse("it has an empty folder name");
    if (segment == "." || segment == "..") throw refuse("it may not name \".\" or \"..\"");
    path += '/';
    path += segment;
    // Steps over the separator. After "DLC\" this reaches the end and the loop stops, while a
    // doubled separator leaves an empty segment for the next turn to refuse.
    start = end + 1;
  }
  return path;
}

std::string escapeLogLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    switch (c) {
      // Escaping the backslash too keeps a literal "\n" in the text distinct from an escaped line
      // feed.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::shared_ptr<Storage> makeLinuxStorage(const std::string& localFolder) {
  // A root that is not absolute raises here; the disk is not touched yet.
  return std::make_shared<LinuxStorage>(localFolder);
}

}  // namespace platform
