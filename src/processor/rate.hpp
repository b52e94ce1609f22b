#pragma once

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "client/openrouter.hpp"
#include "processor/stop.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane::processor {

// How many papers may be in evaluation at once, kept within the endpoint's rate limits. A 429
// or 503 halves the allowance (never below one) once per burst: a refusal of a request sent
// before the latest cut does not cut again. As many successful replies in a row as are allowed
// grow it by one, up to the maximum. A Retry-After holds every request until its moment.
// Each cut, and the return to the maximum, is said in one console line.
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

  // Waits until no Retry-After holds requests back, or `ctx` ends (its error).
  Result<Ticket> beforeRequest(const Context& ctx) override;
  // How the exchange sent under `ticket` ended: the status, 0 when no reply came.
  void afterReply(Ticket ticket, long status, std::string_view statusLine,
                  std::optional<Duration> retryAfter) override;

  int allowed() const;

 private:
  // The line that tells of the allowance's change, if it changed.
  std::optional<std::string> recordReply(Ticket ticket, long status, std::string_view statusLine,
                                         std::optional<Duration> retryAfter);

  const int maxInFlight_;
  Clock& clock_;
  const Say say_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int allowed_;
  int inFlight_ = 0;
  int successes_ = 0;  // in a row since the allowance last changed or a failure came
  Ticket cut_ = 0;
  std::optional<TimePoint> coolUntil_;
};

}  // namespace quorlane::processor
