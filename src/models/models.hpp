#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorlane::models {

// One paper, from the list that is loaded or fetched to the report and the exports. Each file
// writes the members it carries: the paper list the first four, the results file the first
// three; both then the ones of the last four that the paper has (an empty text or no year is
// none), so that a list without them is written as before they existed.
struct Paper {
  std::string title;
  std::string abstract;
  std::string arxivId;
  std::optional<std::vector<std::string>> authors = std::nullopt;  // absent: written as null
  std::string doi{};  // as written, without a resolver prefix
  std::string url{};  // the record's own link
  std::optional<std::int64_t> year = std::nullopt;
  std::string recordId{};  // the id the user's library gives the record
};

// The authors of `paper`; none when its list is absent.
inline const std::vector<std::string>& authorsOf(const Paper& paper) {
  static const std::vector<std::string> kNone;
  return paper.authors ? *paper.authors : kNone;
}

// One verdict of a panel's model on a paper; `explanation` cleaned and escaped as a Result's.
// What the vote spent is kept only where the setups a panel could be are to be measured.
struct Vote {
  std::string model;
  std::string decision;
  std::string explanation;
  std::optional<std::int64_t> requests = std::nullopt;  // HTTP requests sent
  std::optional<double> credits = std::nullopt;         // their reported cost
};

// One paper with its verdict. `explanation` is already cleaned and escaped for Markdown. `votes`
// are a panel's verdicts in the order asked; absent when a single verdict decides. `score`, in
// [0, 1], says how sure the votes are of ACCEPT; absent unless scores were asked for and a vote
// gave one.
struct Result {
  models::Paper paper;
  std::string decision;
  std::string explanation;
  std::optional<std::vector<Vote>> votes = std::nullopt;
  std::optional<double> score = std::nullopt;
};

// The three lists of the results file. An absent list (never read, or null in the file) is
// written as null; a present empty one as [].
struct OrganizedResults {
  std::optional<std::vector<Result>> accepted;
  std::optional<std::vector<Result>> rejected;
  std::optional<std::vector<Result>> errors;
};

}  // namespace quorlane::models
