/*
 * Projects the average time per filed paper over the whole list and, when that overruns the limit,
 * words a warning with the reachable count.
 */
#include "processor/pace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quorlane::processor {
namespace {

// The most papers a run may have in evaluation at once (-concurrency).
constexpr int kMostSlots = 64;

}  // namespace

std::optional<std::string> paceWarning(std::size_t filed, Duration elapsed, std::size_t total,
                                       int concurrency, Duration limit) {
  if (filed == 0 || elapsed <= Duration::zero()) {
    return std::nullopt;
  }
  const double perPaper =
      std::chrono::duration<double>(elapsed).count() / static_cast<double>(filed);
  const double seconds = std::chrono::duration<double>(limit).count();
  // 32 papers in 320 s make 10 s each: 400 papers need 4000 s, over a limit of 3600 s, while 360
  // would just fit.
  if (perPaper * static_cast<double>(total) <= seconds) {
    return std::nullopt;
  }
  const auto reached = static_cast<long long>(seconds / perPaper);
  // Each slot spends perPaper × concurrency on one paper; more slots share the list.
  const double needed = std::ceil(perPaper * concurrency * static_cast<double>(total) / seconds);
  // In that example 4 slots give 4.44, rounded up to 5; 60 slots give 67, above the cap. Comparing
  // as double keeps the later cast to int in range.
  if (needed > kMostSlots) {
    return fmt::format(
        "WARNING: at this pace the one-hour evaluation limit ends the run after about {} of {} "
        "papers, even at -concurrency {}; run the same command with -resume afterwards to judge "
        "the rest",
        reached, total, kMostSlots);
  }
  return fmt::format(
      "WARNING: at this pace the one-hour evaluation limit ends the run after about {} of {} "
      "papers; -concurrency {} would finish in time",
      reached, total, static_cast<int>(std::max(needed, 1.0)));
}

}  // namespace quorlane::processor
