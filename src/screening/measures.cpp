/*
 * Turns labels and verdicts into a confusion matrix, then into agreement measures, then into text.
 * Data flows one way: tally counts, measure divides, and measureRows formats for the report. A
 * zero denominator becomes an empty optional, which the formatters print as "n/a", so undefined
 * measures never reach a reader as numbers.
 */
#include "screening/measures.hpp"

#include "screening/statistics.hpp"

#include <fmt/format.h>

#include <cmath>

namespace quorlane::screening {
namespace {

std::optional<double> ratio(double numerator, double denominator) {
  if (denominator == 0) {
    return std::nullopt;
  }
  return numerator / denominator;
}

}  // namespace

// Stops at the shorter of the two spans and skips papers without a label, so the counts cover
// labelled papers only.
Confusion tally(std::span<const Label> labels, std::span<const Verdict> verdicts) {
  Confusion c;
  for (std::size_t i = 0; i < labels.size() && i < verdicts.size(); ++i) {
    if (labels[i] == Label::none) {
      continue;
    }
    const bool relevant = labels[i] == Label::relevant;
    switch (verdicts[i]) {
      case Verdict::accepted:
        ++(relevant ? c.truePositives : c.falsePositives);
        break;
      case Verdict::rejected:
        ++(relevant ? c.falseNegatives : c.trueNegatives);
        break;
      case Verdict::none:
        ++(relevant ? c.unjudgedRelevant : c.unjudgedNotRelevant);
        break;
    }
  }
  return c;
}

// Works in double because the MCC numerator can be negative and the product of four sums could
// overflow an integer.
Measures measure(const Confusion& c) {
  const auto tp = static_cast<double>(c.truePositives);
  const auto fp = static_cast<double>(c.falsePositives);
  const auto fn = static_cast<double>(c.falseNegatives);
  const auto tn = static_cast<double>(c.trueNegatives);
  Measures m;
  m.recall = ratio(tp, tp + fn);
  m.specificity = ratio(tn, tn + fp);
  m.precision = ratio(tp, tp + fp);
  m.f1 = ratio(2 * tp, 2 * tp + fp + fn);
  const double spread = (tp + fp) * (tp + fn) * (tn + fp) * (tn + fn);
  // The root is zero as soon as one row or column of the matrix is empty, and MCC is then left
  // out.
  m.mcc = ratio(tp * tn - fp * fn, std::sqrt(spread));
  m.workSaved = ratio(tn + fn, tp + fp + fn + tn);
  if (m.recall && m.workSaved) {
    // With 4 true positives, 1 false negative, 3 false positives and 12 true negatives, work saved
    // is 13/20 = 0.65 and recall 0.8, so WSS is 0.65 - 0.2 = 0.45.
    m.wss = *m.workSaved - (1 - *m.recall);
  }
  // The verdict is the first rater and the label the second, so a false positive is a yes from the
  // first only.
  m.kappa = cohensKappa({.bothYes = c.truePositives,
                         .firstYesOnly = c.falsePositives,
                         .secondYesOnly = c.falseNegatives,
                         .bothNo = c.trueNegatives});
  return m;
}

// The cutoff is half the last printed digit: -0.0004 is -0.04 percent and prints "0.0%", while
// -0.0006 prints "-0.1%".
std::string formatPercent(std::optional<double> fraction) {
  if (!fraction) {
    return "n/a";
  }
  const double percent = *fraction * 100;
  // A difference that rounds to nothing is no loss: never "-0.0%".
  return fmt::format("{:.1f}%", std::abs(percent) < 0.05 ? 0.0 : percent);
}

std::string formatRatio(std::optional<double> value) {
  if (!value) {
    return "n/a";
  }
  return fmt::format("{:.3f}", std::abs(*value) < 0.0005 ? 0.0 : *value);
}

std::string formatKappa(std::optional<double> value) {
  if (!value) {
    return "n/a";
  }
  return fmt::format("{:.2f}", std::abs(*value) < 0.005 ? 0.0 : *value);
}

std::vector<MeasureRow> measureRows(const Measures& m) {
  return {
      {"recall", formatPercent(m.recall)},
      {"specificity", formatPercent(m.specificity)},
      {"precision", formatPercent(m.precision)},
      {"F1", formatRatio(m.f1)},
      {"MCC", formatRatio(m.mcc)},
      {"Cohen's kappa", formatKappa(m.kappa)},
      {"work saved", formatPercent(m.workSaved)},
      {"WSS at this recall", formatPercent(m.wss)},
  };
}

}  // namespace quorlane::screening
