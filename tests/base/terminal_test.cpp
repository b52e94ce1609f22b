/*
 * Checks the status line that Terminal keeps below the lines written through it, byte for byte or
 * as the screen would show it. beginStatus takes a callback that makes the text; write erases the
 * line, writes and draws it again, and statusChanged calls for new text, drawn at most every
 * 250ms. Some tests number the callback's calls to tell a fresh text from a repeated one. A
 * FakeTerminal records both descriptors in one stream, and each written() returns the bytes since
 * the last.
 */
#include "base/terminal.hpp"

#include "fake_terminal.hpp"
#include "screen.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorlane {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeTerminal;
using testing_support::screenText;

TEST(StatusLineFits, OnlyOnATerminalWithAUsableTerm) {
  EXPECT_TRUE(statusLineFits(true, "xterm-256color"));
  EXPECT_FALSE(statusLineFits(true, "dumb"));
  EXPECT_FALSE(statusLineFits(true, ""));
  EXPECT_FALSE(statusLineFits(true, nullptr));
  EXPECT_FALSE(statusLineFits(false, "xterm"));
}

TEST(Terminal, StatusLineStandsBelowTheLinesAndLeavesThemWholeOnceErased) {
  FakeTerminal fake;
  Terminal terminal(fake.setup());
  int asked = 0;
  terminal.beginStatus([&](int) { return "status " + std::to_string(++asked); });
  EXPECT_EQ(fake.written(), "");  // nothing until a line or a change
  terminal.write(fake.outputFd(), "out 1\n");
  // \r goes back to the line's start and \x1b[K clears what is right of the text, so a shorter
  // status leaves no remains of a longer one.
  EXPECT_EQ(fake.written(), "out 1\n\rstatus 1\x1b[K");
  terminal.write(fake.statusFd(), "err 1\n");
  EXPECT_EQ(fake.written(), "\r\x1b[Kerr 1\n\rstatus 1\x1b[K");
  terminal.write(fake.outputFd(), "out 2\n");
  EXPECT_EQ(screenText(fake.written()), "out 2\nstatus 1");
  terminal.endStatus();
  EXPECT_EQ(fake.written(), "\r\x1b[K");
  terminal.write(fake.outputFd(), "out 3\n");
  EXPECT_EQ(fake.written(), "out 3\n");
  // Three draws, one call: without statusChanged the old text is used again.
  EXPECT_EQ(asked, 1);
}

TEST(Terminal, ChangesAreDrawnAtMostEveryQuarterSecond) {
  FakeTerminal fake;
  Terminal terminal(fake.setup());
  int asked = 0;
  terminal.beginStatus([&](int) { return "status " + std::to_string(++asked); });
  terminal.statusChanged();
  terminal.statusChanged();  // a burst at the start shows at once with the first line
  EXPECT_EQ(fake.written(), "");
  terminal.write(fake.outputFd(), "line\n");
  EXPECT_EQ(fake.written(), "line\n\rstatus 1\x1b[K");
  fake.clock.advance(100ms);
  terminal.statusChanged();  // too soon: waits
  EXPECT_EQ(fake.written(), "");
  terminal.write(fake.outputFd(), "line\n");  // drawn again as it stood
  EXPECT_EQ(screenText(fake.written()), "line\nstatus 1");
  // The 100ms and 150ms add up to the quarter second; the redraw in between did not restart it.
  fake.clock.advance(150ms);
  terminal.write(fake.outputFd(), "line\n");  // the waiting change is due now
  EXPECT_EQ(screenText(fake.written()), "line\nstatus 2");
  fake.clock.advance(1s);
  terminal.write(fake.outputFd(), "line\n");  // no change, no new text
  terminal.statusChanged();
  // The line brings back status 2 as it was; the change after it is drawn over it at once, since a
  // second has passed.
  EXPECT_EQ(fake.written(), "\r\x1b[Kline\n\rstatus 2\x1b[K\rstatus 3\x1b[K");
}

TEST(Terminal, AHeldBackChangeIsDrawnOnceDueWithoutALine) {
  FakeTerminal fake;
  TerminalSetup setup = fake.setup();
  setup.clock = &realClock();
  // No later call brings the held change to the screen here, so Terminal has to draw it by itself
  // as real time passes.
  setup.redrawWhenDue = true;
  Terminal terminal(setup);
  int asked = 0;
  terminal.beginStatus([&](int) { return "status " + std::to_string(++asked); });
  std::string written;
  for (const char* awaited : {"status 1", "status 2"}) {
    terminal.statusChanged();  // held back: too close to the start, then to the last change
    for (int tries = 0; tries < 1000 && written.find(awaited) == std::string::npos; ++tries) {
      std::this_thread::sleep_for(10ms);
      written += fake.written();
    }
  }
  EXPECT_EQ(written, "\rstatus 1\x1b[K\rstatus 2\x1b[K");
  terminal.endStatus();
}

TEST(Terminal, NoStatusLineAfterAnUnfinishedLine) {
  FakeTerminal fake;
  Terminal terminal(fake.setup());
  terminal.beginStatus([](int) { return std::string("status"); });
  terminal.write(fake.outputFd(), "line\n");
  // After this half line nothing is drawn, not even for a change that is due, until a newline
  // arrives, here through the other descriptor.
  terminal.write(fake.outputFd(), "half a ");
  fake.clock.advance(1s);
  terminal.statusChanged();
  terminal.write(fake.statusFd(), "line\n");
  EXPECT_EQ(fake.written(), "line\n\rstatus\x1b[K\r\x1b[Khalf a line\n\rstatus\x1b[K");
}

TEST(Terminal, StatusLineIsAskedForAndCutToTheWidthLessOneColumnAndNeverDrawnBelowTwenty) {
  struct Case {
    int columns;
    const char* drawn;  // after the line
    int askedWidth;     // 0: never asked
  };
  // At 20 columns the text may take 19: 1/2 is 3 wide and each further part 4, so 3 + 4 * 4 = 19
  // fits exactly. The middle dot is two bytes but one column, so the cut counts columns. At 40 all
  // 27 columns fit.
  const std::vector<Case> cases = {
      {0, "", 0},
      {1, "", 0},
      {19, "", 0},
      {20, "\r1/2 · 3 · 4 · 5 · 6\x1b[K", 19},
      {40, "\r1/2 · 3 · 4 · 5 · 6 · 7 · 8\x1b[K", 39},
  };
  for (const Case& c : cases) {
    FakeTerminal fake;
    Terminal terminal(fake.setup("xterm", true, c.columns));
    int askedWidth = 0;
    terminal.beginStatus([&](int width) {
      askedWidth = width;
      return std::string("1/2 · 3 · 4 · 5 · 6 · 7 · 8");
    });
    terminal.write(fake.outputFd(), "x\n");
    fake.clock.advance(1s);
    terminal.statusChanged();
    terminal.endStatus();
    // statusChanged draws the same text a second time, then endStatus erases it; if nothing was
    // drawn there is nothing to erase.
    const std::string after = c.askedWidth == 0 ? "" : std::string(c.drawn) + "\r\x1b[K";
    EXPECT_EQ(fake.written(), "x\n" + std::string(c.drawn) + after) << c.columns;
    EXPECT_EQ(askedWidth, c.askedWidth) << c.columns;
  }
}

TEST(Terminal, StatusLineIsTakenAwayWhenTheTerminalNarrowsAndRefittedWhenItWidens) {
  FakeTerminal fake;
  int columns = 80;
  TerminalSetup setup = fake.setup();
  setup.columns = [&columns](int) { return columns; };
  Terminal terminal(setup);
  std::vector<int> widths;
  terminal.beginStatus([&](int width) {
    widths.push_back(width);
    return std::string("status");
  });
  terminal.write(fake.outputFd(), "x\n");
  EXPECT_EQ(fake.written(), "x\n\rstatus\x1b[K");
  columns = 12;
  fake.clock.advance(1s);
  terminal.statusChanged();
  terminal.write(fake.outputFd(), "y\n");
  EXPECT_EQ(fake.written(), "\r\x1b[Ky\n");
  columns = 30;
  terminal.write(fake.outputFd(), "z\n");  // no change since, but the new width is asked for
  EXPECT_EQ(fake.written(), "z\n\rstatus\x1b[K");
  // One less than 80 and 30; at 12 columns the callback was not asked.
  EXPECT_EQ(widths, (std::vector<int>{79, 29}));
  terminal.endStatus();
}

TEST(Terminal, WithoutATerminalLinesAreWrittenAsTheyAre) {
  struct Case {
    const char* term;
    bool isTerminal;
  };
  // Each row lacks one condition for drawing: a terminal, a TERM other than dumb, a TERM at all.
  for (const Case& c : std::vector<Case>{{"xterm", false}, {"dumb", true}, {nullptr, true}}) {
    FakeTerminal fake;
    Terminal terminal(fake.setup(c.term, c.isTerminal));
    bool asked = false;
    terminal.beginStatus([&](int) {
      asked = true;
      return std::string("status");
    });
    terminal.statusChanged();
    terminal.write(fake.outputFd(), "out\n");
    terminal.write(fake.statusFd(), "err\n");
    terminal.endStatus();
    EXPECT_EQ(fake.written(), "out\nerr\n") << c.isTerminal;
    EXPECT_FALSE(asked);
    EXPECT_FALSE(terminal.drawsStatus());
  }
}

}  // namespace
}  // namespace quorlane
