#include "base/files.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quorlane {

File::File(File&& other) noexcept : fd_(other.release()), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<File> File::open(const std::string& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) {
    return osError("open", path, errno);
  }
  return File(fd, path);
}

int File::release() {
  return std::exchange(fd_, -1);
}

void File::reset() {
  if (fd_ >= 0) {
    ::close(std::exchange(fd_, -1));
  }
}

Result<std::size_t> File::readSome(char* buffer, std::size_t capacity) const {
  for (;;) {
    const ssize_t count = ::read(fd_, buffer, capacity);
    if (count >= 0) {
      return static_cast<std::size_t>(count);
    }
    if (errno != EINTR) {
      return osError("read", path_, errno);
    }
  }
}

Status File::writeAll(std::string_view data) const {
  if (!quorlane::writeAll(fd_, data)) {
    return osError("write", path_, errno);
  }
  return {};
}

Result<std::uint64_t> File::size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    return osError("stat", path_, errno);
  }
  return static_cast<std::uint64_t>(info.st_size);
}

Status File::close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) {
    return osError("close", path_, errno);
  }
  return {};
}

namespace {

// How many temporary file names this process has used: those it made are numbered below.
std::atomic<std::uint64_t> temporaryFilesMade{0};

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The permission bits of the existing target, or nothing when there is none yet.
Result<std::optional<mode_t>> writableFileMode(const std::string& path) {
  auto file = File::open(path, O_RDWR | O_NOFOLLOW);
  if (!file.ok()) {
    // A link in the target's place is replaced by the rename, never written through.
    const auto code = file.error().osErrorCode();
    if (code == ENOENT || code == ELOOP) {
      return std::optional<mode_t>();
    }
    return std::move(file).error();
  }
  struct stat info {};
  if (::fstat(file->fd(), &info) != 0) {
    return osError("stat", path, errno);
  }
  return std::optional<mode_t>(info.st_mode & 07777);
}

// A new file of an unused name in the directory of `target`. The name carries the process id,
// so a file left by a process that is gone can be told from one in use. Where the directory
// takes no new file, the error names `target`.
Result<File> createTempBeside(const std::string& target, mode_t mode) {
  const std::string directory = directoryOf(target);
  for (int attempt = 1;; ++attempt) {
    const std::string path =
        fmt::format("{}/.quorlane-{}-{}.tmp", directory, ::getpid(), temporaryFilesMade++);
    auto file = File::open(path, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (file.ok()) {
      return file;
    }
    const int code = file.error().osErrorCode().value_or(EIO);
    if (code != EEXIST || attempt == 100) {
      // The user knows the target, not the name of its new version.
      return osError("open a new file beside", target, code);
    }
  }
}

}  // namespace

AtomicFile::AtomicFile(std::string target, File file)
    : target_(std::move(target)), file_(std::move(file)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      file_(std::move(other.file_)),
      done_(std::exchange(other.done_, true)) {}

AtomicFile::~AtomicFile() {
  if (!done_) {
    file_.reset();
    ::unlink(file_.path().c_str());
  }
}

Result<AtomicFile> AtomicFile::open(const std::string& path, mode_t mode) {
  TRY_ASSIGN(const std::optional<mode_t> keptMode, writableFileMode(path));
  // Never the target itself, also where the directory takes no new file: a write cut short
  // there would leave it torn.
  TRY_ASSIGN(File temp, createTempBeside(path, mode));
  AtomicFile file(path, std::move(temp));
  if (keptMode && ::fchmod(file.file_.fd(), *keptMode) != 0) {
    return osError("chmod", file.file_.path(), errno);
  }
  return file;
}

Status AtomicFile::write(std::string_view data) {
  return file_.writeAll(data);
}

Status AtomicFile::commit() {
  TRY(file_.close());
  if (::rename(file_.path().c_str(), target_.c_str()) != 0) {
    return osError("rename", fmt::format("{} {}", file_.path(), target_), errno);
  }
  done_ = true;
  return {};
}

Status replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  TRY_ASSIGN(AtomicFile file, AtomicFile::open(path, mode));
  TRY(file.write(data));
  return file.commit();
}

namespace {

// rename(2) that fails with EEXIST instead of replacing `to`. Where the file system has no
// such rename, a hard link and an unlink do the same for a file.
Status renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return osError("rename", fmt::format("{} {}", from, to), errno);
  }
  if (::link(from.c_str(), to.c_str()) != 0) {
    return osError("link", fmt::format("{} {}", from, to), errno);
  }
  (void)::unlink(from.c_str());
  return {};
}

}  // namespace

Result<std::string> moveToFreeName(const std::string& from, const std::string& base) {
  constexpr int kNames = 10000;
  for (int number = 1; number <= kNames; ++number) {
    std::string name = number == 1 ? base : fmt::format("{}.{}", base, number);
    Status moved = renameNoReplace(from, name);
    if (moved.ok()) {
      return name;
    }
    if (moved.error().osErrorCode() != EEXIST) {
      return std::move(moved).error();
    }
  }
  return Error(fmt::format("rename {}: no free name up to {}.{}", from, base, kNames));
}

Result<std::string> writeToFreeName(const std::string& base, std::string_view data, mode_t mode) {
  TRY_ASSIGN(File temp, createTempBeside(base, mode));
  const std::string tempPath = temp.path();
  Status written = temp.writeAll(data);
  if (written.ok()) {
    written = temp.close();
  }
  auto moved = written.ok() ? moveToFreeName(tempPath, base) : Result<std::string>(written.error());
  if (!moved.ok()) {
    temp.reset();
    (void)::unlink(tempPath.c_str());
  }
  return moved;
}

Result<File> openForAppend(const std::string& path, mode_t mode) {
  return File::open(path, O_WRONLY | O_APPEND | O_CREAT, mode);
}

Status appendLine(const File& file, std::string_view line) {
  // Whole or not at all: after a short write (a full disk) the file is cut back, so that no
  // half line is left for the next one to be glued to.
  TRY_ASSIGN(const std::uint64_t before, file.size());
  Status written = file.writeAll(line);
  if (!written.ok()) {
    (void)::ftruncate(file.fd(), static_cast<off_t>(before));
  }
  return written;
}

Status appendLine(const std::string& path, std::string_view line, mode_t mode) {
  TRY_ASSIGN(const File file, openForAppend(path, mode));
  return appendLine(file, line);
}

std::optional<TemporaryFileName> parseTemporaryFileName(std::string_view name) {
  constexpr std::string_view kPrefix = ".quorlane-";
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  name.remove_prefix(kPrefix.size());
  name.remove_suffix(kSuffix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) {
    return std::nullopt;
  }
  // Digits only, the whole of each part, within the type.
  const auto read = [](std::string_view digits, auto& value) {
    const char* end = digits.data() + digits.size();
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    const auto parsed = std::from_chars(digits.data(), end, value);
    return parsed.ec == std::errc() && parsed.ptr == end;
  };
  TemporaryFileName parsed;
  if (!read(name.substr(0, dash), parsed.pid) || !read(name.substr(dash + 1), parsed.number) ||
      parsed.pid <= 0) {
    return std::nullopt;
  }
  return parsed;
}

void removeStaleTemporaryFiles(const std::string& directory,
                               std::chrono::system_clock::time_point now) {
  constexpr auto kUnchangedFor = std::chrono::minutes(10);
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), &::closedir);
  if (!dir) {
    return;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const auto name = parseTemporaryFileName(entry->d_name);
    struct stat info {};
    if (!name || ::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      continue;
    }
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // A file written within the last minutes may belong to a run elsewhere whose process this
    // one cannot see (another container), and a process that exists, or that may not be
    // signalled, may still be writing its file.
    const bool ownedHere = name->pid == ::getpid();
    const bool gone = ownedHere ? name->number >= temporaryFilesMade.load()
                                : ::kill(name->pid, 0) != 0 && errno == ESRCH;
    if (now - changed >= kUnchangedFor && gone) {
      (void)::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
  }
}

Error osError(std::string_view op, std::string_view path, int errorNumber) {
  std::string reason = std::strerror(errorNumber);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return Error::fromOs(fmt::format("{} {}: {}", op, path, reason), errorNumber);
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

Result<std::string> readFile(const std::string& path, std::size_t atMost) {
  TRY_ASSIGN(File file, File::open(path, O_RDONLY));
  std::string data;
  char buffer[64 * 1024];
  while (data.size() < atMost) {
    TRY_ASSIGN(const std::size_t count,
               file.readSome(buffer, std::min(sizeof buffer, atMost - data.size())));
    if (count == 0) {
      break;
    }
    data.append(buffer, count);
  }
  return data;
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  TRY_ASSIGN(File file, File::open(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  TRY(file.writeAll(data));
  return file.close();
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
