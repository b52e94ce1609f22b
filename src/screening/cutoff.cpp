/*
 * Turns labelled papers with scores into cut-offs: for a target recall, the highest three-decimal
 * score at or above which enough of the relevant papers lie. cutOffFor does the work, ranking the
 * relevant scores to find the value and then counting the papers against it. formatCutOffSection
 * prints a table row per fixed target and a sentence for the requested one; recallPicture draws
 * the recall curve and marks the cut-off on it. No state is kept between calls: table, sentence
 * and picture agree because they go through cutOffFor with the same papers.
 */
#include "screening/cutoff.hpp"

#include "screening/statistics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

namespace quorlane::screening {
namespace {

constexpr double kTargets[] = {0.80, 0.90, 0.95, 0.98, 1.00};
// Below this a product of a target and a count is taken as whole: 0.95 × 20 is 19.
constexpr double kSlack = 1e-9;

// The highest multiple of 0.001 that is at most `score`, as the double that its three-decimal
// text reads back as.
double roundedDown(double score) {
  // The product can round to the wrong side of a whole number, so the floor is only a first guess,
  // which the two loops settle by comparing the quotients themselves. A score of 0.8734 gives 873
  // and stays there, for 0.873.
  auto thousandths = static_cast<std::int64_t>(std::floor(score * 1000));
  while (static_cast<double>(thousandths + 1) / 1000 <= score) {
    ++thousandths;
  }
  // A result above the score would shut out the very paper that sets the cut-off.
  while (thousandths > 0 && static_cast<double>(thousandths) / 1000 > score) {
    --thousandths;
  }
  return static_cast<double>(thousandths) / 1000;
}

std::vector<double> relevantScores(std::span<const ScoredLabel> papers) {
  std::vector<double> scores;
  for (const ScoredLabel& paper : papers) {
    if (paper.relevant) {
      scores.push_back(paper.score);
    }
  }
  // Descending with duplicates kept, so element n - 1 is the score at which the n-th relevant
  // paper is reached.
  std::sort(scores.begin(), scores.end(), std::greater<>());
  return scores;
}

std::string row(const CutOff& c) {
  // Whether a cut-off exists depends on the papers and not on the target, so the table's rows are
  // n/a together or not at all.
  if (!c.cutOff) {
    return fmt::format("| {} | n/a | n/a | n/a | n/a | n/a |\n", formatTarget(c.target));
  }
  const Measures m = measure(c.confusion);
  return fmt::format("| {} | {:.3f} | {} | {} | {} | {} |\n", formatTarget(c.target), *c.cutOff,
                     c.atOrAbove, formatPercent(m.recall), formatPercent(m.specificity),
                     formatPercent(m.workSaved));
}

std::string targetLine(std::span<const ScoredLabel> papers, const CutOff& c) {
  if (!c.cutOff) {
    return fmt::format(
        "For {} recall no cut-off can be set: no relevant labelled paper has a score",
        formatTarget(c.target));
  }
  // A bound of 0.8617 becomes 861.7, floors to 861 and prints as 86.1; the slack keeps a product a
  // hair under a whole number from losing a tenth.
  const double bound = proportionLowerBound(c.confusion.truePositives, c.confusion.relevant());
  // A lower bound is rounded down, so that the printed figure still holds.
  const double percent = std::floor(bound * 1000 + kSlack) / 10;
  return fmt::format(
      "For {} recall, accept papers scoring at least {:.3f} (`-accept-score {:.3f}`): {} of {} "
      "labelled papers to read, recall at least {:.1f}% with 95% confidence",
      formatTarget(c.target), *c.cutOff, *c.cutOff, c.atOrAbove, papers.size(), percent);
}

// The points of the recall curve, as shares: after each group of papers of one score.
std::vector<std::pair<double, double>> recallCurve(std::span<const ScoredLabel> papers) {
  std::vector<ScoredLabel> ranked(papers.begin(), papers.end());
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const ScoredLabel& a, const ScoredLabel& b) { return a.score > b.score; });
  const double relevant = static_cast<double>(relevantScores(papers).size());
  const double total = static_cast<double>(ranked.size());
  std::vector<std::pair<double, double>> points{{0, 0}};
  std::size_t found = 0;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    found += ranked[i].relevant;
    // Papers of one score enter together, since no cut-off can part them. Scores of 0.9 relevant,
    // 0.9 not relevant and 0.4 relevant give the points (0, 0), (2/3, 1/2) and (1, 1).
    if (i + 1 == ranked.size() || ranked[i + 1].score != ranked[i].score) {
      points.emplace_back(static_cast<double>(i + 1) / total,
                          relevant > 0 ? static_cast<double>(found) / relevant : 0.0);
    }
  }
  return points;
}

}  // namespace

std::string formatTarget(double target) {
  const double percent = target * 100;
  // The product may miss a whole number slightly, and the slack is scaled by the same 100. 0.95
  // gives 95%, 0.975 gives 97.5%.
  if (std::abs(percent - std::round(percent)) < kSlack * 100) {
    return fmt::format("{:.0f}%", std::round(percent));
  }
  return fmt::format("{:.1f}%", percent);
}

CutOff cutOffFor(std::span<const ScoredLabel> papers, double target) {
  CutOff c;
  c.target = target;
  const std::vector<double> scores = relevantScores(papers);
  if (scores.empty()) {
    return c;
  }
  // The fewest relevant papers that reach the target, and the score of the last of them.
  const auto needed = static_cast<std::size_t>(
      std::max(1.0, std::ceil(target * static_cast<double>(scores.size()) - kSlack)));
  // With 20 relevant papers a target of 0.95 needs 19 and one of 0.98 needs 20, as 19.6 is rounded
  // up. The min keeps the index in range for a target above 1.
  c.cutOff = roundedDown(scores[std::min(needed, scores.size()) - 1]);
  for (const ScoredLabel& paper : papers) {
    // Counted against the rounded value, not the ranked score, so papers between the two are
    // included and the figures match what the printed cut-off does.
    const bool accepted = paper.score >= *c.cutOff;
    c.atOrAbove += accepted;
    if (paper.relevant) {
      ++(accepted ? c.confusion.truePositives : c.confusion.falseNegatives);
    } else {
      ++(accepted ? c.confusion.falsePositives : c.confusion.trueNegatives);
    }
  }
  return c;
}

std::string formatCutOffSection(std::span<const ScoredLabel> papers, double targetRecall,
                                std::string_view pictureName) {
  std::string out = "## Cut-off by score\n\n";
  out +=
      "| target | cut-off | papers at or above | recall | specificity | work saved |\n"
      "|---|---|---|---|---|---|\n";
  for (const double target : kTargets) {
    out += row(cutOffFor(papers, target));
  }
  out += '\n';
  out += targetLine(papers, cutOffFor(papers, targetRecall));
  out += "\n\n";
  if (!pictureName.empty()) {
    out += fmt::format("![Recall against papers read]({})\n\n", pictureName);
  }
  return out;
}

std::string recallPicture(std::span<const ScoredLabel> papers, double targetRecall) {
  // A square plot of 400 by 400 with room for the axes' labels.
  constexpr double kLeft = 60;
  constexpr double kTop = 20;
  constexpr double kSide = 400;
  const auto x = [&](double share) { return kLeft + share * kSide; };
  // SVG's y grows downwards, so the share is flipped: recall 1 lies at 20 and recall 0 at 420.
  const auto y = [&](double share) { return kTop + (1 - share) * kSide; };
  std::string out =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"480\" height=\"480\" "
      "viewBox=\"0 0 480 480\" font-family=\"sans-serif\" font-size=\"12\">\n"
      "<title>Recall against papers read</title>\n"
      "<rect x=\"0\" y=\"0\" width=\"480\" height=\"480\" fill=\"white\"/>\n";
  out += fmt::format(
      "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"none\" "
      "stroke=\"#888888\"/>\n",
      kLeft, kTop, kSide, kSide);
  for (const double tick : {0.0, 0.5, 1.0}) {
    out += fmt::format(
        "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">{:.0f}%</text>\n"
        "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"end\">{:.0f}%</text>\n",
        x(tick), y(0) + 16, tick * 100, kLeft - 6, y(tick) + 4, tick * 100);
  }
  out += fmt::format(
      "<text x=\"{:.1f}\" y=\"470\" text-anchor=\"middle\">papers read, highest score first"
      "</text>\n"
      "<text x=\"14\" y=\"{:.1f}\" text-anchor=\"middle\" transform=\"rotate(-90 14 {:.1f})\">"
      "recall</text>\n",
      x(0.5), y(0.5), y(0.5));
  out += fmt::format(
      "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#aaaaaa\" "
      "stroke-dasharray=\"4 4\"/>\n",
      x(0), y(0), x(1), y(1));
  std::string points;
  for (const auto& [read, recall] : recallCurve(papers)) {
    points += fmt::format("{}{:.1f},{:.1f}", points.empty() ? "" : " ", x(read), y(recall));
  }
  out += fmt::format(
      "<polyline fill=\"none\" stroke=\"#1f77b4\" stroke-width=\"2\" points=\"{}\"/>\n", points);
  const CutOff c = cutOffFor(papers, targetRecall);
  if (c.cutOff && !papers.empty()) {
    const double read = static_cast<double>(c.atOrAbove) / static_cast<double>(papers.size());
    // A cut-off exists only with a relevant paper, so recall has a non-zero denominator here. The
    // accepted papers are whole score groups from the top, which puts the circle on a corner of
    // the curve.
    const double recall = *measure(c.confusion).recall;
    out += fmt::format(
        "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#d62728\"/>\n"
        "<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"4\" fill=\"#d62728\"/>\n"
        "<text x=\"{:.1f}\" y=\"{:.1f}\" fill=\"#d62728\">cut-off {:.3f} for {} recall</text>\n",
        x(read), y(0), x(read), y(1), x(read), y(recall), kLeft + 8, y(0) - 8, *c.cutOff,
        formatTarget(targetRecall));
  }
  out += "</svg>\n";
  return out;
}

std::string picturePath(std::string_view reportPath) {
  std::string path(reportPath);
  // Only a lower-case ending is dropped: notes.md gives notes.recall.svg, notes.txt gives
  // notes.txt.recall.svg.
  if (path.ends_with(".md")) {
    path.resize(path.size() - 3);
  }
  return path + ".recall.svg";
}

}  // namespace quorlane::screening
