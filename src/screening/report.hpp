#pragma once

#include "base/error.hpp"
#include "lib/decisions.hpp"
#include "models/models.hpp"
#include "screening/labels.hpp"
#include "screening/measures.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A run's verdicts measured against the labels: the console line and the report section.
namespace quorlane::screening {

// Each paper's verdict in list order, from the records of the run: those the report shows and
// those of the papers that failed. A record stands for the first paper not yet matched with
// the same arXiv id and title, so a paper listed twice takes two records.
struct RunVerdicts {
  std::vector<Verdict> verdicts;
  // Per paper, its record (in `decisions` or `errors`), or null when the paper has none.
  std::vector<const models::Result*> records;
};
RunVerdicts verdictsOf(std::span<const models::Paper> papers, const lib::DecisionData& decisions,
                       std::span<const models::Result> errors);

// A random check of the rejected papers: of `sampled` labelled papers drawn from them, `relevant`
// are relevant, out of `rejected` rejected in the run.
struct RejectedPile {
  std::size_t sampled = 0;
  std::size_t relevant = 0;
  std::size_t rejected = 0;

  // About how many relevant papers the rejected ones hold, and at most how many with 95%
  // confidence: the sampled share and its exact upper bound scaled to `rejected`, rounded up.
  std::size_t estimate() const;
  std::size_t atMost() const;
};

// What the labels say about one run.
struct Screening {
  std::size_t paperCount = 0;
  std::size_t unmatchedRows = 0;
  Confusion confusion;
  // Relevant papers the model rejected, in report order; those without a verdict, in list
  // order, with the error text (or nothing) as their explanation.
  std::vector<models::Result> rejectedRelevant;
  std::vector<models::Result> unjudgedRelevant;
  // When the labels hold sampled rows: the sampled papers this run rejected.
  std::optional<RejectedPile> rejectedPile;

  std::size_t labelledPapers() const { return confusion.labelled(); }
};
Screening screen(const PaperLabels& labels, std::span<const models::Paper> papers,
                 const lib::DecisionData& decisions, std::span<const models::Result> errors);

// "Labels: 10 of 12 papers labelled; recall 80.0% (4 of 5 relevant papers accepted), ..."
std::string labelsLine(const Screening& screening);

// The section that follows the report. `beforeConfusion`, when given, stands between the
// counts line and the confusion table and ends with an empty line of its own.
std::string formatSection(const Screening& screening, std::string_view beforeConfusion = {});

// One way of screening the run's papers, measured beside the others: what it would have spent
// and its verdict on each paper of the run, in list order.
struct SetupRow {
  std::string name;
  std::int64_t requests = 0;
  double credits = 0;
  std::vector<Verdict> verdicts;
};

// "| setup | requests | credits | recall | specificity | precision | work saved | kappa |", its
// rule row, a row per setup in the order given, and an empty line: a block for formatSection.
std::string formatSetupTable(std::span<const SetupRow> rows, std::span<const Label> labels);

// "Agreement between models (Cohen's kappa): A–B 0.41, A–C 0.12, B–C n/a" and an empty line,
// each pair of `models` (rows named by their model) compared over the papers that every one of
// them decided; nothing for fewer than two.
std::string formatAgreement(std::span<const SetupRow> models);

// Adds the section at the end of the report at `reportPath`, whole or not at all.
Status appendSection(const std::string& reportPath, std::string_view section);

}  // namespace quorlane::screening
