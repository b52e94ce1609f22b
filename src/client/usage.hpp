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
  std::optional<double> cost;  // absent until a reply carries one
};

// "Usage: 2 requests, 24 prompt tokens, 6 completion tokens, 0.000200 credits", or "..., cost
// not reported" when no reply carried a cost.
std::string formatTotals(const UsageTotals& totals);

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

  UsageMeter() = default;
  // `maxCost` 0 means no cap. With a cap, `noCost` is called once, at the first reply without a
  // cost while no reply so far carried one: the cap cannot work then.
  UsageMeter(double maxCost, Listener noCost);
  UsageMeter(const UsageMeter&) = delete;
  UsageMeter& operator=(const UsageMeter&) = delete;

  void countRequest();
  void record(const Usage& usage);
  // Called after each reply's usage is recorded, on the thread that recorded it, outside the
  // meter's lock. Set or cleared only while no reply is being recorded.
  void setOnRecord(Listener listener) { onRecord_ = std::move(listener); }

  UsageTotals totals() const;
  double maxCost() const { return maxCost_; }
  // True once a cap is set and the summed cost has reached it.
  bool budgetReached() const;

 private:
  const double maxCost_ = 0;
  const Listener noCost_;
  Listener onRecord_;
  mutable std::mutex mutex_;
  UsageTotals totals_;
  bool warned_ = false;
};

}  // namespace quorlane::client
