#pragma once

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "client/openrouter.hpp"
#include "processor/stop.hpp"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane::processor {

// How many papers may be in evaluation at once, kept within the endpoint's rate limits. A 429
// or 503 delays only the request it answered (by its Retry-After, in the client); it halves the
// allowance (never below one) only while such replies are frequent: more than 1 in 10 of the
// last 50 replies (of all of them while fewer have come). A cut happens at most once per
// cool-down (its Retry-After, at least a second), and a refusal of a request sent before the
// latest cut counts as that cut. Each successful reply grows the allowance back by one,
// whatever failed between, up to the maximum. Each cut, and the return to the maximum, is said
// in one console line.
// The one owner of this state in a stage; every method may be called from any slot.
class RateController : public client::ExchangeGate {
 public:
  // Identifies the cut in force when a request was sent.
  using Ticket = std::uint64_t;
  using Say = std::function<void(std::string_view line)>;

  RateController(int maxInFlight, Clock& clock, Say say = {});

  // Waits until another paper may start, or the stage stops (false). A started paper holds
  // its place until finishPaper, through every wait and pause of its own.
  bool startPaper(const StopSignal& stop);
  void finishPaper();
  // Lets waiting starters look at the stop signal again.
  void wake();

  // The ticket of a request about to be sent; `ctx` is not waited on.
  Result<Ticket> beforeRequest(const Context& ctx) override;
  // How the exchange sent under `ticket` ended: the status, 0 when no reply came.
  void afterReply(Ticket ticket, long status, std::string_view statusLine,
                  std::optional<Duration> retryAfter) override;

  int allowed() const;

 private:
  // The line that tells of the allowance's change, if it changed.
  std::optional<std::string> recordReply(Ticket ticket, long status, std::string_view statusLine,
                                         std::optional<Duration> retryAfter);

  // The last kWindow replies, as a ring: whether each was a rate limit.
  static constexpr std::size_t kWindow = 50;
  bool limitsAreFrequent() const;
  void noteReply(bool limited);

  const int maxInFlight_;
  Clock& clock_;
  const Say say_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int allowed_;
  int inFlight_ = 0;
  Ticket cut_ = 0;
  std::optional<TimePoint> nextCut_;  // no cut before this moment
  std::array<bool, kWindow> window_{};
  std::size_t replies_ = 0;  // ever; the window holds the last kWindow of them
  std::size_t limitedInWindow_ = 0;
};

}  // namespace quorlane::processor
