#pragma once

#include "base/clock.hpp"

#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quorlane {

// A status line may be drawn on a stream that is a terminal whose TERM is set and not "dumb".
bool statusLineFits(bool isTerminal, const char* term);

// What the terminal's owner asks of its surroundings: the real ones by default, fakes in tests.
struct TerminalSetup {
  int statusFd = STDERR_FILENO;  // where the status line is drawn
  int outputFd = STDOUT_FILENO;  // the other stream that may reach the same terminal
  std::function<bool(int fd)> isTerminal = [](int fd) { return ::isatty(fd) == 1; };
  // TERM, looked at once, when the owner is made; null when unset.
  std::function<const char*()> term = [] { return ::getenv("TERM"); };
  // The width of the terminal in columns; 0 when unknown.
  std::function<int(int fd)> columns;
  Clock* clock = &realClock();
  // A change held back by the interval is drawn once it is due by a thread of the owner's, which
  // waits in real time; without it the change waits for the next line or change.
  bool redrawWhenDue = true;
};

// The one owner of what reaches the terminal: every line of the process's writers, and a status
// line below them on standard error. A status line is erased before any line is written to a
// stream that reaches a terminal and drawn again after it, so lines and status never tear each
// other; once it is erased the terminal holds exactly the lines written. A new status text is
// drawn at most every 250 ms, and at the latest then. Without a terminal (or with TERM unset or
// "dumb") lines are written as they are and no status is ever drawn, nor on a terminal that
// reports fewer than 20 columns (or none). Every method may be called from any thread.
class Terminal {
 public:
  explicit Terminal(TerminalSetup setup = {});
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Writes `text` to `fd` whole, as one piece no other writer comes between. False when the
  // write failed.
  bool write(int fd, std::string_view text);

  // Shows a status line whose text `status` gives for the columns it may take (the width less
  // one, so that the terminal never wraps it); it is asked under the terminal's lock, so it must
  // not write. The line first appears with the next line written, or 250 ms after a change.
  void beginStatus(std::function<std::string(int width)> status);
  // The status text has changed: it is drawn again now, or once 250 ms have passed since the
  // last change was drawn.
  void statusChanged();
  // Erases the status line; no status is drawn until the next beginStatus.
  void endStatus();

  bool drawsStatus() const { return fits_; }

 private:
  bool reachesTerminal(int fd) const;
  // The bytes that bring the status line up to date after a line (`afterLine`; `erased`: the
  // line took it away) or a change, its text asked for again when due; none when nothing is to
  // be drawn.
  std::string redraw(bool erased, bool afterLine);
  void noteWritten(int fd, std::string_view text);
  // When a held-back change is due; none while no change waits or none can be drawn.
  std::optional<TimePoint> changeDue() const;
  void redrawWhenDue(std::stop_token stop);

  const TerminalSetup setup_;
  const bool fits_;
  const bool outputReachesTerminal_;
  std::mutex mutex_;
  std::function<std::string(int width)> status_;
  std::string shownText_;
  int shownColumns_ = 0;  // the terminal's width when shownText_ was asked for
  bool shown_ = false;    // the status line stands on the terminal now
  bool drawnOnce_ = false;
  bool changed_ = false;         // a change waits to be drawn
  TimePoint lastChangeDrawn_{};  // or the status line's beginning
  bool atLineStart_ = true;
  std::condition_variable_any wake_;
  std::jthread redrawer_;  // last: it stops before what it uses goes
};

// The process's terminal owner, on standard output and standard error.
Terminal& processTerminal();

}  // namespace quorlane
