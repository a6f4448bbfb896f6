// The application's local folder: the files a component keeps on disk (downloads, log files),
// named by paths relative to the local folder.
//
// Relative paths separate their folders with backslashes ("DLC\pack1.bin"); a forward slash counts
// as a separator too. A path that could leave the local folder or names nothing is refused with
// Error(InvalidArgument) before the disk is touched: an absolute path (a leading separator), a "."
// or ".." segment, an empty segment inside the path, a NUL character; a file path must also end
// in a name (no trailing separator), while a folder path may end in one separator ("DLC\").
// Symbolic links below the local folder are never followed, so no file outside it is ever read,
// written or renamed through a name inside it: a path that meets one (a folder on the way or the
// final name) is refused with Error(InvalidArgument) too, when the call comes to it. The local
// folder's own path may hold links; it is the host's to choose.
// Every other failure of the file system raises Error(Failure) whose text names the operation, the
// relative path and the system's reason.
//
// Thread rules: every call may come from any thread. A WritableFile belongs to one user at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace platform {

// A file open for writing at a movable position. Destroying it closes the file.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Moves the write position to `offset` (past the end is allowed; the gap reads as zeros).
  virtual void seek(uint64_t offset) = 0;
  // Writes all of `bytes` at the position and moves the position past them.
  virtual void write(std::string_view bytes) = 0;
  virtual uint64_t position() const = 0;
  // Makes every byte written so far durable (fsync), so a power loss cannot shorten the file.
  virtual void sync() = 0;
};

// A file open for reading from its start. Destroying it closes the file.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to `capacity` bytes into `buffer` and moves past them; 0 at the end of the file.
  virtual size_t read(char* buffer, size_t capacity) = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // The local folder's absolute path, without a trailing separator.
  virtual std::string localFolderPath() const = 0;

  // Creates the folder `folder` with any missing parents, or opens it when it exists.
  virtual void createFolder(std::string_view folder) = 0;

  // Opens the file `file` for writing at position 0, creating it when missing and never truncating
  // it. Its folder must exist.
  virtual std::unique_ptr<WritableFile> openForWrite(std::string_view file) = 0;

  // Whether `file` names an existing regular file. A missing file or folder is false, not an error.
  virtual bool fileExists(std::string_view file) = 0;

  // The length in bytes of the existing file `file`.
  virtual uint64_t fileLength(std::string_view file) = 0;

  // The whole content of the existing file `file`.
  virtual std::string readFile(std::string_view file) = 0;

  // Opens the existing file `file` for reading in pieces, for files too large to hold whole.
  virtual std::unique_ptr<ReadableFile> openForRead(std::string_view file) = 0;

  // The bytes free for this user on the volume that holds the local folder (created when missing).
  virtual uint64_t freeSpace() = 0;

  // Gives the file `from` the name `to`, replacing a file already called `to` (a link called `to`
  // is replaced, not followed). `from` must be a regular file.
  virtual void renameReplacing(std::string_view from, std::string_view to) = 0;

  // Makes the entries of the existing folder `folder` durable (fsync of the folder), so a rename
  // into it survives a power loss.
  virtual void syncFolder(std::string_view folder) = 0;

  // Deletes the folder `folder` with everything in it; a missing folder is no error. Symbolic
  // links inside are removed, never followed. The local folder itself (an empty path) is refused
  // with Error(InvalidArgument), and so is a path that names a file.
  virtual void deleteFolder(std::string_view folder) = 0;

  // A log whose every write appends one line to `file` (its folders are created). Line breaks and
  // backslashes inside a line are escaped as \n, \r and \\, so one write stays one line; lines
  // from several threads never interleave. A failed write is dropped.
  virtual std::shared_ptr<Log> openLog(std::string_view file) = 0;
};

// Forwards every call to another Storage, so a test double overrides only what it cares about.
class StorageWrapper : public Storage {
 public:
  explicit StorageWrapper(std::shared_ptr<Storage> target) : target_(std::move(target)) {}

  std::string localFolderPath() const override { return target_->localFolderPath(); }
  void createFolder(std::string_view folder) override { target_->createFolder(folder); }
  std::unique_ptr<WritableFile> openForWrite(std::string_view file) override { return target_->openForWrite(file); }
  bool fileExists(std::string_view file) override { return target_->fileExists(file); }
  uint64_t fileLength(std::string_view file) override { return target_->fileLength(file); }
  std::string readFile(std::string_view file) override { return target_->readFile(file); }
  std::unique_ptr<ReadableFile> openForRead(std::string_view file) override { return target_->openForRead(file); }
  uint64_t freeSpace() override { return target_->freeSpace(); }
  void renameReplacing(std::string_view from, std::string_view to) override { target_->renameReplacing(from, to); }
  void syncFolder(std::string_view folder) override { target_->syncFolder(folder); }
  void deleteFolder(std::string_view folder) override { target_->deleteFolder(folder); }
  std::shared_ptr<Log> openLog(std::string_view file) override { return target_->openLog(file); }

 protected:
  Storage& target() const { return *target_; }

 private:
  std::shared_ptr<Storage> target_;
};

// The local folder at the absolute path `localFolder`, created on first need.
std::shared_ptr<Storage> makeLinuxStorage(const std::string& localFolder);

// The real path of `relative` under `localFolder`, checked by the rules above; `isFile` asks for a
// file path (which must end in a name). Raises Error(InvalidArgument) for a refused path.
std::string resolveLocalPath(const std::string& localFolder, std::string_view relative, bool isFile);

// The names of the folders (and the file, with `isFile`) in `relative`, in order, checked by the
// same rules: each is non-empty, neither "." nor "..", and holds no separator or NUL.
std::vector<std::string> splitLocalPath(std::string_view relative, bool isFile);

// `line` with "\" as "\\", line feed as "\n" and carriage return as "\r".
std::string escapeLogLine(std::string_view line);

}  // namespace platform
