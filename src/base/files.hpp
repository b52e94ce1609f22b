#pragma once

#include "base/error.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane {

// An open file descriptor and the path it was opened by, closed when the owner goes away. The
// errors of its operations read "OP PATH: reason" and keep the OS error code.
class File {
 public:
  File() = default;
  explicit File(int fd, std::string path = {}) : fd_(fd), path_(std::move(path)) {}
  ~File() { reset(); }
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path` with open(2) flags and creation mode (O_CLOEXEC is always added).
  static Result<File> open(const std::string& path, int flags, mode_t mode = 0644);

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset();

  // Reads what is there, up to `capacity` bytes; 0 at the end.
  Result<std::size_t> readSome(char* buffer, std::size_t capacity) const;
  // Writes all of `data`, retrying short writes.
  Status writeAll(std::string_view data) const;
  // The size of the file as it is now.
  Result<std::uint64_t> size() const;
  // Closes the descriptor and reports whether the close succeeded.
  Status close();

 private:
  int fd_ = -1;
  std::string path_;
};

// A new version of a file, on the model of a transaction: written to a temporary file beside
// the target and renamed over it by `commit`, so a write that fails or is cut short leaves the
// earlier content whole. An uncommitted temporary file is removed when the owner goes away. The
// new file keeps the permission bits of the one it replaces; a new target gets `mode` before
// the umask. Where the directory takes no new file, the write fails: the target is never
// written in place. There is no fsync: this guards against a full disk or a stopped process, not
// against a lost machine.
class AtomicFile {
 public:
  // Fails with the cause of "open", "stat" or "chmod" when the new version cannot be started;
  // an existing target that cannot be opened for writing is refused, because renaming over it
  // would succeed.
  static Result<AtomicFile> open(const std::string& path, mode_t mode = 0666);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  Status write(std::string_view data);
  // Closes the file and renames it into place; a failed close stops the rename.
  Status commit();

 private:
  AtomicFile(std::string target, File file);

  std::string target_;
  File file_;          // the temporary file
  bool done_ = false;  // committed, or moved from
};

// `data` as the whole new content of `path`, through an AtomicFile.
Status replaceFile(const std::string& path, std::string_view data, mode_t mode = 0666);

// Moves `from` to the first of `base`, `base`.2, `base`.3, ... that is free, never replacing a
// file that is there; returns the name it took.
Result<std::string> moveToFreeName(const std::string& from, const std::string& base);
// A new file holding `data` (`mode` before the umask) at the first free name of that series,
// written whole before it takes the name; returns the name.
Result<std::string> writeToFreeName(const std::string& base, std::string_view data,
                                    mode_t mode = 0666);

// Opens `path` for appending, creating it with `mode` before the umask.
Result<File> openForAppend(const std::string& path, mode_t mode = 0644);
// Writes `line` at the end of `file` in one piece.
Status appendLine(const File& file, std::string_view line);
// Both of the above: `line` added at the end of `path`.
Status appendLine(const std::string& path, std::string_view line, mode_t mode = 0644);

// The name an AtomicFile gives its temporary file: ".quorlane-PID-N.tmp", the Nth that the
// process made.
struct TemporaryFileName {
  pid_t pid = 0;
  std::uint64_t number = 0;
};
std::optional<TemporaryFileName> parseTemporaryFileName(std::string_view name);

// Removes from `directory` the temporary files of AtomicFiles that a process killed mid-write
// left: each that has not changed for 10 minutes at `now` and whose process no longer exists,
// or whose process id is this process's own while this process did not make it (a container
// where every run is process 1).
void removeStaleTemporaryFiles(const std::string& directory,
                               std::chrono::system_clock::time_point now);

// "OP PATH: reason" from errno, with the reason in lower case as the system tells it; the error
// keeps `errorNumber` as its OS error code.
Error osError(std::string_view op, std::string_view path, int errorNumber);

// Writes all of `text` to `fd`, retrying short writes; false with errno set when a write fails.
bool writeAll(int fd, std::string_view text);

// The file's content, or its first `atMost` bytes.
Result<std::string> readFile(const std::string& path,
                             std::size_t atMost = std::numeric_limits<std::size_t>::max());
// Creates or truncates `path` (new files get `mode` before the umask) and writes `data` once.
Status writeFile(const std::string& path, std::string_view data, mode_t mode = 0644);
Status removeFile(const std::string& path);

// `path` joined to the working directory when relative, then cleaned lexically.
Result<std::string> absolutePath(std::string_view path);
// The shortest lexically equal path: no "." or ".." elements, no repeated or trailing slashes.
std::string cleanPath(std::string_view path);

}  // namespace quorlane
