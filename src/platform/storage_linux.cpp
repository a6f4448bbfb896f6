// The local folder on Linux, on POSIX file calls. Every errno is translated in ioFailure() and
// nowhere else, but for a symbolic link met on the way, which refusedLink() reports. Paths are
// opened name by name from the local folder (openat with O_NOFOLLOW), so no link below it is
// followed, even by a link swapped in between two calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <system_error>

#include "platform/errors.h"
#include "platform/storage.h"

namespace platform {

namespace {

// Takes the error number as an argument, so the caller's errno is read before the string building
// here can change it. The text carries the relative path as the caller gave it, for example: open
// for reading "DLC\a.bin" failed: No such file or directory.
Error ioFailure(const char* operation, std::string_view relative, int error) {
  return Error(ErrorKind::Failure, std::string(operation) + " \"" + std::string(relative) + "\" failed: " +
                                       std::strerror(error));
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Creates `path` and its missing parents; `relative` only names it in errors.
void makeFolders(const std::string& path, std::string_view relative) {
  // Starting at 1 skips the leading "/". For "/data/game" the prefixes made are "/data" (at = 5)
  // and "/data/game" (at = 10, the end of the path).
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    // EEXIST is accepted whatever stands there, a plain file included, so the loop alone does not
    // prove that `path` is a folder. The stat below does, and it follows links because the local
    // folder's own path may hold them.
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) throw ioFailure("create folder", relative, errno);
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw ioFailure("create folder", relative, errno);
  if (!S_ISDIR(info.st_mode)) throw ioFailure("create folder", relative, ENOTDIR);
}

// Keeps the write position in the object and passes it to each pwrite, so the descriptor's own
// offset is never used. Owns `fd`, which must be an open descriptor, since the destructor closes
// it unchecked.
class PosixFile : public WritableFile {
 public:
  PosixFile(int fd, std::string relative) : fd_(fd), relative_(std::move(relative)) {}
  ~PosixFile() override { ::close(fd_); }

  // Touches no file: a gap comes into being only when bytes are written past the end.
  void seek(uint64_t offset) override { position_ = offset; }
  uint64_t position() const override { return position_; }
  void write(std::string_view bytes) override {
    // pwrite may take fewer bytes than asked. With 10 bytes at position 4 and a return of 6, the
    // position becomes 10 and the last 4 bytes go there, ending at 14. After a failure the
    // position stands behind the bytes that were written. Empty input makes no system call.
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(position_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ioFailure("write to", relative_, errno);
      // A zero return sets no errno and makes no progress, so it is raised as EIO rather than
      // retried for ever.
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

// Owns `fd`, which openLog() opened with O_APPEND, so no position is tracked here. The mutex
// covers writes made through this one object.
class LineFileLog : public Log {
 public:
  explicit LineFileLog(int fd) : fd_(fd) {}
  ~LineFileLog() override { ::close(fd_); }

  void write(std::string_view line) override {
    // One write() of the whole line under the lock; O_APPEND keeps other writers' lines whole too.
    const std::string out = escapeLogLine(line) + "\n";
    // The line is escaped before the lock is taken, so threads wait only for the file itself. The
    // lock spans the whole loop, because a short write must be finished before another thread's
    // line begins.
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

// An open descriptor, closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the old descriptor to `o`, whose destructor closes it. In walk() this closes
  // the parent folder as `next` goes out of scope at the end of each round.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it: from here on the caller must close it, or pass it
  // to an object that does.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

class PosixReadableFile : public ReadableFile {
 public:
  PosixReadableFile(Fd fd, std::string relative) : fd_(std::move(fd)), relative_(std::move(relative)) {}

  size_t read(char* buffer, size_t capacity) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, capacity);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ioFailure("read", relative_, errno);
      // Zero means the end of the file, which is what ends the loop in readFile(). A short count
      // is not the end, so callers go on reading until they get zero.
      return static_cast<size_t>(n);
    }
  }

 private:
  Fd fd_;
  std::string relative_;
};

Error refusedLink(std::string_view relative) {
  return Error(ErrorKind::InvalidArgument,
               "refused path \"" + std::string(relative) + "\": it leads through a symbolic link");
}

// Whether `name` in the folder `folder` is a symbolic link (which an open without following just
// refused with ELOOP or ENOTDIR).
bool isLink(int folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

class LinuxStorage : public Storage {
 public:
  // Checks and trims the text only; the folder itself is made later, by the operations that call
  // makeFolders(). "/data//" becomes "/data", while a lone "/" is kept.
  explicit LinuxStorage(std::string root) : root_(std::move(root)) {
    if (root_.empty() || root_.front() != '/')
      throw Error(ErrorKind::InvalidArgument, "the local folder must be an absolute path: " + root_);
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  }

  std::string localFolderPath() const override { return root_; }

  // The folder is opened as proof that it exists, and the returned descriptor is closed at once.
  // An empty `folder` creates just the local folder.
  void createFolder(std::string_view folder) override { openFolder(folder, true, "create folder"); }

  std::unique_ptr<WritableFile> openForWrite(std::string_view file) override {
    const Place place = placeOf(file, "open for writing");
    // Without O_TRUNC an existing file keeps its content, so a partly written file can be
    // continued after a seek. O_NOFOLLOW covers only this last name; placeOf() has dealt with the
    // folders before it.
    Fd fd(::openat(place.folder.get(), place.name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) throw finalFailure("open for writing", file, place, errno);
    return std::make_unique<PosixFile>(fd.release(), std::string(file));
  }

  bool fileExists(std::string_view file) override {
    const auto info = lookUp(file, "look up");
    return info && S_ISREG(info->st_mode);
  }

  uint64_t fileLength(std::string_view file) override {
    const auto info = lookUp(file, "read the length of");
    if (!info) throw ioFailure("read the length of", file, ENOENT);
    // Anything that is not a regular file is reported as EISDIR, whatever its real type.
    if (!S_ISREG(info->st_mode)) throw ioFailure("read the length of", file, EISDIR);
    return static_cast<uint64_t>(info->st_size);
  }

  std::string readFile(std::string_view file) override {
    const auto in = openForRead(file);
    std::string content;
    char buffer[64 * 1024];
    while (const size_t n = in->read(buffer, sizeof buffer)) content.append(buffer, n);
    return content;
  }

  std::unique_ptr<ReadableFile> openForRead(std::string_view file) override {
    const Place place = placeOf(file, "open for reading");
    Fd fd(::openat(place.folder.get(), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) throw finalFailure("open for reading", file, place, errno);
    return std::make_unique<PosixReadableFile>(std::move(fd), std::string(file));
  }

  uint64_t freeSpace() override {
    // statvfs needs a path that exists, so the local folder is made first.
    makeFolders(root_, "");
    struct statvfs info {};
    if (::statvfs(root_.c_str(), &info) != 0) throw ioFailure("read the free space of", "", errno);
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000. Both are widened before the multiplication, so the product is
    // computed in 64 bits.
    return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
  }

  void renameReplacing(std::string_view from, std::string_view to) override {
    // Both folders stay open until the rename is done, and the names are looked up relative to
    // them, so swapping a folder on the way for a link cannot redirect it.
    const Place source = placeOf(from, "rename");
    const Place target = placeOf(to, "rename");
    // A link renamed into place would be followed by whoever opens the name next.
    struct stat info {};
    if (::fstatat(source.folder.get(), source.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      throw ioFailure("rename", from, errno);
    if (S_ISLNK(info.st_mode)) throw refusedLink(from);
    if (::renameat(source.folder.get(), source.name.c_str(), target.folder.get(), target.name.c_str()) != 0)
      throw ioFailure("rename", from, errno);
  }

  void syncFolder(std::string_view folder) override {
    const Fd fd = openFolder(folder, false, "sync folder");
    if (::fsync(fd.get()) != 0) throw ioFailure("sync folder", folder, errno);
  }

  void deleteFolder(std::string_view folder) override {
    if (folder.empty())
      throw Error(ErrorKind::InvalidArgument, "refused to delete the local folder itself");
    // Both calls check the path by the same rules, so a refused one raises before the disk is
    // touched. A non-empty path that passes has at least one name, which makes names.back() below
    // valid.
    const std::string path = resolveLocalPath(root_, folder, false);
    std::vector<std::string> names = splitLocalPath(folder, false);
    const std::string name = std::move(names.back());
    names.pop_back();
    const int fd = walk(names, false);
    // ENOTDIR means a file stands where a parent folder should be, so the folder to delete cannot
    // exist either; that counts as missing, like ENOENT.
    if (fd == -ENOENT || fd == -ENOTDIR) return;
    if (fd == -ELOOP) throw refusedLink(folder);
    if (fd < 0) throw ioFailure("delete folder", folder, -fd);
    const Fd parent(fd);
    struct stat info {};
    if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return;
      throw ioFailure("delete folder", folder, errno);
    }
    if (!S_ISDIR(info.st_mode)) throw ioFailure("delete folder", folder, ENOTDIR);
    std::error_code error;
    // The error_code overload reports a failure through `error`, which lets it leave here as the
    // same Error as the others.
    std::filesystem::remove_all(path, error);  // removes links, never what they point to
    if (error) throw ioFailure("delete folder", folder, error.value());
  }

  std::shared_ptr<Log> openLog(std::string_view file) override {
    // The one caller of placeOf() that asks for missing folders to be made, the local folder
    // included.
    const Place place = placeOf(file, "open the log", true);
    const int fd =
        ::openat(place.folder.get(), place.name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw finalFailure("open the log", file, place, errno);
    return std::make_shared<LineFileLog>(fd);
  }

 private:
  // A file's folder, open, and the file's name in it.
  struct Place {
    Fd folder;
    std::string name;
  };

  // The folders `names` below the local folder, opened one at a time without following a link.
  // With `create`, missing folders are made. Returns -errno on failure; a link met gives -ELOOP.
  int walk(const std::vector<std::string>& names, bool create) const {
    if (create) makeFolders(root_, "");
    // No O_NOFOLLOW here, unlike below: the local folder's own path may lead through links. The
    // return value of each failure is computed before `folder` is closed, so closing cannot alter
    // the errno reported.
    Fd folder(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return -errno;
    for (const std::string& name : names) {
      // EEXIST also covers a file or a link of that name; the open that follows then refuses
      // either one.
      if (create && ::mkdirat(folder.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
      Fd next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) {
        // isLink() makes a system call that may overwrite errno, so the value is saved first. A
        // link can show as ENOTDIR because O_DIRECTORY is asked for as well, and only the extra
        // look tells it from a plain file.
        const int error = errno;
        if ((error == ENOTDIR || error == ELOOP) && isLink(folder.get(), name)) return -ELOOP;
        return -error;
      }
      folder = std::move(next);
    }
    return folder.release();
  }

  // walk() to the folder of the file `file`; `name` receives the file's name in it.
  int walkToFile(std::string_view file, bool create, std::string& name) const {
    // With `isFile` true an empty path is refused, so there is a last name to take off.
    std::vector<std::string> names = splitLocalPath(file, true);
    name = std::move(names.back());
    names.pop_back();
    return walk(names, create);
  }

  Fd openFolder(std::string_view folder, bool create, const char* operation) const {
    const int fd = walk(splitLocalPath(folder, false), create);
    if (fd == -ELOOP) throw refusedLink(folder);
    if (fd < 0) throw ioFailure(operation, folder, -fd);
    return Fd(fd);
  }

  Place placeOf(std::string_view file, const char* operation, bool createFolders = false) const {
    std::string name;
    const int fd = walkToFile(file, createFolders, name);
    if (fd == -ELOOP) throw refusedLink(file);
    if (fd < 0) throw ioFailure(operation, file, -fd);
    return Place{Fd(fd), std::move(name)};
  }

  // The failure of opening the final name of `place` without following it.
  static Error finalFailure(const char* operation, std::string_view file, const Place& place, int error) {
    if (error == ELOOP && isLink(place.folder.get(), place.name)) return refusedLink(file);
    return ioFailure(operation, file, error);
  }

  // The file's own status (a link's, not its target's), or nullopt when it or a folder on its way
  // is missing.
  std::optional<struct stat> lookUp(std::string_view file, const char* operation) const {
    std::string name;
    const int fd = walkToFile(file, false, name);
    // For "a\b" where "a" is a plain file, walk() gives -ENOTDIR: nothing can exist below it, so
    // the answer is "missing" and not a failure.
    if (fd == -ENOENT || fd == -ENOTDIR) return std::nullopt;
    if (fd == -ELOOP) throw refusedLink(file);
    if (fd < 0) throw ioFailure(operation, file, -fd);
    const Fd folder(fd);
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      throw ioFailure(operation, file, errno);
    }
    if (S_ISLNK(info.st_mode)) throw refusedLink(file);
    return info;
  }

  std::string root_;
};

}  // namespace

std::vector<std::string> splitLocalPath(std::string_view relative, bool isFile) {
  auto refuse = [&](const char* why) {
    return Error(ErrorKind::InvalidArgument, "refused path \"" + std::string(relative) + "\": " + why);
  };
  // The names reach the system through c_str(), which would end at a NUL and so name something
  // other than what was checked.
  if (relative.find('\0') != std::string_view::npos) throw refuse("it contains a NUL character");
  if (!relative.empty() && isSeparator(relative.front())) throw refuse("it is not relative to the local folder");
  if (isFile && (relative.empty() || isSeparator(relative.back()))) throw refuse("it names no file");
  std::vector<std::string> names;
  size_t start = 0;
  // For "DLC\pack1.bin" the segments are 0 to 3 and 4 to 13. "DLC\" ends the loop with start at 4,
  // its size, so one trailing separator adds no segment; a second one would give an empty segment
  // and be refused. An empty folder path gives no names, meaning the local folder.
  while (start < relative.size()) {
    size_t end = start;
    while (end < relative.size() && !isSeparator(relative[end])) ++end;
    const std::string_view segment = relative.substr(start, end - start);
    if (segment.empty()) throw refuse("it has an empty folder name");
    if (segment == "." || segment == "..") throw refuse("it may not name \".\" or \"..\"");
    names.emplace_back(segment);
    start = end + 1;
  }
  return names;
}

// Works on the text alone: "/data" with "DLC\pack1.bin" gives "/data/DLC/pack1.bin". Links are not
// looked for here; walk() does that.
std::string resolveLocalPath(const std::string& localFolder, std::string_view relative, bool isFile) {
  std::string path = localFolder;
  for (const std::string& name : splitLocalPath(relative, isFile)) path += "/" + name;
  return path;
}

std::string escapeLogLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    switch (c) {
      // Escaping the backslash keeps the result unambiguous: a line feed becomes \n, while a
      // backslash followed by the letter n in the input becomes \\n.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Raises Error(InvalidArgument) when `localFolder` is empty or not absolute; nothing is created on
// disk yet.
std::shared_ptr<Storage> makeLinuxStorage(const std::string& localFolder) {
  return std::make_shared<LinuxStorage>(localFolder);
}

}  // namespace platform
