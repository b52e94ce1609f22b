/*
 * Recovers what an earlier run left beside a results path, so that a new run can reuse its
 * verdicts or move them out of the way. Loading decodes the results file, folds the journal into
 * it, filters by decision and then appends the fallback file's verdicts, so the position in the
 * resulting vector tells which source a verdict came from. Matching pairs papers with verdicts by
 * index, and both the copying and the leftover queries are built on that one pairing. The
 * remaining functions preserve old results under a free ".previous" name. No state is shared
 * between calls; what passes between them is the vector of verdicts.
 */
#include "storage/resume.hpp"

#include "base/files.hpp"
#include "storage/results_file.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <string_view>
#include <utility>

namespace quorlane::storage {
namespace {

// True when nothing exists at `path`; any other answer of the file system is left to the read
// that follows, so that its error tells what is wrong.
bool missing(const std::string& path) {
  struct stat info {};
  // lstat looks at the entry itself, so a symbolic link whose target is gone still counts as
  // present.
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// Goes by the record's decision, not by the list it was stored in.
bool isVerdict(const models::Result& record) {
  return listFor(record.decision) != ListName::errors;
}

void keepVerdicts(const std::optional<std::vector<models::Result>>& list,
                  std::vector<models::Result>& out) {
  // A document may lack a list altogether; that adds nothing, just like an empty one.
  if (!list) {
    return;
  }
  for (const models::Result& record : *list) {
    if (isVerdict(record)) {
      out.push_back(record);
    }
  }
}

// The fallback file's verdicts, line by line; lines that hold no record are noted and skipped,
// blank ones without a note (an editor or a hand-made file leaves them). The empty rest after
// the last line feed is no line.
void readFallbackLines(std::string_view text, EarlierVerdicts& earlier) {
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The last line may lack its line feed: find then gives npos, the line is all that remains,
    // and the text is emptied to end the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
      continue;
    }
    auto record = decodeResultLine(line);
    if (!record.ok()) {
      earlier.skipped.push_back({number, std::move(record).error()});
    } else if (isVerdict(*record)) {
      earlier.verdicts.push_back(std::move(*record));
    }
  }
}

using PaperKey = std::pair<std::string_view, std::string_view>;

// The key only views the paper's strings, so the paper must outlive any map that holds it.
PaperKey keyOf(const models::Paper& paper) {
  return {paper.arxivId, paper.title};
}

// For each paper, the index of the verdict that stands for it: the first unclaimed one with
// the same arXiv id and title.
std::vector<std::optional<std::size_t>> matchVerdicts(std::span<const models::Paper> papers,
                                                      const std::vector<models::Result>& verdicts) {
  // Indices are queued in ascending order and taken from the front. With verdicts A, B, A and
  // papers A, A, A the matches are 0, 2 and none.
  std::map<PaperKey, std::deque<std::size_t>> unclaimed;
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    unclaimed[keyOf(verdicts[i].paper)].push_back(i);
  }
  std::vector<std::optional<std::size_t>> matched(papers.size());
  for (std::size_t i = 0; i < papers.size(); ++i) {
    const auto found = unclaimed.find(keyOf(papers[i]));
    if (found != unclaimed.end() && !found->second.empty()) {
      matched[i] = found->second.front();
      found->second.pop_front();
    }
  }
  return matched;
}

}  // namespace

Result<EarlierVerdicts> loadEarlierVerdicts(const std::string& resultsPath) {
  EarlierVerdicts earlier;
  if (missing(resultsPath)) {
    return earlier;
  }
  earlier.found = true;
  TRY_ASSIGN(const std::string text, wrap(readFile(resultsPath), resultsPath));
  TRY_ASSIGN(models::OrganizedResults data, wrap(decodeResultsToResume(text), resultsPath));
  const std::string journalPath = journalPathOf(resultsPath);
  if (!missing(journalPath)) {
    TRY_ASSIGN(JournalRead journal, wrap(loadJournal(resultsPath), journalPath));
    earlier.skippedInJournal = std::move(journal.skipped);
    earlier.tornJournalLine = journal.tornLine;
    // Journal records join the document before the filtering below, so their verdicts count as
    // part of the results file.
    addJournal(data, std::move(journal.records));
  }
  keepVerdicts(data.accepted, earlier.verdicts);
  keepVerdicts(data.rejected, earlier.verdicts);
  // The errors list is searched too, since a record there is kept if its decision makes it a
  // verdict.
  keepVerdicts(data.errors, earlier.verdicts);
  // Must be taken before the fallback verdicts are appended: indices below this number belong to
  // the results file and its journal, the rest to the fallback file.
  earlier.inResultsFile = earlier.verdicts.size();

  const std::string fallbackPath = resultsPath + ".fallback";
  if (!missing(fallbackPath)) {
    TRY_ASSIGN(const std::string lines, wrap(readFile(fallbackPath), fallbackPath));
    readFallbackLines(lines, earlier);
  }
  return earlier;
}

std::vector<std::optional<std::size_t>> matchEarlierVerdictIndices(
    std::span<const models::Paper> papers, const std::vector<models::Result>& verdicts) {
  return matchVerdicts(papers, verdicts);
}

std::vector<std::optional<models::Result>> matchEarlierVerdicts(
    std::span<const models::Paper> papers, const std::vector<models::Result>& verdicts) {
  std::vector<std::optional<models::Result>> kept(papers.size());
  const std::vector<std::optional<std::size_t>> matched = matchVerdicts(papers, verdicts);
  for (std::size_t i = 0; i < papers.size(); ++i) {
    if (matched[i]) {
      kept[i] = verdicts[*matched[i]];
    }
  }
  return kept;
}

std::vector<models::Result> unmatchedVerdicts(std::span<const models::Paper> papers,
                                              const std::vector<models::Result>& verdicts,
                                              std::size_t count) {
  std::vector<bool> claimed(verdicts.size());
  for (const auto& verdict : matchVerdicts(papers, verdicts)) {
    if (verdict) {
      claimed[*verdict] = true;
    }
  }
  std::vector<models::Result> unmatched;
  // The bound lets count exceed the number of verdicts. With verdicts A, B, A, one paper A and a
  // count of 2, index 0 is claimed and only B is returned.
  for (std::size_t i = 0; i < std::min(count, verdicts.size()); ++i) {
    if (!claimed[i]) {
      unmatched.push_back(verdicts[i]);
    }
  }
  return unmatched;
}

Result<std::string> keepVerdictsAside(const std::string& resultsPath,
                                      const std::vector<models::Result>& verdicts) {
  // All three lists are created, though empty, because the loop pushes through the optionals
  // without checking them.
  models::OrganizedResults data{.accepted = std::vector<models::Result>{},
                                .rejected = std::vector<models::Result>{},
                                .errors = std::vector<models::Result>{}};
  // Whatever is not accepted lands in rejected, so callers should pass verdicts only, not error
  // records.
  for (const models::Result& verdict : verdicts) {
    (listFor(verdict.decision) == ListName::accepted ? data.accepted : data.rejected)
        ->push_back(verdict);
  }
  return writeToFreeName(resultsPath + ".previous", encodeResults(data).text, 0666);
}

Result<std::optional<Leftover>> moveLeftoverResults(const std::string& resultsPath) {
  if (missing(resultsPath)) {
    return std::optional<Leftover>();
  }
  const std::string journalPath = journalPathOf(resultsPath);
  const bool withJournal = !missing(journalPath);
  Leftover leftover;
  auto text = readFile(resultsPath);
  // A failed read and a failed decode both end up as the error in data, so either one leads to the
  // unreadable case below.
  auto data = text.ok() ? decodeResults(*text) : Result<models::OrganizedResults>(text.error());
  if (data.ok() && withJournal) {
    // Snapshot and journal are one results file: kept as one, in the document's format.
    auto journal = loadJournal(resultsPath);
    if (journal.ok()) {
      addJournal(*data, std::move(journal->records));
    } else {
      // A journal that does not load makes the pair unreadable as a whole, so the snapshot is not
      // rewritten without the journal's records.
      data = Result<models::OrganizedResults>(std::move(journal).error());
    }
  }
  if (data.ok()) {
    // Error records are not counted, so a document holding nothing else is left where it is.
    for (const auto* list : {&data->accepted, &data->rejected}) {
      leftover.verdicts += *list ? (*list)->size() : 0;
    }
    if (leftover.verdicts == 0) {
      return std::optional<Leftover>();
    }
  } else {
    leftover.unreadable = std::move(data).error();
  }
  if (data.ok() && withJournal) {
    // The merged document is written under its new name before the originals are removed; if that
    // write fails, the function returns with both still in place.
    TRY_ASSIGN(leftover.keptAs,
               writeToFreeName(resultsPath + ".previous", encodeResults(*data).text, 0666));
    (void)removeFile(journalPath);
    (void)removeFile(resultsPath);
    return std::optional<Leftover>(std::move(leftover));
  }
  // Reached without a journal or when something did not read: the file is moved as it stands, not
  // encoded again.
  TRY_ASSIGN(leftover.keptAs, moveToFreeName(resultsPath, resultsPath + ".previous"));
  // The journal's new name derives from the one the results file got, which keeps the pair
  // recognisable: ".previous.2" goes with ".previous.2.journal".
  if (withJournal) {
    (void)moveToFreeName(journalPath, leftover.keptAs + ".journal");
  }
  return std::optional<Leftover>(std::move(leftover));
}

}  // namespace quorlane::storage
