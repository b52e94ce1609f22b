#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <vector>

namespace quorlane {

// A cancellation context: an optional deadline, a cancel operation and a parent. A derived
// context ends when it is cancelled, when its deadline passes or when its parent ends.
class Context {
 public:
  using Ptr = std::shared_ptr<const Context>;

  // A context without deadline that is never cancelled.
  static Ptr background(Clock& clock = realClock());
  static Ptr withDeadline(const Ptr& parent, TimePoint deadline);
  static Ptr withTimeout(const Ptr& parent, Duration timeout);
  static Ptr withCancel(const Ptr& parent);

  // Ends this context and every context derived from it. Safe to call more than once.
  void cancel() const;

  // Why the context ended: "context deadline exceeded" (kind deadline) or "context canceled"
  // (kind canceled); empty while it is live.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }

  // The earliest deadline of this context and its ancestors.
  std::optional<TimePoint> deadline() const;
  Clock& clock() const { return clock_; }

  Context(Ptr parent, std::optional<TimePoint> deadline, Clock& clock);

 private:
  friend class ContextWaiter;

  Ptr parent_;
  std::optional<TimePoint> deadline_;
  Clock& clock_;
  mutable std::atomic<bool> canceled_{false};
  // The waits that end when this context is cancelled: those on it and on the contexts derived
  // from it. Guarded by the lock of the waits.
  mutable std::vector<std::condition_variable*> waiters_;
};

// Ends a context when the scope ends, as a deferred cancel does.
class CancelOnExit {
 public:
  explicit CancelOnExit(Context::Ptr ctx) : ctx_(std::move(ctx)) {}
  ~CancelOnExit() { ctx_->cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  Context::Ptr ctx_;
};

Error deadlineExceededError();
Error canceledError();

}  // namespace quorlane
