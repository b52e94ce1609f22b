/*
 * Measures a run against its labels and writes the result as Markdown. verdictsOf pairs each
 * listed paper with its record, screen builds the confusion matrix and the lists of missed papers
 * from those pairs, and labelsLine and formatSection turn the outcome into text. Setup tables and
 * model agreement work from verdict vectors instead, without records. Everything lines up by
 * position in the paper list, so labels and verdicts must keep that order.
 */
#include "screening/report.hpp"

#include "base/files.hpp"
#include "lib/markdown.hpp"
#include "screening/statistics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <utility>

namespace quorlane::screening {
namespace {

using PaperKey = std::pair<std::string_view, std::string_view>;

void appendPapers(std::string& out, std::string_view heading,
                  const std::vector<models::Result>& papers) {
  out += fmt::format("## {} ({})\n\n", heading, papers.size());
  for (const models::Result& paper : papers) {
    out += lib::formatPaperSection(paper, lib::SectionForm::brief);
  }
}

std::string formatRejectedPile(const RejectedPile& pile) {
  return fmt::format(
      "## The rejected pile\n\n{} of {} sampled rejected papers are relevant: about {} relevant "
      "papers among the {} rejected, at most {} with 95% confidence\n\n",
      pile.relevant, pile.sampled, pile.estimate(), pile.rejected, pile.atMost());
}

// `rejected` is the size of the whole pile, labelled or not, while the loop counts only the
// sampled part of it.
RejectedPile rejectedPileOf(const PaperLabels& labels, const RunVerdicts& run,
                            std::size_t rejected) {
  RejectedPile pile{.rejected = rejected};
  for (std::size_t i = 0; i < labels.labels.size() && i < run.verdicts.size(); ++i) {
    // A sampled row counts only when it has a label and this run also rejected the paper; one that
    // this run accepted says nothing about its rejected pile.
    if (i < labels.sampled.size() && labels.sampled[i] && labels.labels[i] != Label::none &&
        run.verdicts[i] == Verdict::rejected) {
      ++pile.sampled;
      pile.relevant += labels.labels[i] == Label::relevant;
    }
  }
  return pile;
}

}  // namespace

std::size_t RejectedPile::estimate() const {
  // Integer division rounded up: 2 relevant of 30 sampled among 100 rejected gives (200 + 29) / 30
  // = 7, where the exact share is 6.67. An empty sample gives 0 instead of dividing by zero.
  return sampled == 0 ? 0 : (relevant * rejected + sampled - 1) / sampled;
}

std::size_t RejectedPile::atMost() const {
  // A hair below the product, so that a bound that is a whole number in exact arithmetic is not
  // rounded up past it.
  const double scaled =
      proportionUpperBound(relevant, sampled) * static_cast<double>(rejected) - 1e-9;
  // The lower clamp keeps the value from being negative before the unsigned cast, and the upper
  // one keeps the bound within the pile.
  return std::min(rejected, static_cast<std::size_t>(std::max(0.0, std::ceil(scaled))));
}

// The returned record pointers point into `decisions` and `errors`, so both must outlive the
// result and stay unmodified while it is used.
RunVerdicts verdictsOf(std::span<const models::Paper> papers, const lib::DecisionData& decisions,
                       std::span<const models::Result> errors) {
  // Keys are views into the records' and papers' own strings, so lookups copy no text. Each key
  // holds a queue, because several records can share an id and title.
  std::map<PaperKey, std::deque<std::pair<const models::Result*, Verdict>>> unclaimed;
  const auto file = [&](std::span<const models::Result> records, Verdict verdict) {
    for (const models::Result& record : records) {
      unclaimed[{record.paper.arxivId, record.paper.title}].emplace_back(&record, verdict);
    }
  };
  // The filing order decides which record a repeated paper gets first: accepted, then rejected,
  // then errors. If a paper is listed twice with one accepted and one rejected record, its first
  // listing is accepted and its second rejected.
  file(decisions.accepted, Verdict::accepted);
  file(decisions.rejected, Verdict::rejected);
  file(errors, Verdict::none);
  RunVerdicts out;
  out.verdicts.assign(papers.size(), Verdict::none);
  out.records.assign(papers.size(), nullptr);
  for (std::size_t i = 0; i < papers.size(); ++i) {
    const auto found = unclaimed.find({papers[i].arxivId, papers[i].title});
    // A queue emptied by earlier duplicates stays in the map, so finding the key is not enough.
    // The paper then keeps the defaults, no verdict and a null record.
    if (found == unclaimed.end() || found->second.empty()) {
      continue;
    }
    // Record and verdict are set together, so a paper whose verdict is accepted or rejected has a
    // non-null record.
    std::tie(out.records[i], out.verdicts[i]) = found->second.front();
    found->second.pop_front();
  }
  return out;
}

// `labels` must hold an entry for each paper, since the loop below indexes it by paper position
// without a check.
Screening screen(const PaperLabels& labels, std::span<const models::Paper> papers,
                 const lib::DecisionData& decisions, std::span<const models::Result> errors) {
  const RunVerdicts run = verdictsOf(papers, decisions, errors);
  Screening out;
  out.paperCount = papers.size();
  out.unmatchedRows = labels.unmatchedRows;
  out.confusion = tally(labels.labels, run.verdicts);
  if (labels.hasSample) {
    out.rejectedPile = rejectedPileOf(labels, run, decisions.rejected.size());
  }
  // Holds addresses of records, not contents, so that two rejected records with equal id and title
  // stay distinct.
  std::set<const models::Result*> rejectedRelevant;
  for (std::size_t i = 0; i < papers.size(); ++i) {
    if (labels.labels[i] != Label::relevant) {
      continue;
    }
    if (run.verdicts[i] == Verdict::rejected) {
      rejectedRelevant.insert(run.records[i]);
    } else if (run.verdicts[i] == Verdict::none) {
      const models::Result* record = run.records[i];
      // The record is null when the run left no trace of the paper; the entry then carries the
      // paper alone, with empty decision and explanation.
      out.unjudgedRelevant.push_back(
          {.paper = papers[i],
           .decision = record != nullptr ? record->decision : std::string(),
           .explanation = record != nullptr ? record->explanation : std::string()});
    }
  }
  // A second pass over the rejected records yields them in report order; the loop above runs in
  // list order.
  for (const models::Result& record : decisions.rejected) {
    if (rejectedRelevant.contains(&record)) {
      out.rejectedRelevant.push_back(record);
    }
  }
  return out;
}

// The relevant papers counted here are those with a verdict, the same denominator as recall, so
// relevant papers left unjudged do not show in this line.
std::string labelsLine(const Screening& s) {
  const Measures m = measure(s.confusion);
  return fmt::format(
      "Labels: {} of {} papers labelled; recall {} ({} of {} relevant papers accepted), "
      "specificity {}, precision {}, work saved {}",
      s.labelledPapers(), s.paperCount, formatPercent(m.recall), s.confusion.truePositives,
      s.confusion.relevant(), formatPercent(m.specificity), formatPercent(m.precision),
      formatPercent(m.workSaved));
}

std::string formatSection(const Screening& s, std::string_view beforeConfusion) {
  const Confusion& c = s.confusion;
  std::string out = "# Screening against labels\n\n";
  // The subtraction cannot wrap below zero: screen tallies one verdict per paper at most, so the
  // labelled count never exceeds the paper count.
  out += fmt::format(
      "Labelled: {} papers of this run; {} label rows match no paper; {} papers "
      "have no label\n\n",
      s.labelledPapers(), s.unmatchedRows, s.paperCount - s.labelledPapers());
  out += beforeConfusion;
  out += "| | relevant | not relevant |\n|---|---|---|\n";
  out += fmt::format("| accepted | {} | {} |\n", c.truePositives, c.falsePositives);
  out += fmt::format("| rejected | {} | {} |\n", c.falseNegatives, c.trueNegatives);
  out += fmt::format("| not judged | {} | {} |\n\n", c.unjudgedRelevant, c.unjudgedNotRelevant);
  out += "| measure | value |\n|---|---|\n";
  for (const MeasureRow& row : measureRows(measure(c))) {
    out += fmt::format("| {} | {} |\n", row.name, row.value);
  }
  out += '\n';
  // Present only when the labels file holds sampled rows, so other reports have no such heading.
  if (s.rejectedPile) {
    out += formatRejectedPile(*s.rejectedPile);
  }
  appendPapers(out, "Relevant papers the model rejected", s.rejectedRelevant);
  appendPapers(out, "Relevant papers without a verdict", s.unjudgedRelevant);
  return out;
}

std::string formatSetupTable(std::span<const SetupRow> rows, std::span<const Label> labels) {
  std::string out =
      "| setup | requests | credits | recall | specificity | precision | work saved | kappa |\n"
      "|---|---|---|---|---|---|---|---|\n";
  for (const SetupRow& row : rows) {
    // Each setup is tallied against the same labels, which makes the rows comparable, though a
    // setup's unjudged papers drop out of its own measures.
    const Measures m = measure(tally(labels, row.verdicts));
    out +=
        fmt::format("| {} | {} | {:.6f} | {} | {} | {} | {} | {} |\n", row.name, row.requests,
                    row.credits, formatPercent(m.recall), formatPercent(m.specificity),
                    formatPercent(m.precision), formatPercent(m.workSaved), formatKappa(m.kappa));
  }
  out += '\n';
  return out;
}

std::string formatAgreement(std::span<const SetupRow> models) {
  if (models.size() < 2) {
    return {};
  }
  // The size check makes a paper beyond the end of a shorter verdict list count as undecided,
  // which also keeps the indexing in the pair loop within bounds.
  const auto decidedByAll = [&](std::size_t paper) {
    return std::all_of(models.begin(), models.end(), [&](const SetupRow& model) {
      return paper < model.verdicts.size() && model.verdicts[paper] != Verdict::none;
    });
  };
  // Collected once and shared by all pairs, so that each kappa rests on the same papers. The first
  // model's length is enough as a limit, since a paper past it lacks that model's verdict.
  std::vector<std::size_t> decided;
  for (std::size_t paper = 0; paper < models.front().verdicts.size(); ++paper) {
    if (decidedByAll(paper)) {
      decided.push_back(paper);
    }
  }
  std::string out = "Agreement between models (Cohen's kappa):";
  const char* separator = " ";
  for (std::size_t a = 0; a < models.size(); ++a) {
    // Starting after `a` visits each pair once and never compares a model with itself.
    for (std::size_t b = a + 1; b < models.size(); ++b) {
      Agreement pair;
      for (const std::size_t paper : decided) {
        // Undecided papers are already filtered out, so anything not accepted here is a rejection.
        const bool first = models[a].verdicts[paper] == Verdict::accepted;
        const bool second = models[b].verdicts[paper] == Verdict::accepted;
        ++(first ? (second ? pair.bothYes : pair.firstYesOnly)
                 : (second ? pair.secondYesOnly : pair.bothNo));
      }
      out += fmt::format("{}{}–{} {}", separator, models[a].name, models[b].name,
                         formatKappa(cohensKappa(pair)));
      separator = ", ";
    }
  }
  out += "\n\n";
  return out;
}

Status appendSection(const std::string& reportPath, std::string_view section) {
  return appendLine(reportPath, section, 0666);
}

}  // namespace quorlane::screening
