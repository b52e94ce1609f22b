/*
 * Implements contexts that end by cancellation or deadline, and the real and fake clocks that wait
 * on them. Whether a context has ended is worked out on demand by walking up its parents. A real
 * wait registers one condition variable with its context and each ancestor, so cancelling any of
 * them wakes it. The fake clock does not sleep: it moves its own time forward and returns.
 */
#include "base/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace quorlane {
namespace {

// Guards every context's waiters and the cancelled flag as the waits see it.
std::mutex waitMutex;

}  // namespace

// One wait of the real clock, woken only when a context it watches is cancelled (or at its own
// time), never by the end of an unrelated one.
class ContextWaiter {
 public:
  // Watches `ctx` and every context it derives from; `lock` holds waitMutex.
  explicit ContextWaiter(const Context& ctx) {
    for (const Context* c = &ctx; c != nullptr; c = c->parent_.get()) {
      c->waiters_.push_back(&wake);
      watched_.push_back(c);
    }
  }
  ~ContextWaiter() {
    for (const Context* c : watched_) {
      auto& waiters = c->waiters_;
      waiters.erase(std::find(waiters.begin(), waiters.end(), &wake));
    }
  }
  ContextWaiter(const ContextWaiter&) = delete;
  ContextWaiter& operator=(const ContextWaiter&) = delete;

  static void wakeAll(const Context& ctx) {
    for (std::condition_variable* waiter : ctx.waiters_) {
      // One notify is enough, since each variable belongs to a single wait.
      waiter->notify_one();
    }
  }

  std::condition_variable wake;

 private:
  std::vector<const Context*> watched_;
};

namespace {

class RealClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  void sleepFor(Duration duration) override { std::this_thread::sleep_for(duration); }

  Status wait(const Context& ctx, Duration duration) override {
    const TimePoint end = now() + duration;
    std::unique_lock lock(waitMutex);
    // Declared after the lock, so it is destroyed first and leaves the waiter lists while
    // waitMutex is still held.
    ContextWaiter waiter(ctx);
    for (;;) {
      // Tested before the time, so a context that has ended gives its error even when the duration
      // is over too. The loop repeats both tests after a spurious wake-up.
      if (auto err = ctx.err()) {
        return *err;
      }
      const TimePoint current = now();
      if (current >= end) {
        return {};
      }
      TimePoint wake = end;
      if (auto deadline = ctx.deadline()) {
        wake = std::min(wake, *deadline);
      }
      waiter.wake.wait_until(lock, wake);
    }
  }
};

}  // namespace

Clock& realClock() {
  static RealClock clock;
  return clock;
}

TimePoint FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return TimePoint{} + std::chrono::hours(24) + elapsed_;
}

WallTime FakeClock::wallNow() const {
  std::lock_guard lock(mutex_);
  // 2024-01-15T12:00:00Z plus whatever time has passed.
  return WallTime{} + std::chrono::seconds(1705320000) +
         std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

void FakeClock::sleepFor(Duration duration) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(duration);
  // A negative duration is recorded as given but counts as zero, so time never runs backwards.
  elapsed_ += std::max(duration, Duration::zero());
}

Status FakeClock::wait(const Context& ctx, Duration duration) {
  {
    // The lock ends with this block: now() and advance() below take the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
  }
  if (auto err = ctx.err()) {
    return *err;
  }
  // With a deadline 3 s away, a wait of 5 s moves the clock by 3 s and fails. A deadline exactly
  // at the end of the wait also fails.
  if (auto deadline = ctx.deadline(); deadline && *deadline <= now() + duration) {
    advance(*deadline - now());
    return deadlineExceededError();
  }
  advance(duration);
  return {};
}

void FakeClock::advance(Duration duration) {
  std::lock_guard lock(mutex_);
  elapsed_ += std::max(duration, Duration::zero());
}

std::vector<Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

Context::Context(Ptr parent, std::optional<TimePoint> deadline, Clock& clock)
    : parent_(std::move(parent)), deadline_(deadline), clock_(clock) {}

Context::Ptr Context::background(Clock& clock) {
  return std::make_shared<const Context>(nullptr, std::nullopt, clock);
}

Context::Ptr Context::withDeadline(const Ptr& parent, TimePoint deadline) {
  return std::make_shared<const Context>(parent, deadline, parent->clock());
}

Context::Ptr Context::withTimeout(const Ptr& parent, Duration timeout) {
  return withDeadline(parent, parent->clock().now() + timeout);
}

Context::Ptr Context::withCancel(const Ptr& parent) {
  return std::make_shared<const Context>(parent, std::nullopt, parent->clock());
}

void Context::cancel() const {
  const std::lock_guard lock(waitMutex);
  // Set under the lock of the waits. Otherwise a wait could find the context live, miss this
  // notification and then sleep on until its own time.
  canceled_.store(true);
  ContextWaiter::wakeAll(*this);
}

std::optional<Error> Context::err() const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    // Cancellation, here or in an ancestor, is reported even if a deadline has passed as well.
    if (c->canceled_.load()) {
      return canceledError();
    }
  }
  if (auto limit = deadline(); limit && clock_.now() >= *limit) {
    return deadlineExceededError();
  }
  return std::nullopt;
}

std::optional<TimePoint> Context::deadline() const {
  std::optional<TimePoint> earliest;
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    // A child cannot outlast its parent: with 10 s on the parent and 30 s on the child, the result
    // is 10 s.
    if (c->deadline_ && (!earliest || *c->deadline_ < *earliest)) {
      earliest = c->deadline_;
    }
  }
  return earliest;
}

Error deadlineExceededError() {
  return Error("context deadline exceeded", ErrorKind::deadline);
}
Error canceledError() {
  return Error("context canceled", ErrorKind::canceled);
}

}  // namespace quorlane
