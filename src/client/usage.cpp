/*
 * Turns the usage object of a model reply into optional figures, sums those figures and formats
 * them as report lines. What is read from one reply goes to the meter's record, which first passes
 * it to the calling thread's innermost tap and then adds it to the shared totals under a mutex.
 * Beside the reported cost the meter keeps a counted cost, in which replies without a cost are
 * estimated; the budget check compares that one with the cap.
 */
#include "client/usage.hpp"

#include "base/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace quorlane::client {
namespace {

// No reply uses anywhere near this much; larger figures are garbage, and keeping them out keeps
// the run's sums far from overflowing.
constexpr double kLargestFigure = 1e12;

std::optional<double> nonNegativeNumber(const boost::json::value& value) {
  double number = 0;
  if (value.is_int64()) {
    number = static_cast<double>(value.get_int64());
  } else if (value.is_uint64()) {
    number = static_cast<double>(value.get_uint64());
  } else if (value.is_double()) {
    number = value.get_double();
  } else {
    return std::nullopt;
  }
  // The finiteness test is needed for NaN, which would pass both comparisons.
  if (!std::isfinite(number) || number < 0 || number > kLargestFigure) {
    return std::nullopt;
  }
  return number;
}

// A whole number written as a double still counts: 12.0 gives 12, while 12.5 is absent. The cast
// cannot overflow, because larger figures were already dropped.
std::optional<std::int64_t> tokenCount(const boost::json::value& value) {
  const auto number = nonNegativeNumber(value);
  if (!number || std::trunc(*number) != *number) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*number);
}

// A figure that cannot be read is absent; it never fails the reply.
template <auto member, auto readFigure>
Status bindFigure(const json::Value& value, Usage& usage, std::string_view /*where*/) {
  // Arrays and objects yield an empty optional without being converted; the decltype only names
  // the reader's return type.
  usage.*member =
      value.isContainer() ? decltype(readFigure(value.toBoost()))() : readFigure(value.toBoost());
  return {};
}

}  // namespace

Usage readUsage(const json::Value& usage) {
  static constexpr std::array<json::Field<Usage>, 3> kFields{{
      {"prompt_tokens", "Usage.prompt_tokens", &bindFigure<&Usage::promptTokens, tokenCount>},
      {"completion_tokens", "Usage.completion_tokens",
       &bindFigure<&Usage::completionTokens, tokenCount>},
      {"cost", "Usage.cost", &bindFigure<&Usage::cost, nonNegativeNumber>},
  }};
  Usage read;
  // Anything but an object leaves every figure absent.
  if (usage.isObject()) {
    (void)json::readRecord(usage, read, "Usage", kFields);  // its fields never fail
  }
  return read;
}

// Fixed notation keeps small costs readable, 0.00001 rather than 1e-05, and even the longest
// double fits the buffer.
std::string formatCost(double cost) {
  // Fixed notation without a precision is the shortest form that reads back exactly.
  std::array<char, 400> buffer{};
  const auto written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), cost, std::chars_format::fixed);
  return std::string(buffer.data(), written.ptr);
}

std::string formatReplyUsage(const Usage& usage) {
  return fmt::format("Usage: {} prompt tokens, {} completion tokens, cost {}",
                     usage.promptTokens.value_or(0), usage.completionTokens.value_or(0),
                     usage.cost ? formatCost(*usage.cost) : "unknown");
}

// Shows the reported cost, not the counted one the cap uses.
std::string formatTotals(const UsageTotals& totals) {
  if (totals.requests == 0) {
    return "Usage: 0 requests";
  }
  std::string cost = "cost not reported";
  if (totals.cost) {
    cost = fmt::format("{:.6f} credits", *totals.cost);
    if (totals.repliesWithoutCost > 0) {
      cost += fmt::format(" ({} of the replies reported no cost)", totals.repliesWithoutCost);
    }
  }
  return fmt::format("Usage: {} requests, {} prompt tokens, {} completion tokens, {}",
                     totals.requests, totals.promptTokens, totals.completionTokens, cost);
}

// Applies only while no reply at all has carried a cost; once one has, record gives its own
// warning about estimated replies.
std::optional<std::string> capWithoutCostWarning(const UsageTotals& totals, double maxCost) {
  if (maxCost <= 0 || totals.cost || totals.replies == 0) {
    return std::nullopt;
  }
  return "WARNING: the endpoint reports no cost; -max-cost has no effect";
}

UsageMeter::UsageMeter(double maxCost, Warn warn) : maxCost_(maxCost), warn_(std::move(warn)) {}

namespace {
// Head of the thread's stack of taps, linked through outer_.
thread_local UsageTap* innermostTap = nullptr;
}  // namespace

UsageTap::UsageTap() : outer_(innermostTap) {
  innermostTap = this;
}

// Taps must end in reverse order of creation, on the thread that made them. An inner tap's totals
// are not added to the outer one.
UsageTap::~UsageTap() {
  innermostTap = outer_;
}

void UsageTap::countRequest() {
  if (innermostTap != nullptr) {
    ++innermostTap->totals_.requests;
  }
}

void UsageTap::record(const Usage& usage) {
  if (innermostTap == nullptr) {
    return;
  }
  UsageTotals& totals = innermostTap->totals_;
  totals.promptTokens += usage.promptTokens.value_or(0);
  totals.completionTokens += usage.completionTokens.value_or(0);
  if (usage.cost) {
    // A reported cost of 0 still makes the total present, which differs from no cost reported.
    totals.cost = totals.cost.value_or(0) + *usage.cost;
  }
}

void UsageMeter::countRequest() {
  UsageTap::countRequest();
  std::lock_guard lock(mutex_);
  ++totals_.requests;
}

// With costs 0.40, none and 0.10, the reported cost is 0.50 but the counted one 0.90, since the
// missing cost is taken as 0.40, the largest so far.
void UsageMeter::record(const Usage& usage) {
  UsageTap::record(usage);
  std::optional<double> countedAt;  // of the first reply without a cost that the cap counts
  {
    std::lock_guard lock(mutex_);
    ++totals_.replies;
    totals_.promptTokens += usage.promptTokens.value_or(0);
    totals_.completionTokens += usage.completionTokens.value_or(0);
    if (usage.cost) {
      totals_.cost = totals_.cost.value_or(0) + *usage.cost;
      totals_.countedCost += *usage.cost;
      largestCost_ = std::max(largestCost_, *usage.cost);
    } else {
      ++totals_.repliesWithoutCost;
      // Before any reply had a cost there is nothing to count it at.
      if (totals_.cost) {
        totals_.countedCost += largestCost_;
        if (maxCost_ > 0 && !warned_) {
          // Set under the lock, so that concurrent replies produce a single warning.
          warned_ = true;
          countedAt = largestCost_;
        }
      }
    }
  }
  // Outside the lock: the listeners may well ask for the totals.
  if (countedAt && warn_) {
    warn_(fmt::format(
        "WARNING: a reply reported no cost; -max-cost counts it at {:.6f} credits, the largest "
        "cost seen",
        *countedAt));
  }
  if (onRecord_) {
    onRecord_();
  }
}

UsageTotals UsageMeter::totals() const {
  std::lock_guard lock(mutex_);
  return totals_;
}

// A cap of zero or less means no limit, and meeting the cap exactly counts as reached. Without any
// reported cost the answer stays false.
bool UsageMeter::budgetReached() const {
  std::lock_guard lock(mutex_);
  return maxCost_ > 0 && totals_.cost && totals_.countedCost >= maxCost_;
}

}  // namespace quorlane::client
