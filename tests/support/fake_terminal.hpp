#pragma once

#include "base/clock.hpp"
#include "base/terminal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace quorlane::testing_support {

// A terminal stand-in: one pipe that both streams write into, as standard output and standard
// error share one terminal, so that the order of their bytes shows.
class FakeTerminal {
 public:
  FakeTerminal() {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK) != 0) {
      throw std::runtime_error("pipe failed");
    }
    read_ = ends[0];
    status_ = ends[1];
    output_ = ::dup(ends[1]);
  }
  ~FakeTerminal() {
    ::close(read_);
    ::close(status_);
    ::close(output_);
  }
  FakeTerminal(const FakeTerminal&) = delete;
  FakeTerminal& operator=(const FakeTerminal&) = delete;

  // A terminal owner on the pipe; its held-back changes wait for the next line or change.
  TerminalSetup setup(const char* term = "xterm", bool isTerminal = true, int columns = 200) {
    TerminalSetup setup;
    setup.statusFd = status_;
    setup.outputFd = output_;
    setup.isTerminal = [isTerminal](int) { return isTerminal; };
    setup.term = [term] { return term; };
    setup.columns = [columns](int) { return columns; };
    setup.clock = &clock;
    setup.redrawWhenDue = false;
    return setup;
  }
  // The bytes written since the last look.
  std::string written() {
    std::string bytes;
    char buffer[4096];
    for (ssize_t count; (count = ::read(read_, buffer, sizeof buffer)) > 0;) {
      bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
  }

  int statusFd() const { return status_; }
  int outputFd() const { return output_; }
  FakeClock clock;

 private:
  int read_ = -1;
  int status_ = -1;
  int output_ = -1;
};

}  // namespace quorlane::testing_support
