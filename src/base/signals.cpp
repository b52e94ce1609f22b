#include "base/signals.hpp"

#include "base/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace quorlane {
namespace {

// What the handler touches: lock-free atomics only, so that it is safe in a signal handler.
std::atomic<int> receivedSignal{0};
std::atomic<int> wakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr char kStopByte = 's';
constexpr char kQuitByte = 'q';
// A closed terminal (SIGHUP) stops the run as SIGTERM does.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kSignalCount = std::size(kSignals);

struct sigaction savedActions[kSignalCount];
// A signal that was ignored when the process started (a job started in the background, a run
// under nohup) stays ignored.
std::atomic<bool> handled[kSignalCount];

void setDefaultActions() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (handled[i].load()) {
      ::sigaction(kSignals[i], &action, nullptr);
    }
  }
}

extern "C" void onStopSignal(int signal) {
  // The interrupted code may be about to read errno, which write() can change.
  const int savedErrno = errno;
  int none = 0;
  // Succeeds only while the value is 0, so the first signal wins and is stored before the byte
  // that wakes the watcher.
  if (receivedSignal.compare_exchange_strong(none, signal)) {
    setDefaultActions();  // sigaction is async-signal-safe; the next signal ends the process
    const int fd = wakeFd.load();
    if (fd >= 0) {
      const char byte = kStopByte;
      [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
  }
  errno = savedErrno;
}

}  // namespace

Result<std::unique_ptr<StopOnSignals>> StopOnSignals::install(OnStop onStop) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return osError("pipe", "signal pipe", errno);
  }
  auto stop = std::make_unique<StopOnSignals>(fds[0], fds[1], std::move(onStop));
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : kSignals) {
    sigaddset(&action.sa_mask, signal);  // one handler at a time, whichever signal comes
  }
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (::sigaction(kSignals[i], nullptr, &savedActions[i]) != 0) {
      return osError("sigaction", "stop signals", errno);
    }
    handled[i].store(savedActions[i].sa_handler != SIG_IGN);
    if (handled[i].load() && ::sigaction(kSignals[i], &action, nullptr) != 0) {
      return osError("sigaction", "stop signals", errno);
    }
  }
  return stop;
}

StopOnSignals::StopOnSignals(int readFd, int writeFd, OnStop onStop)
    : readFd_(readFd), writeFd_(writeFd), onStop_(std::move(onStop)) {
  receivedSignal.store(0);
  wakeFd.store(writeFd_);
  watcher_ = std::thread([this] { watch(); });
}

StopOnSignals::~StopOnSignals() {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (handled[i].exchange(false)) {
      ::sigaction(kSignals[i], &savedActions[i], nullptr);
    }
  }
  wakeFd.store(-1);
  const char byte = kQuitByte;
  while (::write(writeFd_, &byte, 1) < 0 && errno == EINTR) {
  }
  watcher_.join();
  ::close(readFd_);
  ::close(writeFd_);
}

int StopOnSignals::received() const {
  return receivedSignal.load();
}

void StopOnSignals::watch() {
  for (;;) {
    char byte = 0;
    const ssize_t count = ::read(readFd_, &byte, 1);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    // End of file or a read error also ends the thread.
    if (count <= 0 || byte == kQuitByte) {
      return;
    }
    onStop_(receivedSignal.load());
  }
}

}  // namespace quorlane
