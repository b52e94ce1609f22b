/*
 * Records the first reason to stop and passes it on to the stage's context and the registered
 * wakers. stop and end both take wakeMutex_ before mutex_, an order that must stay the same or
 * they could deadlock. A waker may call stopped, but not stop or end, because wakeMutex_ is held
 * while it runs.
 */
#include "processor/stop.hpp"

namespace quorlane::processor {

void StopSignal::stop(Error why, InFlight inFlight) {
  const std::lock_guard waking(wakeMutex_);
  std::vector<std::function<void()>> wakers;
  Context::Ptr context;
  {
    const std::lock_guard lock(mutex_);
    if (reason_) {
      return;
    }
    reason_ = std::move(why);
    inFlight_ = inFlight;
    wakers = wakers_;
    context = context_;
  }
  // Outside the lock: the wakers take their owners' locks, which may be held by a caller of
  // stopped().
  if (context && inFlight == InFlight::cancel) {
    context->cancel();
  }
  for (const auto& wake : wakers) {
    wake();
  }
}

bool StopSignal::stopped() const {
  const std::lock_guard lock(mutex_);
  return reason_.has_value();
}

bool StopSignal::dropsInFlight() const {
  const std::lock_guard lock(mutex_);
  return reason_ && inFlight_ == InFlight::cancel;
}

std::optional<Error> StopSignal::reason() const {
  const std::lock_guard lock(mutex_);
  return reason_;
}

Context::Ptr StopSignal::context() const {
  const std::lock_guard lock(mutex_);
  return context_;
}

void StopSignal::begin(const Context::Ptr& parent) {
  const std::lock_guard lock(mutex_);
  context_ = Context::withCancel(parent);
  // An earlier stop could not reach the context made here, and a later one returns early because
  // reason_ is set.
  if (reason_ && inFlight_ == InFlight::cancel) {
    context_->cancel();
  }
}

void StopSignal::onStop(std::function<void()> wake) {
  const std::lock_guard lock(mutex_);
  wakers_.push_back(std::move(wake));
}

void StopSignal::end() {
  const std::lock_guard waking(wakeMutex_);
  const std::lock_guard lock(mutex_);
  wakers_.clear();
}

}  // namespace quorlane::processor
