#pragma once

#include "base/error.hpp"
#include "main/options.hpp"
#include "main/papers.hpp"
#include "models/models.hpp"
#include "screening/labels.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorlane::cli {

// The whole job after the options were accepted: obtain the papers, write the temporary paper
// list, evaluate and report. A failure stops the run where it happens; its error is the fatal
// console line, or an `Error::stop` that says how the process ends.
Status run(const Options& options);

// A step of the run that may stop it.
using Step = std::function<Status()>;

// Input mode: the papers of the -input-json file. `beforeReading` runs after the first console
// line, before the file is read.
Result<PaperList> loadInputPapers(const Options& options, const Step& beforeReading = {});
// arXiv mode: the papers the query returns, also saved in papers.json. `beforeFetching` runs
// after the first console line, before anything is sent.
Result<PaperList> fetchArxivPapers(const Options& options, const Step& beforeFetching = {});
// -new: the papers of today's announcement that the run judges, also saved in papers.json. An
// announcement without such a paper stops the run with status 0 before anything is written.
Result<PaperList> fetchAnnouncedPapers(const Options& options, const Step& beforeFetching = {});
// The -labels file; its faults read "Cannot read labels: ...".
Result<screening::Labels> readLabels(const Options& options);
// Warns when the labels match no paper of the list: the run then measures nothing.
void warnOfUnmatchedLabels(const Options& options, const PaperList& papers,
                           const screening::Labels& labels);
// Lists the papers and writes them to temp_input.json.
Status handOff(const PaperList& papers);
// With -resume: the verdicts of the earlier run, after logging how many papers of the list
// they judged. A results file that does not read stops the run before anything changes.
Result<std::vector<models::Result>> earlierVerdicts(const PaperList& papers);
// Evaluation, report and clean-up of the papers handed on; the papers that `earlier` judged keep
// their verdicts. A signal during the evaluation stops the run there. With `labels`, the report
// ends with the verdicts measured against them.
Status evaluateAndReport(const Options& options, const PaperList& papers,
                         std::vector<models::Result> earlier = {},
                         const screening::Labels* labels = nullptr);

// How the process ends after a failed run: the last console line, if any, and the exit status.
struct Ending {
  std::optional<std::string> fatalLine;
  int exitStatus = 1;
};
// An ordinary failure is its outermost message with status 1; an `Error::stop` anywhere in the
// chain speaks for itself.
Ending endingFor(const Error& failure);

}  // namespace quorlane::cli
