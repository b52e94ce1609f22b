#pragma once

#include "base/clock.hpp"
#include "base/terminal.hpp"
#include "client/usage.hpp"
#include "processor/processor.hpp"

#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane::cli {

// How far the evaluation stage has got.
struct StageCounts {
  std::size_t total = 0;  // papers in the list
  std::size_t accepted = 0;
  std::size_t rejected = 0;
  std::size_t errors = 0;
  std::size_t judgedNow = 0;  // of the judged ones, those this run judged
};

// What the status line tells of besides the counts.
struct StatusFigures {
  StageCounts counts{};
  Duration elapsed{};            // since the stage began
  std::optional<double> cost{};  // this run's credits, once a reply has carried a cost
  double maxCost = 0;            // the spending cap; 0 for none
  bool resumed = false;          // the counts hold verdicts of an earlier run, the cost does not
  std::optional<int> atOnce{};   // papers allowed at once, while held below -concurrency
};

// "12/400 judged · 7 accepted · 4 rejected · 1 errors", then, once this run has judged 8 papers,
// " · 5.2 papers/min · about 1h02m left" from its pace over `elapsed`, then " · 0.012345 credits"
// ("0.012345 of 5.000000 credits" under a cap, "... credits this run" after a resume) once a reply
// has carried a cost, then " · 4 at once" while the rate is held down. Of these fields, the most
// important ones that fit in `width` columns stand whole and in that order: the judged count,
// the time left, the credits, the papers at once, the verdicts, the pace, the errors.
std::string formatStatus(const StatusFigures& figures,
                         std::size_t width = std::numeric_limits<std::size_t>::max());

// How the status line of a stage is set up.
struct StatusSetup {
  std::size_t total = 0;  // papers in the list
  int concurrency = 1;    // papers at once when the rate is not held down
  bool resumed = false;   // the run keeps the verdicts of an earlier one
};

// The live status line of the evaluation stage: counts the papers the processor tells of, with
// those decided before the stage as judged from the start, and shows them on the terminal with
// what the run has spent so far, drawn again as each reply's cost is counted. The line is erased
// when its owner goes.
class StageStatus {
 public:
  StageStatus(StatusSetup setup, client::UsageMeter& usage, Terminal& terminal = processTerminal(),
              Clock& clock = realClock());
  ~StageStatus();
  StageStatus(const StageStatus&) = delete;
  StageStatus& operator=(const StageStatus&) = delete;

  void decided(std::string_view decision, processor::Decided when);
  // The rate controller allows this many papers at once now.
  void atOnce(int allowed);

 private:
  std::string text(int width) const;
  // The credits the line shows: what the cap counts when there is one.
  std::optional<double> shownCost() const;
  // A reply was counted: the line is drawn again when it carried a cost.
  void replyCounted();

  client::UsageMeter& usage_;
  Terminal& terminal_;
  Clock& clock_;
  const TimePoint start_;
  const int concurrency_;
  const bool resumed_;
  mutable std::mutex mutex_;
  StageCounts counts_;
  std::optional<double> cost_;  // the shown cost when a reply was last counted
  std::optional<int> atOnce_;   // while below concurrency_
};

}  // namespace quorlane::cli
