#include "main/workdir.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace quorlane::cli {
namespace {

constexpr std::string_view kCannotLock = "Cannot lock this directory";

Error heldBy(std::optional<pid_t> pid) {
  const std::string holder = pid ? fmt::format(" (process {})", *pid) : "";
  return Error(
      fmt::format("Another quorlane run is using this directory{}; wait for it to "
                  "finish or run in another directory",
                  holder));
}

// Opens the lock file without following a link and without blocking on a FIFO. A lock file of
// another user that this user may only read is opened for reading: flock(2) locks that too,
// so users who share a folder keep each other out.
Result<File> openLockFile(const std::string& path) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  auto file = File::open(path, O_RDWR | O_CREAT | kFlags, 0666);
  const auto code = file.ok() ? std::nullopt : file.error().osErrorCode();
  if (code == EACCES || code == EROFS) {
    if (auto readOnly = File::open(path, O_RDONLY | kFlags); readOnly.ok()) {
      file = std::move(readOnly);
    }
  } else if (code == ELOOP) {
    return Error(fmt::format("{} is a symbolic link, which is never followed", path));
  }
  if (!file.ok()) {
    return std::move(file).error();
  }
  struct stat info {};
  if (::fstat(file->fd(), &info) != 0) {
    return osError("stat", path, errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return Error(fmt::format("{} is not a regular file", path));
  }
  return file;
}

// The process that holds a flock(2) lock on the file, as /proc/locks tells it; nothing where
// that cannot be known.
std::optional<pid_t> flockHolder(const File& file) {
  struct stat info {};
  std::ifstream locks("/proc/locks");
  if (::fstat(file.fd(), &info) != 0 || !locks) {
    return std::nullopt;
  }
  const std::string exact =
      fmt::format("{:02x}:{:02x}:{}", major(info.st_dev), minor(info.st_dev), info.st_ino);
  const std::string inode = fmt::format(":{}", info.st_ino);
  std::vector<pid_t> sameInode;  // on a stacked file system the device may differ
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 2360 fe:00:1051 0 EOF"; a waiting request has "->" after "1:".
    std::istringstream fields(line);
    std::string number, type, advisory, access, pid, where;
    fields >> number >> type >> advisory >> access >> pid >> where;
    pid_t holder = 0;
    if (type != "FLOCK" ||
        std::from_chars(pid.data(), pid.data() + pid.size(), holder).ec != std::errc() ||
        holder <= 0) {
      continue;
    }
    if (where == exact) {
      return holder;
    }
    if (where.ends_with(inode)) {
      sameInode.push_back(holder);
    }
  }
  return sameInode.size() == 1 ? std::optional(sameInode.front()) : std::nullopt;
}

// Records the holder in the file too, for people who look; only in a file of this one name
// that this user may write.
void writeOwner(const File& file) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0 || info.st_nlink != 1 ||
      (::fcntl(file.fd(), F_GETFL) & O_ACCMODE) != O_RDWR) {
    return;
  }
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(file.fd(), 0) == 0) {
    (void)::pwrite(file.fd(), pid.data(), pid.size(), 0);
  }
}

}  // namespace

Result<DirectoryLock> DirectoryLock::acquire(const std::string& path) {
  TRY_ASSIGN(File file, wrap(openLockFile(path), kCannotLock));
  // flock(2) and not a record lock: it also takes a descriptor opened for reading only, and
  // every run must lock by the same mechanism, since the two do not see each other.
  while (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return heldBy(flockHolder(file));
    }
    if (errno != EINTR) {
      return Error::wrap(kCannotLock, osError("lock", path, errno));
    }
  }
  writeOwner(file);
  return DirectoryLock(std::move(file));
}

}  // namespace quorlane::cli
