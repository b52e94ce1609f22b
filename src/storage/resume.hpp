#pragma once

#include "base/error.hpp"
#include "models/models.hpp"
#include "storage/journal.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

// What a run takes over from an earlier run of the same paper list: the verdicts its results
// file and fallback file hold, and which papers of the new list they stand for.
namespace quorlane::storage {

struct EarlierVerdicts {
  // False when there is no results file: then nothing was read, not even the fallback file.
  bool found = false;
  // The ACCEPT and REJECT records, those of the results file first, each in file order.
  std::vector<models::Result> verdicts;
  // How many of them come from the results file.
  std::size_t inResultsFile = 0;
  std::vector<SkippedLine> skipped;  // of the fallback file
  std::vector<SkippedLine> skippedInJournal;
  std::optional<std::size_t> tornJournalLine;  // left out: an append cut short
};

// Reads the verdicts an earlier run left at `resultsPath`, its journal (`resultsPath` +
// ".journal") and `resultsPath` + ".fallback".
// The results file must read whole, as an object of results lists whose every record holds
// its paper. An error reads "PATH: what is wrong" with the file it concerns. A fallback line that
// holds no record is skipped.
Result<EarlierVerdicts> loadEarlierVerdicts(const std::string& resultsPath);

// For each paper of `papers`, the earlier verdict that stands for it, if any: one with the same
// arXiv id and title. Each verdict stands for one paper at most, the first verdicts for the
// first papers, so a paper listed twice needs two verdicts.
std::vector<std::optional<models::Result>> matchEarlierVerdicts(
    std::span<const models::Paper> papers, const std::vector<models::Result>& verdicts);

// The same as places in `verdicts`: for each paper, the index of the verdict that stands for it.
std::vector<std::optional<std::size_t>> matchEarlierVerdictIndices(
    std::span<const models::Paper> papers, const std::vector<models::Result>& verdicts);

// The verdicts among the first `count` of `verdicts` that stand for no paper of `papers`, as
// MatchEarlierVerdicts pairs them, in their order.
std::vector<models::Result> unmatchedVerdicts(std::span<const models::Paper> papers,
                                              const std::vector<models::Result>& verdicts,
                                              std::size_t count);

// Writes `verdicts` as a new results file at the first free name of `resultsPath` +
// ".previous", ".previous.2", ..., replacing nothing; returns the name.
Result<std::string> keepVerdictsAside(const std::string& resultsPath,
                                      const std::vector<models::Result>& verdicts);

// What became of a results file that an earlier run left.
struct Leftover {
  std::size_t verdicts = 0;         // accepted and rejected
  std::optional<Error> unreadable;  // why it does not read as a results file, if it does not
  std::string keptAs;               // the name it was moved to
};

// Moves a results file that an earlier run left, if it holds a verdict or does not read as a
// results file, to the first free name of `resultsPath` + ".previous", ".previous.2", ...,
// so the new run overwrites nothing. Returns what was moved; nothing when there was no such
// file, or it held no verdict (there is nothing to keep: it is replaced as before). A results
// file with its journal beside it counts as one and is kept as one document.
Result<std::optional<Leftover>> moveLeftoverResults(const std::string& resultsPath);

}  // namespace quorlane::storage
