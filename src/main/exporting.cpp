/*
 * Gathers what was filed for the papers and writes it to the files named by -export. writeExports
 * has one table built from the results, the fallback records and the hand labels, then passes that
 * same table to a writer call per file. A failed load or write comes back as an error wrapped with
 * "Export failed", and the first one ends the work.
 */
#include "main/exporting.hpp"

#include "base/log.hpp"
#include "exports/exports.hpp"
#include "main/workdir.hpp"
#include "storage/journal.hpp"
#include "storage/store.hpp"

#include <fmt/format.h>

#include <iterator>
#include <utility>

namespace quorlane::cli {
namespace {

void appendAll(std::vector<models::Result>& out, std::optional<std::vector<models::Result>> list) {
  if (list) {
    std::move(list->begin(), list->end(), std::back_inserter(out));
  }
}

// `none` becomes an empty optional, so a paper without a label stays distinct from one labelled
// false.
std::optional<bool> labelIncluded(screening::Label label) {
  switch (label) {
    case screening::Label::relevant:
      return true;
    case screening::Label::notRelevant:
      return false;
    case screening::Label::none:
      break;
  }
  return std::nullopt;
}

// Pools accepted, rejected, error and fallback records in one list before matching them to the
// papers; a failed load returns its error and no table.
Result<exports::Table> exportTable(const Options& options, const PaperList& papers,
                                   std::uint64_t fallbackStart,
                                   const screening::PaperLabels* labels) {
  TRY_ASSIGN(models::OrganizedResults filed, storage::loadResultsAndJournal(kTempOutput));
  TRY_ASSIGN(std::vector<models::Result> fallback,
             storage::loadFallbackResults(kFallbackFile, fallbackStart));
  std::vector<models::Result> records;
  appendAll(records, std::move(filed.accepted));
  appendAll(records, std::move(filed.rejected));
  appendAll(records, std::move(filed.errors));
  appendAll(records, std::move(fallback));
  exports::Table table;
  table.rows = exports::matchRecords(papers.value_or(std::vector<models::Paper>{}), records);
  table.withScores = options.score;
  if (labels != nullptr) {
    table.withLabels = true;
    // Labels pair with rows by position, so both must keep the order of the paper list; the two
    // bounds stop the loop at the shorter one.
    for (std::size_t i = 0; i < table.rows.size() && i < labels->labels.size(); ++i) {
      table.rows[i].label = labelIncluded(labels->labels[i]);
    }
  }
  return table;
}

}  // namespace

Status writeExports(const Options& options, const PaperList& papers, std::uint64_t fallbackStart,
                    const screening::PaperLabels* labels, exports::RunFacts run) {
  // Without -export nothing is loaded, so a run that asks for no files cannot fail here.
  if (options.exports.empty()) {
    return {};
  }
  TRY_ASSIGN(exports::Table table,
             wrap(exportTable(options, papers, fallbackStart, labels), "Export failed"));
  table.run = std::move(run);
  for (const std::string& file : options.exports) {
    TRY(wrap(exports::writeExport(file, table), "Export failed"));
    consoleLog().print(fmt::format("Exported {} papers to {}", table.rows.size(), file));
  }
  return {};
}

}  // namespace quorlane::cli
