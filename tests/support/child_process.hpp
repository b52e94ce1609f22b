#pragma once

#include "process.hpp"

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorlane::testing_support {

// A program running beside the test, so that the test can signal or kill it while it works.
// Its output is collected on a thread of its own; SIGINT and SIGTERM start with their default
// action whatever the test runner set. A child still running at destruction is killed.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const ProcessOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void signal(int signal) const;
  // What it wrote to standard error so far.
  std::string errSoFar() const;
  // Waits for the end; the exit status is 128 + the signal's number after a deadly signal.
  ProcessResult wait();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  mutable std::mutex mutex_;
  ProcessResult result_;
  std::thread drain_;
};

}  // namespace quorlane::testing_support
