/*
 * Checks the status line of a running stage at two levels. formatStatus turns counts, elapsed time
 * and cost into text and drops fields when the width is small, so its tests are plain tables.
 * StageStatus gathers those figures from decided(), atOnce() and the usage meter and draws the
 * line on a terminal. Its tests use a fake terminal and a fake clock moved by hand, and compare
 * what was written since the last look.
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
  // The pace is judgedNow over the elapsed time, and the time left is the remaining papers at that
  // pace. In the fourth case 20 papers in 185 s make 6.5 a minute, and the other 1980 need 1980 *
  // 185 / 20 = 18315 s, shown as 5h05m. The second case has no pace although 208 papers are
  // judged, since 7 of them were judged now.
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
    EXPECT_EQ(formatStatus({.counts = c.counts, .elapsed = c.elapsed, .cost = c.cost}), c.expected);
  }
}

TEST(StatusLine, KeepsTheMostImportantFieldsThatFitWholeInTheirOrder) {
  // 21 papers in 185 s leave 1979 * 185 / 21 = 17434 s, or 4h50m34s, which rounds to 4h51m.
  const StageCounts counts{
      .total = 2000, .accepted = 10, .rejected = 10, .errors = 1, .judgedNow = 21};
  const StatusFigures plain{.counts = counts, .elapsed = 185s, .cost = 0.5};
  StatusFigures capped = plain;
  capped.maxCost = 2;
  capped.resumed = true;
  capped.atOnce = 4;
  struct Case {
    // Refers to the locals above, which have to outlive the table.
    const StatusFigures& figures;
    std::size_t width;
    std::string expected;
  };
  // Widths count columns, not bytes: the dot takes two bytes in UTF-8 but one column. The line for
  // 52 is 14 + 3 + 16 + 3 + 16 columns, so 51 drops the credits. With the cap those three fields
  // take 73, and "4 at once" with its separator 12, which makes 85; at 84 it goes, and the errors,
  // 11 columns, do not fill the gap.
  const std::vector<Case> cases = {
      {plain, 200,
       "21/2000 judged · 10 accepted · 10 rejected · 1 errors · 6.8 papers/min · about 4h51m "
       "left · 0.500000 credits"},
      // 80 columns: the judged count, the time left and the credits.
      {plain, 79, "21/2000 judged · about 4h51m left · 0.500000 credits"},
      {plain, 52, "21/2000 judged · about 4h51m left · 0.500000 credits"},
      {plain, 51, "21/2000 judged · about 4h51m left"},
      {plain, 19, "21/2000 judged"},
      {plain, 3, "21/2000 judged"},  // always there, for the terminal to cut
      {capped, 200,
       "21/2000 judged · 10 accepted · 10 rejected · 1 errors · 6.8 papers/min · about 4h51m "
       "left · 0.500000 of 2.000000 credits this run · 4 at once"},
      {capped, 79, "21/2000 judged · about 4h51m left · 0.500000 of 2.000000 credits this run"},
      // The errors would fit, but the papers at once come first and do not.
      {capped, 85,
       "21/2000 judged · about 4h51m left · 0.500000 of 2.000000 credits this run · 4 at once"},
      {capped, 84, "21/2000 judged · about 4h51m left · 0.500000 of 2.000000 credits this run"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatStatus(c.figures, c.width), c.expected) << c.width;
  }
}

TEST(StageStatus, ShowsThePapersAtOnceOnlyWhileHeldDownAndTheCostAgainstTheCap) {
  testing_support::FakeTerminal fake;
  Terminal terminal(fake.setup());
  // The cap of 1 credit appears in the line once a cost is known.
  client::UsageMeter usage(1, {});
  StageStatus status({.total = 4, .concurrency = 8, .resumed = true}, usage, terminal, fake.clock);
  terminal.write(fake.outputFd(), "line\n");
  EXPECT_EQ(testing_support::screenText(fake.written()),
            "line\n0/4 judged · 0 accepted · 0 rejected · 0 errors");
  // Returns the screen text for what was written since the previous look, hence without the first
  // line.
  const auto next = [&] {
    fake.clock.advance(1s);
    return testing_support::screenText(fake.written());
  };
  fake.clock.advance(1s);
  status.atOnce(4);
  EXPECT_EQ(next(), "0/4 judged · 0 accepted · 0 rejected · 0 errors · 4 at once");
  usage.record({.promptTokens = 5, .completionTokens = 1, .cost = 0.25});
  EXPECT_EQ(next(),
            "0/4 judged · 0 accepted · 0 rejected · 0 errors · 0.250000 of 1.000000 credits this "
            "run · 4 at once");
  // Back at the configured concurrency of 8, so the field disappears.
  status.atOnce(8);
  EXPECT_EQ(next(),
            "0/4 judged · 0 accepted · 0 rejected · 0 errors · 0.250000 of 1.000000 credits this "
            "run");
}

TEST(StageStatus, CountsKeptAndJudgedPapersAndRedrawsAsCostsComeIn) {
  testing_support::FakeTerminal fake;
  Terminal terminal(fake.setup());
  // Outlives the status line in the inner block, so that it can still record after the stage has
  // ended.
  client::UsageMeter usage;
  {
    StageStatus status({.total = 4}, usage, terminal, fake.clock);
    status.decided("ACCEPT", processor::Decided::before);
    // Neither ACCEPT nor REJECT, so it counts as an error, and still as judged.
    status.decided("maybe", processor::Decided::before);
    terminal.write(fake.outputFd(), "first line\n");
    EXPECT_EQ(testing_support::screenText(fake.written()),
              "first line\n2/4 judged · 1 accepted · 0 rejected · 1 errors");
    fake.clock.advance(1s);
    usage.record({.promptTokens = 5, .completionTokens = 1, .cost = 0.25});
    // The line is redrawn in place: \r returns to the first column, and the escape sequence clears
    // what a longer old line would leave behind.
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
  // With the status line gone, a cost recorded now must write nothing to the terminal.
  usage.record({.promptTokens = 5, .completionTokens = 1, .cost = 0.25});
  EXPECT_EQ(fake.written(), "");
}

}  // namespace
}  // namespace quorlane::cli
