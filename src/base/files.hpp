#pragma once

#include "base/error.hpp"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quorlane {

// An open file descriptor, closed when the owner goes away.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File() { reset(); }
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path` with open(2) flags and creation mode; the error reads "open PATH: reason".
  static Result<File> open(const std::string& path, int flags, mode_t mode = 0644);

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset();

  // Reads what is there, up to `capacity` bytes; 0 at the end. The error reads "read PATH: reason".
  Result<std::size_t> readSome(char* buffer, std::size_t capacity, std::string_view path) const;
  // Writes all of `data`; the error reads "write PATH: reason" with the path given.
  Status writeAll(std::string_view data, std::string_view path) const;
  // Closes the descriptor and reports whether the close succeeded.
  Status close(std::string_view path);

 private:
  int fd_ = -1;
};

// "OP PATH: reason" from errno, with the reason in lower case as the system tells it.
Error osError(std::string_view op, std::string_view path, int errorNumber);

Result<std::string> readFile(const std::string& path);
// Creates or truncates `path` (new files get `mode` before the umask) and writes `data` once.
Status writeFile(const std::string& path, std::string_view data, mode_t mode = 0644);
Status removeFile(const std::string& path);

// `path` joined to the working directory when relative, then cleaned lexically.
Result<std::string> absolutePath(std::string_view path);
// The shortest lexically equal path: no "." or ".." elements, no repeated or trailing slashes.
std::string cleanPath(std::string_view path);

}  // namespace quorlane
