/*
 * Turns the counts, pace and cost of the evaluation stage into one line of text that fits the
 * terminal. StageStatus gathers the figures under a mutex and tells the terminal when one has
 * changed; the terminal then calls back into text(), which takes a snapshot and passes it to
 * formatStatus. That builds the fields, picks them by importance and joins them in display order.
 * The meter and the terminal are held by reference and must outlive the StageStatus.
 */
#include "main/status.hpp"

#include "storage/results_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace quorlane::cli {
namespace {

// The pace of a run is shown once it has judged this many papers.
constexpr std::size_t kPaceSample = 8;
constexpr std::string_view kSeparator = " · ";

// "1h02m", "3m05s" or "42s", to the nearest unit shown.
std::string formatTimeLeft(double seconds) {
  // Rounding comes before the unit is chosen, so 59.6 seconds gives "1m00s" and not "60s".
  const auto whole = static_cast<long long>(std::llround(seconds));
  if (whole >= 3600) {
    const long long minutes = std::llround(seconds / 60);
    return fmt::format("{}h{:02}m", minutes / 60, minutes % 60);
  }
  if (whole >= 60) {
    return fmt::format("{}m{:02}s", whole / 60, whole % 60);
  }
  return fmt::format("{}s", whole);
}

// The fields of the line in the order they are shown; the lower `rank`, the more a reader needs
// the field when not all fit.
enum class Rank { judged, timeLeft, credits, atOnce, verdicts, pace, errors };

struct Field {
  Rank rank;
  std::string text;
};

// Every character of a status line takes one column.
std::size_t columnsOf(std::string_view text) {
  // Counts the bytes that are not UTF-8 continuation bytes: the separator has four bytes but takes
  // three columns.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Needs `figures.cost` to be set; fieldsOf checks that before calling.
std::string formatCredits(const StatusFigures& figures) {
  std::string text = figures.maxCost > 0
                         ? fmt::format("{:.6f} of {:.6f} credits", *figures.cost, figures.maxCost)
                         : fmt::format("{:.6f} credits", *figures.cost);
  if (figures.resumed) {
    text += " this run";
  }
  return text;
}

std::vector<Field> fieldsOf(const StatusFigures& figures) {
  const StageCounts& counts = figures.counts;
  // Papers that ended in an error count as judged too, so they also reduce the time left.
  const std::size_t judged = counts.accepted + counts.rejected + counts.errors;
  std::vector<Field> fields = {
      {Rank::judged, fmt::format("{}/{} judged", judged, counts.total)},
      {Rank::verdicts, fmt::format("{} accepted · {} rejected", counts.accepted, counts.rejected)},
      {Rank::errors, fmt::format("{} errors", counts.errors)},
  };
  const double minutes = std::chrono::duration<double, std::ratio<60>>(figures.elapsed).count();
  // The pace rests on `judgedNow`, since verdicts kept from an earlier run took no time in this
  // one. With 16 papers judged now in 4 minutes and 360 left, it is 4.0 papers/min and "about
  // 1h30m left".
  if (counts.judgedNow >= kPaceSample && minutes > 0) {
    const double perMinute = static_cast<double>(counts.judgedNow) / minutes;
    // The sizes are unsigned: without the min, more judged papers than `total` would wrap to a
    // huge remainder.
    const double left = static_cast<double>(counts.total - std::min(judged, counts.total));
    fields.push_back({Rank::pace, fmt::format("{:.1f} papers/min", perMinute)});
    fields.push_back(
        {Rank::timeLeft, fmt::format("about {} left", formatTimeLeft(left / perMinute * 60))});
  }
  if (figures.cost) {
    fields.push_back({Rank::credits, formatCredits(figures)});
  }
  if (figures.atOnce) {
    fields.push_back({Rank::atOnce, fmt::format("{} at once", *figures.atOnce)});
  }
  return fields;
}

}  // namespace

std::string formatStatus(const StatusFigures& figures, std::size_t width) {
  const std::vector<Field> fields = fieldsOf(figures);
  std::vector<const Field*> byRank;
  for (const Field& field : fields) {
    byRank.push_back(&field);
  }
  std::stable_sort(byRank.begin(), byRank.end(),
                   [](const Field* a, const Field* b) { return a->rank < b->rank; });
  // The judged count always stands, cut by the terminal if even it does not fit.
  std::vector<bool> shown(fields.size(), false);
  std::size_t used = 0;
  // Stops at the first field that does not fit, even if a less important one is shorter. At width
  // 40, "12/400 judged" takes 13 columns and "about 1h02m left" 19 with its separator; "0.012345
  // credits" would make 51, so the choice ends at 32.
  for (const Field* field : byRank) {
    const std::size_t more = (used == 0 ? 0 : columnsOf(kSeparator)) + columnsOf(field->text);
    if (used != 0 && used + more > width) {
      break;
    }
    used += more;
    // The pointer's offset in `fields` is the field's display position, so `fields` must not grow
    // after `byRank` is filled.
    shown[static_cast<std::size_t>(field - fields.data())] = true;
  }
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (shown[i]) {
      text += text.empty() ? "" : kSeparator;
      text += fields[i].text;
    }
  }
  return text;
}

StageStatus::StageStatus(StatusSetup setup, client::UsageMeter& usage, Terminal& terminal,
                         Clock& clock)
    : usage_(usage),
      terminal_(terminal),
      clock_(clock),
      start_(clock.now()),
      concurrency_(setup.concurrency),
      resumed_(setup.resumed) {
  // Set before the terminal gets its callback, which may read the counts.
  counts_.total = setup.total;
  terminal_.beginStatus([this](int width) { return text(width); });
  usage_.setOnRecord([this] { replyCounted(); });
}

StageStatus::~StageStatus() {
  // Both callbacks capture `this`, so they are withdrawn before the members go.
  usage_.setOnRecord(nullptr);
  terminal_.endStatus();
}

std::optional<double> StageStatus::shownCost() const {
  const client::UsageTotals totals = usage_.totals();
  if (!totals.cost) {
    return std::nullopt;
  }
  return usage_.maxCost() > 0 ? totals.countedCost : *totals.cost;
}

// `cost_` only serves to detect a change; text() reads the cost afresh.
void StageStatus::replyCounted() {
  const auto cost = shownCost();
  {
    const std::lock_guard lock(mutex_);
    if (cost == cost_) {
      return;
    }
    cost_ = cost;
  }
  // Called after the lock is released: text() takes the same non-recursive mutex, so a redraw from
  // within this call would otherwise deadlock.
  terminal_.statusChanged();
}

void StageStatus::decided(std::string_view decision, processor::Decided when) {
  {
    const std::lock_guard lock(mutex_);
    switch (storage::listFor(decision)) {
      case storage::ListName::accepted:
        ++counts_.accepted;
        break;
      case storage::ListName::rejected:
        ++counts_.rejected;
        break;
      case storage::ListName::errors:
        ++counts_.errors;
        break;
    }
    counts_.judgedNow += when == processor::Decided::now;
  }
  terminal_.statusChanged();
}

void StageStatus::atOnce(int allowed) {
  // With a concurrency of 10, a limit of 4 is shown, while 10 or more clears the field.
  const std::optional<int> shown = allowed < concurrency_ ? std::optional(allowed) : std::nullopt;
  {
    const std::lock_guard lock(mutex_);
    if (shown == atOnce_) {
      return;
    }
    atOnce_ = shown;
  }
  terminal_.statusChanged();
}

std::string StageStatus::text(int width) const {
  const std::lock_guard lock(mutex_);
  return formatStatus({.counts = counts_,
                       .elapsed = clock_.now() - start_,
                       .cost = shownCost(),
                       .maxCost = usage_.maxCost(),
                       .resumed = resumed_,
                       .atOnce = atOnce_},
                      static_cast<std::size_t>(std::max(width, 0)));
}

}  // namespace quorlane::cli
