#include "processor/scheduler.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

namespace quorlane::processor {

Scheduler::Scheduler(int slots, RateController& rate, StopSignal& stop)
    : slots_(std::max(slots, 1)), rate_(rate), stop_(stop) {}

void Scheduler::run(std::size_t count, const std::function<Status(std::size_t)>& prepare,
                    const std::function<void(std::size_t)>& job) {
  std::mutex startMutex;
  std::size_t next = 0;
  // The next job to start, prepared; none once all have started or the stage stopped.
  auto take = [&]() -> std::optional<std::size_t> {
    const std::lock_guard lock(startMutex);
    if (next >= count || stop_.stopped()) {
      return std::nullopt;
    }
    if (Status ready = prepare(next); !ready) {
      stop_.stop(std::move(ready).error(), InFlight::finish);
      return std::nullopt;
    }
    return next++;
  };
  // Running out of memory stops the stage with an error that names it, instead of ending the
  // process from a slot; the verdicts filed so far stay.
  auto outOfMemory = [&] {
    stop_.stop(Error("out of memory while evaluating a paper"), InFlight::cancel);
  };
  auto runJob = [&](std::size_t index) {
    try {
      job(index);
    } catch (const std::bad_alloc&) {
      outOfMemory();
    }
  };
  auto slot = [&] {
    try {
      while (rate_.startPaper(stop_)) {
        const auto index = take();
        if (index) {
          runJob(*index);
        }
        rate_.finishPaper();
        if (!index) {
          return;
        }
      }
    } catch (const std::bad_alloc&) {
      outOfMemory();
    }
  };
  const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(slots_), count);
  if (threads <= 1) {
    slot();
    return;
  }
  std::vector<std::jthread> running;
  running.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    running.emplace_back(slot);
  }
}

}  // namespace quorlane::processor
