#pragma once

#include "base/error.hpp"
#include "models/models.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The verdicts of a run in the files that reference managers, spreadsheets and scripts import
// (CSV, RIS, BibTeX and JSON Lines) and in a report page a person reads (HTML), one writer per
// format over the same rows.
namespace quorlane::exports {

// What the run made of one paper of the list (whose arXiv id is as listed: a bare identifier,
// an abstract-page URL, or empty).
struct Row {
  models::Paper paper;
  std::string decision = "ERROR";  // ACCEPT, REJECT, or ERROR (an error record, or none)
  std::string explanation;         // as filed; an error record's error text; empty without one
  std::optional<bool> label;       // the hand label, when the run has one for the paper
  std::optional<double> score;     // the record's score, when it has one
};

// What the report page's header says about the run.
struct RunFacts {
  std::string date;  // the day of the run, YYYY-MM-DD
  std::vector<std::string> models;
  std::string criteria;           // the criteria file, as named on the command line
  std::optional<double> credits;  // what the run spent, when the endpoint said
  std::string screening;          // with -labels, the section measuring the verdicts (Markdown)
};

// Every paper of a run, in list order.
struct Table {
  std::vector<Row> rows;
  bool withLabels = false;  // adds the label_included column or member
  bool withScores = false;  // adds the score column or member, and the score to the notes
  RunFacts run;
};

// One row per paper, in list order, each with the first record not yet taken that has the
// paper's arXiv id and title exactly; verdicts are taken before error records.
std::vector<Row> matchRecords(std::vector<models::Paper> papers,
                              const std::vector<models::Result>& records);

enum class Format { csv, ris, bibtex, jsonLines, html };

// The format that the extension of `path` names (.csv, .ris, .bib, .jsonl, .html, in any case).
std::optional<Format> formatFor(std::string_view path);

std::string render(Format format, const Table& table);

// The table as the whole new content of `path`, in the format its extension names, replaced
// atomically (mode 0644 before the umask for a new file). The error names the file.
Status writeExport(const std::string& path, const Table& table);

}  // namespace quorlane::exports
