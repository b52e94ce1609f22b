#pragma once

#include "base/clock.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane {

enum class LogHeader {
  timeOnly,          // 15:04:05
  dateTimeLocation,  // 2024/01/15 15:04:05 file.cpp:42:
};

// Writes one line per message to each destination in turn: the header, a blank, the prefix,
// the message and a line feed unless the message ends with one. Each line is one write.
class LineLogger {
 public:
  LineLogger(LogHeader header, std::string prefix, std::vector<int> fds,
             Clock& clock = realClock());

  void print(std::string_view message,
             std::source_location where = std::source_location::current()) const;

  std::string formatLine(std::string_view message, std::source_location where) const;

  // Every later line has each occurrence of `secret` replaced by "[redacted]".
  void redactFromNowOn(std::string secret) { secret_ = std::move(secret); }

  // At the first line that cannot be written to `fd`, `report` is called once with the write's
  // errno, and no later line is written there. Set before the logger is shared.
  void onWriteFailure(int fd, std::function<void(int errorNumber)> report);

 private:
  struct FailureWatch {
    int fd;
    std::function<void(int)> report;
    std::atomic<bool> failed{false};
  };

  LogHeader header_;
  std::string prefix_;
  std::vector<int> fds_;
  Clock& clock_;
  std::string secret_;
  std::shared_ptr<FailureWatch> watch_;
};

// The process-wide console log on standard error: "15:04:05 [quorlane] message".
const LineLogger& consoleLog();

// Writes straight to standard output or standard error, unbuffered, so that lines from every
// writer appear in the order in which they were written.
void printOut(std::string_view text);
void printErr(std::string_view text);
// Writes `text` to `fd` whole: no other line of this process's loggers and printers is written
// while it is. Every writer of output lines goes through here, so that threads never share a line.
// Standard output may close under a run (a pager or `head` that quits): from the first write
// there that fails on, nothing more is written there, and the console log says so once.
bool writeLine(int fd, std::string_view text);
// True once standard output has been found closed.
bool standardOutputClosed();
// Counts standard output as closed from now on, saying so at the next write to it.
void markStandardOutputClosed();

}  // namespace quorlane
