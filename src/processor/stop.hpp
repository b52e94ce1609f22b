#pragma once

#include "base/context.hpp"
#include "base/error.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace quorlane::processor {

// What happens to the papers in evaluation when the stage stops.
enum class InFlight {
  finish,  // they finish and are filed
  cancel,  // their calls are cancelled and they are not filed
};

// The one way to end the evaluation stage early, from any thread: no new paper starts, the
// slots are waited for, and the stage returns the error that says why. The first stop wins.
class StopSignal {
 public:
  void stop(Error why, InFlight inFlight);

  bool stopped() const;
  // True once a stop has cancelled the papers in flight: their results are dropped.
  bool dropsInFlight() const;
  std::optional<Error> reason() const;

  // The context of every call and pause of the stage; ended by a stop that cancels. Valid once
  // the stage has begun.
  Context::Ptr context() const;

  // Starts a stage under `parent`; a cancelling stop made before is applied at once.
  void begin(const Context::Ptr& parent);
  // `wake` is called after a stop, so that waiters can look again; until the stage ends.
  void onStop(std::function<void()> wake);
  // Ends the stage: the wakers are dropped, the reason stays.
  void end();

 private:
  mutable std::mutex mutex_;
  std::mutex wakeMutex_;  // held while wakers run, so that end() waits for them
  std::optional<Error> reason_;
  InFlight inFlight_ = InFlight::finish;
  Context::Ptr context_;
  std::vector<std::function<void()>> wakers_;
};

}  // namespace quorlane::processor
