#include "base/terminal.hpp"

#include "base/files.hpp"

#include <sys/ioctl.h>

#include <string_view>

namespace quorlane {
namespace {

constexpr Duration kRedrawInterval = std::chrono::milliseconds(250);
// Back to the start of the line, and everything from there to its end gone.
constexpr std::string_view kErase = "\r\x1b[K";
// Below this width a status line would be cut to nothing worth reading.
constexpr int kNarrowest = 20;

int terminalColumns(int fd) {
  winsize size{};
  return ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// The longest start of `text` that fits in `columns`, leaving the last column free so that the
// terminal never wraps the line. Every character of a status line takes one column.
std::string_view fitted(std::string_view text, int columns) {
  int characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const bool startsCharacter = (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
    if (startsCharacter && ++characters == columns) {
      return text.substr(0, at);
    }
  }
  return text;
}

TerminalSetup completed(TerminalSetup setup) {
  if (!setup.columns) {
    setup.columns = terminalColumns;
  }
  return setup;
}

}  // namespace

bool statusLineFits(bool isTerminal, const char* term) {
  return isTerminal && term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

Terminal::Terminal(TerminalSetup setup)
    : setup_(completed(std::move(setup))),
      fits_(statusLineFits(setup_.isTerminal(setup_.statusFd), setup_.term())),
      outputReachesTerminal_(fits_ && setup_.isTerminal(setup_.outputFd)) {}

bool Terminal::reachesTerminal(int fd) const {
  return fits_ && (fd == setup_.statusFd || (fd == setup_.outputFd && outputReachesTerminal_));
}

bool Terminal::write(int fd, std::string_view text) {
  const std::lock_guard lock(mutex_);
  if (!status_) {
    noteWritten(fd, text);
    return writeAll(fd, text);
  }
  const bool erase = shown_ && reachesTerminal(fd);
  shown_ = shown_ && !erase;
  if (fd == setup_.statusFd) {
    // One write for the erasure, the line and the status line drawn again: nothing flickers.
    noteWritten(fd, text);
    std::string bytes(erase ? kErase : "");
    bytes += text;
    bytes += redraw(erase, true);
    return writeAll(fd, bytes);
  }
  if (erase) {
    (void)writeAll(setup_.statusFd, kErase);
  }
  const bool written = writeAll(fd, text);
  noteWritten(fd, text);
  if (const std::string status = redraw(erase, true); !status.empty()) {
    (void)writeAll(setup_.statusFd, status);
  }
  return written;
}

void Terminal::beginStatus(std::function<std::string(int width)> status) {
  if (!fits_) {
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    status_ = std::move(status);
    drawnOnce_ = false;
    changed_ = false;
    lastChangeDrawn_ = setup_.clock->now();
  }
  if (setup_.redrawWhenDue && !redrawer_.joinable()) {
    redrawer_ = std::jthread([this](std::stop_token stop) { redrawWhenDue(std::move(stop)); });
  }
}

void Terminal::statusChanged() {
  const std::lock_guard lock(mutex_);
  if (!status_) {
    return;
  }
  changed_ = true;
  if (const std::string status = redraw(false, false); !status.empty()) {
    (void)writeAll(setup_.statusFd, status);
  }
  wake_.notify_all();
}

void Terminal::endStatus() {
  const std::lock_guard lock(mutex_);
  if (shown_) {
    (void)writeAll(setup_.statusFd, kErase);
  }
  shown_ = false;
  status_ = nullptr;
  shownText_.clear();
  shownColumns_ = 0;
}

std::string Terminal::redraw(bool erased, bool afterLine) {
  if (!status_ || !atLineStart_) {
    return {};
  }
  const TimePoint now = setup_.clock->now();
  const bool intervalPassed = now - lastChangeDrawn_ >= kRedrawInterval;
  // The first drawing waits for a line (or the interval), so that the changes of a burst at the
  // start show together.
  const bool due = drawnOnce_ ? changed_ && intervalPassed : afterLine || intervalPassed;
  if (!due && (!drawnOnce_ || (shown_ && !erased))) {
    return {};
  }
  if (due) {
    // Only a change starts a new interval: the first drawing does not hold the next change back.
    if (changed_) {
      lastChangeDrawn_ = now;
    }
    drawnOnce_ = true;
    changed_ = false;
  }
  const int columns = setup_.columns(setup_.statusFd);
  if (columns < kNarrowest) {
    // Too narrow to be read: a line that stands is taken away, and none is drawn.
    const bool standing = shown_ && !erased;
    shown_ = false;
    shownText_.clear();
    shownColumns_ = 0;
    return standing ? std::string(kErase) : std::string();
  }
  if (due || columns != shownColumns_) {
    shownText_ = status_(columns - 1);
    shownColumns_ = columns;
  }
  shown_ = true;
  std::string bytes = "\r";
  bytes += fitted(shownText_, columns);
  bytes += "\x1b[K";
  return bytes;
}

void Terminal::noteWritten(int fd, std::string_view text) {
  if (reachesTerminal(fd) && !text.empty()) {
    const bool wasAtLineStart = atLineStart_;
    atLineStart_ = text.back() == '\n';
    if (atLineStart_ && !wasAtLineStart) {
      wake_.notify_all();  // a change held back by the unfinished line may be drawn now
    }
  }
}

std::optional<TimePoint> Terminal::changeDue() const {
  if (!status_ || !changed_ || !atLineStart_) {
    return std::nullopt;
  }
  return lastChangeDrawn_ + kRedrawInterval;
}

void Terminal::redrawWhenDue(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    const auto due = changeDue();
    if (!due) {
      wake_.wait(lock, stop, [this] { return changeDue().has_value(); });
      continue;
    }
    if (const TimePoint now = setup_.clock->now(); now < *due) {
      wake_.wait_for(lock, stop, *due - now, [] { return false; });
      continue;
    }
    if (const std::string status = redraw(false, false); !status.empty()) {
      (void)writeAll(setup_.statusFd, status);
    }
  }
}

Terminal& processTerminal() {
  static Terminal terminal;
  return terminal;
}

}  // namespace quorlane
