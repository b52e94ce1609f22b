/*
 * Formats log lines and sends them, with the direct prints, through writeLine to the process's
 * terminal object. A logger builds the whole line, redacts it, then writes it to its descriptors
 * in turn. Two process-wide flags record that standard output has closed and that this was
 * reported, while a logger's optional watch tracks failure of one descriptor of its own.
 */
#include "base/log.hpp"

#include "base/terminal.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace quorlane {
namespace {

std::string_view baseName(std::string_view path) {
  // "src/base/log.cpp" gives "log.cpp"; a path without a slash is returned whole.
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

LineLogger::LineLogger(LogHeader header, std::string prefix, std::vector<int> fds, Clock& clock)
    : header_(header), prefix_(std::move(prefix)), fds_(std::move(fds)), clock_(clock) {}

std::string LineLogger::formatLine(std::string_view message, std::source_location where) const {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(clock_.wallNow());
  // localtime_r fills this local struct, so threads that format at once share no buffer. Its years
  // count from 1900 and its months from 0: January 2024 is 124 and 0.
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string line;
  if (header_ == LogHeader::dateTimeLocation) {
    line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: ", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                       baseName(where.file_name()), where.line());
  } else {
    line = fmt::format("{:02}:{:02}:{:02} ", local.tm_hour, local.tm_min, local.tm_sec);
  }
  line += prefix_;
  line += message;
  if (message.empty() || message.back() != '\n') {
    line += '\n';
  }
  return line;
}

void LineLogger::print(std::string_view message, std::source_location where) const {
  // Redaction runs on the finished line, so it also covers a secret in the prefix.
  const std::string line = redact(formatLine(message, where), secret_);
  for (int fd : fds_) {
    const bool watched = watch_ && watch_->fd == fd;
    if (watched && watch_->failed.load()) {
      continue;
    }
    if (!writeLine(fd, line) && watched) {
      const int errorNumber = errno;
      // exchange returns the previous value, so if two threads fail at the same moment only one of
      // them reports.
      if (!watch_->failed.exchange(true)) {
        watch_->report(errorNumber);
      }
    }
  }
}

void LineLogger::onWriteFailure(int fd, std::function<void(int errorNumber)> report) {
  // Copies of the logger share this watch, and with it the failed flag. A second call replaces it,
  // so one descriptor at most is watched.
  watch_ = std::make_shared<FailureWatch>(fd, std::move(report));
}

const LineLogger& consoleLog() {
  static const LineLogger kLog(LogHeader::timeOnly, "[quorlane] ", {STDERR_FILENO});
  return kLog;
}

namespace {

std::atomic<bool> stdoutClosed{false};
std::atomic<bool> stdoutClosingTold{false};

}  // namespace

bool standardOutputClosed() {
  return stdoutClosed.load();
}

void markStandardOutputClosed() {
  stdoutClosed = true;
}

bool writeLine(int fd, std::string_view text) {
  const bool toStandardOutput = fd == STDOUT_FILENO;
  if (toStandardOutput && stdoutClosed.load()) {
    return false;
  }
  // The terminal's owner writes it whole: a write longer than a pipe's atomic size might
  // otherwise interleave with another thread's, and a status line would tear it.
  const bool written = processTerminal().write(fd, text);
  if (!written && toStandardOutput) {
    // Set before the notice is printed. The notice comes back through this function, but for
    // standard error, so it cannot enter this branch again.
    stdoutClosed = true;
    if (!stdoutClosingTold.exchange(true)) {
      consoleLog().print("standard output is closed; progress lines are no longer written");
    }
  }
  return written;
}

void printOut(std::string_view text) {
  writeLine(STDOUT_FILENO, text);
}
void printErr(std::string_view text) {
  writeLine(STDERR_FILENO, text);
}

}  // namespace quorlane
