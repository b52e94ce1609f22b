#pragma once

#include "screening/measures.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A cut-off on the score, set on the labelled papers for a target recall, and the picture of
// recall against the share of papers read in score order.
namespace quorlane::screening {

// A labelled paper that has a score.
struct ScoredLabel {
  double score = 0;
  bool relevant = false;
};

// What accepting the papers that score at least `cutOff` does to the labelled ones.
struct CutOff {
  double target = 0;
  // The highest score whose papers at or above it reach the target recall, rounded down to
  // thousandths so that the printed value keeps every paper above it; none without a relevant
  // paper.
  std::optional<double> cutOff;
  std::size_t atOrAbove = 0;  // labelled papers scoring at least the cut-off
  Confusion confusion;        // accepted: at or above the cut-off
};
CutOff cutOffFor(std::span<const ScoredLabel> papers, double target);

// "## Cut-off by score": the table for the targets 80%, 90%, 95%, 98% and 100%, the line for
// `targetRecall` with the one-sided 95% bound on its recall and, when `pictureName` is given,
// the link to the picture; ends with an empty line.
std::string formatCutOffSection(std::span<const ScoredLabel> papers, double targetRecall,
                                std::string_view pictureName);

// The picture as an SVG document: recall against the share of the labelled papers read from
// the highest score down, the diagonal of reading at random, and the cut-off for `targetRecall`.
std::string recallPicture(std::span<const ScoredLabel> papers, double targetRecall);

// Where the picture goes beside the report: the -output path without ".md", then ".recall.svg".
std::string picturePath(std::string_view reportPath);

// "95%" for a whole percentage, else one decimal: "97.5%".
std::string formatTarget(double target);

}  // namespace quorlane::screening
