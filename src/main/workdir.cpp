#include "main/workdir.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quorlane::cli {
namespace {

struct flock wholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

Error heldBy(pid_t pid) {
  return Error(
      fmt::format("Another quorlane run is using this directory (process {}); wait for "
                  "it to finish or run in another directory",
                  pid));
}

// Records the holder in the file too, for people who look.
void writeOwner(const File& file) {
  if (::ftruncate(file.fd(), 0) == 0) {
    (void)::pwrite(file.fd(), fmt::format("{}\n", ::getpid()).data(),
                   fmt::formatted_size("{}\n", ::getpid()), 0);
  }
}

}  // namespace

Result<DirectoryLock> DirectoryLock::acquire(const std::string& path) {
  auto file = File::open(path, O_RDWR | O_CREAT, 0644);
  if (!file.ok()) {
    return DirectoryLock(File());
  }
  // A record lock rather than flock(2): the kernel tells who holds it.
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct flock lock = wholeFile(F_WRLCK);
    if (::fcntl(file->fd(), F_SETLK, &lock) == 0) {
      writeOwner(*file);
      return DirectoryLock(std::move(file).value());
    }
    if (errno != EACCES && errno != EAGAIN) {
      return Error::wrap("failed to lock the working directory", osError("lock", path, errno));
    }
    struct flock holder = wholeFile(F_WRLCK);
    if (::fcntl(file->fd(), F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK) {
      return heldBy(holder.l_pid);
    }
    // Released between the two calls: try again.
  }
  return heldBy(0);
}

}  // namespace quorlane::cli
