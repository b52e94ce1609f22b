#pragma once

#include "base/error.hpp"

#include <functional>
#include <memory>
#include <thread>

namespace quorlane {

// While it lives, the first SIGINT, SIGTERM or SIGHUP calls `onStop` with the signal's number,
// on a thread of its own: the handler only notes the signal and writes one byte to a pipe, so
// that whatever stopping takes (locks, wake-ups) runs outside the handler. The first signal also
// gives the three signals back their default action, so a second one ends the process at once.
// A signal ignored when it is installed stays ignored. When it goes away, the signals get back
// the actions they had before.
class StopOnSignals {
 public:
  using OnStop = std::function<void(int signal)>;

  static Result<std::unique_ptr<StopOnSignals>> install(OnStop onStop);
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  // The signal that asked to stop, or 0 while none has.
  int received() const;

  StopOnSignals(int readFd, int writeFd, OnStop onStop);

 private:
  void watch();

  int readFd_;
  int writeFd_;
  OnStop onStop_;
  std::thread watcher_;
};

}  // namespace quorlane
