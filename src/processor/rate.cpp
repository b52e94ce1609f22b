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

Result<RateController::Ticket> RateController::beforeRequest(const Context& /*ctx*/) {
  const std::lock_guard lock(mutex_);
  return cut_;
}

void RateController::afterReply(Ticket ticket, long status, std::string_view statusLine,
                                std::optional<Duration> retryAfter) {
  // Said outside the lock: the console has an owner of its own.
  if (auto line = recordReply(ticket, status, statusLine, retryAfter); line && say_) {
    say_(*line);
  }
}

namespace {

// A cut without a Retry-After still leaves this long before the next one may come.
constexpr Duration kShortestCoolDown = std::chrono::seconds(1);

bool isRateLimit(long status) {
  return status == 429 || status == 503;
}

}  // namespace

void RateController::noteReply(bool limited) {
  bool& slot = window_[replies_ % kWindow];
  if (replies_ >= kWindow && slot) {
    --limitedInWindow_;
  }
  slot = limited;
  limitedInWindow_ += limited ? 1 : 0;
  ++replies_;
}

bool RateController::limitsAreFrequent() const {
  const std::size_t seen = std::min(replies_, kWindow);
  return limitedInWindow_ * 10 > seen;
}

std::optional<std::string> RateController::recordReply(Ticket ticket, long status,
                                                       std::string_view statusLine,
                                                       std::optional<Duration> retryAfter) {
  const std::lock_guard lock(mutex_);
  if (status == 0) {
    return std::nullopt;  // no reply: nothing is learnt of the endpoint's limits
  }
  noteReply(isRateLimit(status));
  if (status == 200) {
    // Each success adds a paper: a cut that scattered refusals brought about costs little, and
    // a steady limit is found again by the next cut.
    if (allowed_ < maxInFlight_) {
      ++allowed_;
      changed_.notify_all();
      if (allowed_ == maxInFlight_) {
        return fmt::format("Rate limit eased: {} papers at once again", allowed_);
      }
    }
    return std::nullopt;
  }
  // A scattered refusal delays only its own request; only frequent ones cut.
  const TimePoint now = clock_.now();
  if (!isRateLimit(status) || ticket != cut_ || !limitsAreFrequent() ||
      (nextCut_ && now < *nextCut_)) {
    return std::nullopt;
  }
  const Duration wait =
      retryAfter ? std::min(*retryAfter, client::kLongestRetryAfter) : Duration::zero();
  nextCut_ = now + std::max(wait, kShortestCoolDown);
  ++cut_;
  const int before = allowed_;
  allowed_ = std::max(1, allowed_ / 2);
  if (allowed_ == before) {
    return std::nullopt;
  }
  return fmt::format("Rate limited by the endpoint ({}): {} papers at once now (was {})",
                     statusLine, allowed_, before);
}

int RateController::allowed() const {
  const std::lock_guard lock(mutex_);
  return allowed_;
}

}  // namespace quorlane::processor
