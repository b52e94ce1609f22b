#include "processor/rate.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorlane::processor {

RateController::RateController(int maxInFlight, Clock& clock, Say say)
    : maxInFlight_(std::max(maxInFlight, 1)),
      clock_(clock),
      say_(std::move(say)),
      allowed_(maxInFlight_) {}

bool RateController::startPaper(const StopSignal& stop) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stop.stopped() || inFlight_ < allowed_; });
  if (stop.stopped()) {
    return false;
  }
  ++inFlight_;
  return true;
}

void RateController::finishPaper() {
  {
    const std::lock_guard lock(mutex_);
    --inFlight_;
  }
  changed_.notify_all();
}

void RateController::wake() {
  // Taking the lock orders this after a waiter's look at the stop signal.
  { const std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

Result<RateController::Ticket> RateController::beforeRequest(const Context& ctx) {
  for (;;) {
    std::optional<TimePoint> until;
    Ticket ticket = 0;
    {
      const std::lock_guard lock(mutex_);
      until = coolUntil_;
      ticket = cut_;
    }
    const TimePoint now = clock_.now();
    if (!until || now >= *until) {
      return ticket;
    }
    // Another refusal may move the moment on while this one waits: look again after it.
    TRY(clock_.wait(ctx, *until - now));
  }
}

void RateController::afterReply(Ticket ticket, long status, std::string_view statusLine,
                                std::optional<Duration> retryAfter) {
  // Said outside the lock: the console has an owner of its own.
  if (auto line = recordReply(ticket, status, statusLine, retryAfter); line && say_) {
    say_(*line);
  }
}

std::optional<std::string> RateController::recordReply(Ticket ticket, long status,
                                                       std::string_view statusLine,
                                                       std::optional<Duration> retryAfter) {
  const std::lock_guard lock(mutex_);
  if (retryAfter && status != 200) {
    const TimePoint until = clock_.now() + std::min(*retryAfter, client::kLongestRetryAfter);
    coolUntil_ = coolUntil_ ? std::max(*coolUntil_, until) : until;
  }
  if (status == 200) {
    if (++successes_ >= allowed_) {
      successes_ = 0;
      if (allowed_ < maxInFlight_) {
        ++allowed_;
        changed_.notify_all();
        if (allowed_ == maxInFlight_) {
          return fmt::format("Rate limit eased: {} papers at once again", allowed_);
        }
      }
    }
    return std::nullopt;
  }
  successes_ = 0;
  if ((status == 429 || status == 503) && ticket == cut_) {
    const int before = allowed_;
    allowed_ = std::max(1, allowed_ / 2);
    ++cut_;
    if (allowed_ != before) {
      return fmt::format("Rate limited by the endpoint ({}): {} papers at once now (was {})",
                         statusLine, allowed_, before);
    }
  }
  return std::nullopt;
}

int RateController::allowed() const {
  const std::lock_guard lock(mutex_);
  return allowed_;
}

}  // namespace quorlane::processor
