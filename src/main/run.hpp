#pragma once

#include "main/options.hpp"
#include "main/papers.hpp"

namespace quorlane::cli {

// The whole job after the options were accepted: obtain the papers, write the temporary paper
// list, evaluate and report. Any failure ends the process through the console log's fatal path.
int run(const Options& options);

// Input mode: the papers of the -input-json file.
PaperList loadInputPapers(const Options& options);
// arXiv mode: the papers the query returns, also saved in papers.json.
PaperList fetchArxivPapers(const Options& options);
// Lists the papers and writes them to temp_input.json.
void handOff(const PaperList& papers);
// Evaluation, report and clean-up; `paperCount` papers were handed on.
void evaluateAndReport(const Options& options, std::size_t paperCount);

}  // namespace quorlane::cli
