#pragma once

#include "base/json_reader.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane::client {

// What one reply says it used. A member the endpoint did not send, or sent as something other
// than a sane non-negative number, is absent.
struct Usage {
  std::optional<std::int64_t> promptTokens;
  std::optional<std::int64_t> completionTokens;
  std::optional<double> cost;  // in credits
};

// Reads the `usage` member of a reply. Never fails: what cannot be read is absent.
Usage readUsage(const json::Value& usage);

// The shortest decimal that reads back as the same number, without exponent: 0.0000125, 3.
std::string formatCost(double cost);

// "Usage: 12 prompt tokens, 3 completion tokens, cost 0.0001" (absent counts print 0, an absent
// cost prints "unknown").
std::string formatReplyUsage(const Usage& usage);

// What the run has used so far.
struct UsageTotals {
  std::int64_t requests = 0;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  std::optional<double> cost;  // the reported costs summed; absent until a reply carries one
  std::int64_t replies = 0;    // those whose usage was read: 200 replies whose body decodes
  std::int64_t repliesWithoutCost = 0;
  // What the spending cap counts: the reported costs, and every reply without one that comes
  // after a reply with one at the largest cost seen so far.
  double countedCost = 0;
};

// "Usage: 2 requests, 24 prompt tokens, 6 completion tokens, 0.000200 credits", followed by
// " (1 of the replies reported no cost)" when some did; "..., cost not reported" when no reply
// carried a cost; "Usage: 0 requests" alone when none was sent.
std::string formatTotals(const UsageTotals& totals);

// The warning that -max-cost had no effect: a cap is set, and of the replies so far none carried
// a cost. Nothing otherwise.
std::optional<std::string> capWithoutCostWarning(const UsageTotals& totals, double maxCost);

// Sums what the thread that makes it counts into any meter while it lives, beside the meters'
// own totals: what one vote spends, as its calls run on its slot's thread from start to end.
// Taps on one thread nest; each sees what is counted while it is the innermost.
class UsageTap {
 public:
  UsageTap();
  ~UsageTap();
  UsageTap(const UsageTap&) = delete;
  UsageTap& operator=(const UsageTap&) = delete;

  const UsageTotals& totals() const { return totals_; }

 private:
  friend class UsageMeter;
  static void countRequest();
  static void record(const Usage& usage);

  UsageTap* outer_;
  UsageTotals totals_;
};

// The one owner of the run's usage: every client reports its requests and replies here, from
// any thread, and the stage asks it whether the spending cap is reached.
class UsageMeter {
 public:
  using Listener = std::function<void()>;
  using Warn = std::function<void(std::string_view line)>;

  UsageMeter() = default;
  // `maxCost` 0 means no cap. With a cap, `warn` takes the one warning that a reply without a
  // cost counts at the largest cost seen, at the first such reply.
  UsageMeter(double maxCost, Warn warn);
  UsageMeter(const UsageMeter&) = delete;
  UsageMeter& operator=(const UsageMeter&) = delete;

  void countRequest();
  void record(const Usage& usage);
  // Called after each reply's usage is recorded, on the thread that recorded it, outside the
  // meter's lock. Set or cleared only while no reply is being recorded.
  void setOnRecord(Listener listener) { onRecord_ = std::move(listener); }

  UsageTotals totals() const;
  double maxCost() const { return maxCost_; }
  // True once a cap is set and the counted cost has reached it.
  bool budgetReached() const;

 private:
  const double maxCost_ = 0;
  const Warn warn_;
  Listener onRecord_;
  mutable std::mutex mutex_;
  UsageTotals totals_;
  double largestCost_ = 0;
  bool warned_ = false;
};

}  // namespace quorlane::client
