/*
 * Builds the one-line progress text of a stage and keeps it current on the terminal. The
 * constructor hands the terminal a callback that renders the text and the usage meter one that
 * reports replies; decided() feeds in the verdicts. Counts and last seen cost share one mutex,
 * released before the terminal is told of a change, because rendering takes it too.
 */
#include "main/status.hpp"

#include "storage/results_file.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

namespace quorlane::cli {
namespace {

// The pace of a run is shown once it has judged this many papers.
constexpr std::size_t kPaceSample = 8;

// "1h02m", "3m05s" or "42s", to the nearest unit shown.
std::string formatTimeLeft(double seconds) {
  const auto whole = static_cast<long long>(std::llround(seconds));
  if (whole >= 3600) {
    // Rounds to whole minutes before splitting, so 7199 seconds give 120 minutes and "2h00m",
    // never "1h60m".
    const long long minutes = std::llround(seconds / 60);
    return fmt::format("{}h{:02}m", minutes / 60, minutes % 60);
  }
  if (whole >= 60) {
    return fmt::format("{}m{:02}s", whole / 60, whole % 60);
  }
  return fmt::format("{}s", whole);
}

}  // namespace

std::string formatStatus(const StageCounts& counts, Duration elapsed, std::optional<double> cost) {
  const std::size_t judged = counts.accepted + counts.rejected + counts.errors;
  std::string text = fmt::format("{}/{} judged · {} accepted · {} rejected · {} errors", judged,
                                 counts.total, counts.accepted, counts.rejected, counts.errors);
  const double minutes = std::chrono::duration<double, std::ratio<60>>(elapsed).count();
  // The pace rests on papers decided now, so verdicts carried over cannot inflate it.
  if (counts.judgedNow >= kPaceSample && minutes > 0) {
    const double perMinute = static_cast<double>(counts.judgedNow) / minutes;
    // The counts are unsigned; the clamp keeps surplus verdicts from wrapping around. With 40 of
    // 100 judged, 10 of them now in 2 minutes, 60 left at 5.0 a minute give "12m00s".
    const double left = static_cast<double>(counts.total - std::min(judged, counts.total));
    text += fmt::format(" · {:.1f} papers/min · about {} left", perMinute,
                        formatTimeLeft(left / perMinute * 60));
  }
  if (cost) {
    text += fmt::format(" · {:.6f} credits", *cost);
  }
  return text;
}

StageStatus::StageStatus(std::size_t total, client::UsageMeter& usage, Terminal& terminal,
                         Clock& clock)
    : usage_(usage), terminal_(terminal), clock_(clock), start_(clock.now()) {
  counts_.total = total;
  terminal_.beginStatus([this] { return text(); });
  usage_.setOnRecord([this] { replyCounted(); });
}

StageStatus::~StageStatus() {
  // Both callbacks capture this object, so they are detached before its members go.
  usage_.setOnRecord(nullptr);
  terminal_.endStatus();
}

void StageStatus::replyCounted() {
  const auto cost = usage_.totals().cost;
  {
    const std::lock_guard lock(mutex_);
    // A reply that leaves the total cost unchanged needs no redraw.
    if (cost == cost_) {
      return;
    }
    cost_ = cost;
  }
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

std::string StageStatus::text() const {
  const std::lock_guard lock(mutex_);
  return formatStatus(counts_, clock_.now() - start_, usage_.totals().cost);
}

}  // namespace quorlane::cli
