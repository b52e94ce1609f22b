#pragma once

#include "base/error.hpp"
#include "main/options.hpp"
#include "main/papers.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace quorlane::cli {

// The whole job after the options were accepted: obtain the papers, write the temporary paper
// list, evaluate and report. A failure stops the run where it happens; its error is the fatal
// console line, or an `Error::stop` that says how the process ends.
Status run(const Options& options);

// Input mode: the papers of the -input-json file.
Result<PaperList> loadInputPapers(const Options& options);
// arXiv mode: the papers the query returns, also saved in papers.json.
Result<PaperList> fetchArxivPapers(const Options& options);
// Lists the papers and writes them to temp_input.json.
Status handOff(const PaperList& papers);
// Evaluation, report and clean-up of the papers handed on.
Status evaluateAndReport(const Options& options, const PaperList& papers);

// How the process ends after a failed run: the last console line, if any, and the exit status.
struct Ending {
  std::optional<std::string> fatalLine;
  int exitStatus = 1;
};
// An ordinary failure is its outermost message with status 1; an `Error::stop` anywhere in the
// chain speaks for itself.
Ending endingFor(const Error& failure);

}  // namespace quorlane::cli
