#include "base/files.hpp"

#include "base/log.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quorlane {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

Result<File> File::open(const std::string& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) {
    return osError("open", path, errno);
  }
  return File(fd);
}

int File::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void File::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<std::size_t> File::readSome(char* buffer, std::size_t capacity,
                                   std::string_view path) const {
  for (;;) {
    const ssize_t count = ::read(fd_, buffer, capacity);
    if (count >= 0) {
      return static_cast<std::size_t>(count);
    }
    if (errno != EINTR) {
      return osError("read", path, errno);
    }
  }
}

Status File::writeAll(std::string_view data, std::string_view path) const {
  if (!quorlane::writeAll(fd_, data)) {
    return osError("write", path, errno);
  }
  return {};
}

Status File::close(std::string_view path) {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) {
    return osError("close", path, errno);
  }
  return {};
}

Error osError(std::string_view op, std::string_view path, int errorNumber) {
  std::string reason = std::strerror(errorNumber);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return Error(fmt::format("{} {}: {}", op, path, reason));
}

Result<std::string> readFile(const std::string& path) {
  TRY_ASSIGN(File file, File::open(path, O_RDONLY));
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    TRY_ASSIGN(const std::size_t count, file.readSome(buffer, sizeof buffer, path));
    if (count == 0) {
      return data;
    }
    data.append(buffer, count);
  }
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  TRY_ASSIGN(File file, File::open(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  TRY(file.writeAll(data, path));
  return file.close(path);
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    return osError("remove", path, errno);
  }
  return {};
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') {
    return cleanPath(path);
  }
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      return osError("getwd", ".", errno);
    }
    buffer.resize(buffer.size() * 2);
  }
  return cleanPath(std::string(buffer.data()) + "/" + std::string(path));
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing to keep
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace quorlane
