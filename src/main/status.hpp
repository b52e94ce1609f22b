#pragma once

#include "base/clock.hpp"
#include "base/terminal.hpp"
#include "client/usage.hpp"
#include "processor/processor.hpp"

#include <cstddef>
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

// "12/400 judged · 7 accepted · 4 rejected · 1 errors", then, once this run has judged 8 papers,
// " · 5.2 papers/min · about 1h02m left" from its pace over `elapsed`, then " · 0.012345 credits"
// once a reply has carried a cost.
std::string formatStatus(const StageCounts& counts, Duration elapsed, std::optional<double> cost);

// The live status line of the evaluation stage: counts the papers the processor tells of, with
// those decided before the stage as judged from the start, and shows them on the terminal with
// what the run has spent so far, drawn again as each reply's cost is counted. The line is erased
// when its owner goes.
class StageStatus {
 public:
  StageStatus(std::size_t total, client::UsageMeter& usage, Terminal& terminal = processTerminal(),
              Clock& clock = realClock());
  ~StageStatus();
  StageStatus(const StageStatus&) = delete;
  StageStatus& operator=(const StageStatus&) = delete;

  void decided(std::string_view decision, processor::Decided when);

 private:
  std::string text() const;
  // A reply was counted: the line is drawn again when it carried a cost.
  void replyCounted();

  client::UsageMeter& usage_;
  Terminal& terminal_;
  Clock& clock_;
  const TimePoint start_;
  mutable std::mutex mutex_;
  StageCounts counts_;
  std::optional<double> cost_;  // the run's cost when a reply was last counted
};

}  // namespace quorlane::cli
