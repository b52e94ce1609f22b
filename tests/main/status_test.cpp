/*
 * Checks the progress line of a stage, first as pure text from formatStatus and then as
 * StageStatus draws it on a fake terminal. StageStatus gathers decisions through decided and costs
 * from the usage meter, and redraws when either changes what the line shows. The fake clock makes
 * the timing repeatable.
 */
#include "main/status.hpp"

#include "fake_terminal.hpp"
#include "screen.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorlane::cli {
namespace {

using namespace std::chrono_literals;

TEST(StatusLine, ShowsThePaceOnceEightPapersAreJudgedAndTheCostOnceOneIsKnown) {
  struct Case {
    StageCounts counts;
    Duration elapsed;
    std::optional<double> cost;
    std::string expected;
  };
  // Pace and time left use judgedNow, while the first number adds accepted, rejected and errors.
  // With 20 judged in 185 s the pace is 6.5 a minute, and the other 1980 papers at 9.25 s each
  // need 18315 s, shown as 5h05m. With 7 judged now no pace appears, with 8 it does.
  const std::vector<Case> cases = {
      {{.total = 400}, 0s, std::nullopt, "0/400 judged · 0 accepted · 0 rejected · 0 errors"},
      // Papers kept from before count as judged but not towards the pace.
      {{.total = 400, .accepted = 200, .rejected = 7, .errors = 1, .judgedNow = 7},
       60s,
       0.0000125,
       "208/400 judged · 200 accepted · 7 rejected · 1 errors · 0.000013 credits"},
      {{.total = 400, .accepted = 5, .rejected = 3, .judgedNow = 8},
       60s,
       std::nullopt,
       "8/400 judged · 5 accepted · 3 rejected · 0 errors · 8.0 papers/min · about 49m00s left"},
      {{.total = 2000, .accepted = 10, .rejected = 10, .judgedNow = 20},
       185s,
       0.5,
       "20/2000 judged · 10 accepted · 10 rejected · 0 errors · 6.5 papers/min · about 5h05m "
       "left · 0.500000 credits"},
      {{.total = 50, .accepted = 9, .rejected = 0, .errors = 1, .judgedNow = 10},
       42s,
       std::nullopt,
       "10/50 judged · 9 accepted · 0 rejected · 1 errors · 14.3 papers/min · about 2m48s left"},
      {{.total = 12, .accepted = 10, .judgedNow = 10},
       210s,
       std::nullopt,
       "10/12 judged · 10 accepted · 0 rejected · 0 errors · 2.9 papers/min · about 42s left"},
      {{.total = 9, .accepted = 9, .judgedNow = 9},
       9s,
       std::nullopt,
       "9/9 judged · 9 accepted · 0 rejected · 0 errors · 60.0 papers/min · about 0s left"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatStatus(c.counts, c.elapsed, c.cost), c.expected);
  }
}

TEST(StageStatus, CountsKeptAndJudgedPapersAndRedrawsAsCostsComeIn) {
  testing_support::FakeTerminal fake;
  Terminal terminal(fake.setup());
  // Declared before the status line, so the meter outlives it and can still record after the stage
  // has ended.
  client::UsageMeter usage;
  {
    StageStatus status(4, usage, terminal, fake.clock);
    status.decided("ACCEPT", processor::Decided::before);
    // A decision that is neither ACCEPT nor REJECT counts as an error.
    status.decided("maybe", processor::Decided::before);
    terminal.write(fake.outputFd(), "first line\n");
    EXPECT_EQ(testing_support::screenText(fake.written()),
              "first line\n2/4 judged · 1 accepted · 0 rejected · 1 errors");
    fake.clock.advance(1s);
    usage.record({.promptTokens = 5, .completionTokens = 1, .cost = 0.25});
    // written() gives just what was output since it was last read. The line is redrawn in place:
    // \r returns to its start and \x1b[K clears what is left of older text.
    EXPECT_EQ(fake.written(),
              "\r2/4 judged · 1 accepted · 0 rejected · 1 errors · 0.250000 credits\x1b[K");
    fake.clock.advance(1s);
    usage.record({.promptTokens = 5, .completionTokens = 1, .cost = std::nullopt});  // no change
    status.decided("REJECT", processor::Decided::now);
    EXPECT_EQ(fake.written(),
              "\r3/4 judged · 1 accepted · 1 rejected · 1 errors · 0.250000 credits\x1b[K");
  }
  EXPECT_EQ(fake.written(), "\r\x1b[K");  // erased when the stage ends
  fake.clock.advance(1s);
  usage.record({.promptTokens = 5, .completionTokens = 1, .cost = 0.25});
  EXPECT_EQ(fake.written(), "");
}

}  // namespace
}  // namespace quorlane::cli
