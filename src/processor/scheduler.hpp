#pragma once

#include "base/error.hpp"
#include "processor/rate.hpp"
#include "processor/stop.hpp"

#include <cstddef>
#include <functional>

namespace quorlane::processor {

// Runs jobs 0 to count-1 on up to `slots` threads, starting them in order as the rate controller
// allows, until every job has run or the stage stops. There is no barrier between jobs: a slot
// takes the next one as soon as its own is done.
class Scheduler {
 public:
  Scheduler(int slots, RateController& rate, StopSignal& stop);

  // `prepare(index)` runs before job `index` starts, one at a time and in start order; its error
  // stops the stage (papers in flight finish). `job(index)` runs on a slot.
  void run(std::size_t count, const std::function<Status(std::size_t)>& prepare,
           const std::function<void(std::size_t)>& job);

 private:
  const int slots_;
  RateController& rate_;
  StopSignal& stop_;
};

}  // namespace quorlane::processor
