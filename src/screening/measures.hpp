#pragma once

#include "screening/labels.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// How well a set of verdicts agrees with the labels: the confusion matrix and the measures
// taken from it, for any setup that gives one verdict per paper.
namespace quorlane::screening {

// A paper's verdict in a run: accepted, rejected, or none (an error, or not judged).
enum class Verdict { accepted, rejected, none };

// The labelled papers of a run, counted by label and verdict.
struct Confusion {
  std::size_t truePositives = 0;   // relevant, accepted
  std::size_t falsePositives = 0;  // not relevant, accepted
  std::size_t falseNegatives = 0;  // relevant, rejected
  std::size_t trueNegatives = 0;   // not relevant, rejected
  std::size_t unjudgedRelevant = 0;
  std::size_t unjudgedNotRelevant = 0;

  std::size_t relevant() const { return truePositives + falseNegatives; }
  std::size_t judged() const {
    return truePositives + falsePositives + falseNegatives + trueNegatives;
  }
  std::size_t labelled() const { return judged() + unjudgedRelevant + unjudgedNotRelevant; }
};

// `labels` and `verdicts` hold one entry per paper of the run, in the same order.
Confusion tally(std::span<const Label> labels, std::span<const Verdict> verdicts);

// Each measure is a fraction, or nothing where its denominator is zero.
struct Measures {
  std::optional<double> recall;
  std::optional<double> specificity;
  std::optional<double> precision;
  std::optional<double> f1;
  std::optional<double> mcc;
  std::optional<double> workSaved;  // the share of judged papers a reader need not read
  std::optional<double> wss;        // work saved at the recall reached
  std::optional<double> kappa;      // Cohen's kappa of the verdicts against the labels
};

Measures measure(const Confusion& confusion);

// "97.8%", "-3.2%"; "n/a" for nothing.
std::string formatPercent(std::optional<double> fraction);
// "0.912"; "n/a" for nothing.
std::string formatRatio(std::optional<double> value);
// A kappa: "0.41", "-0.20"; "n/a" for nothing.
std::string formatKappa(std::optional<double> value);

// The measures by name, formatted, in the order the report lists them.
struct MeasureRow {
  std::string_view name;
  std::string value;
};
std::vector<MeasureRow> measureRows(const Measures& measures);

}  // namespace quorlane::screening
