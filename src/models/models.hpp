#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorlane::models {

// One paper as the evaluation stage sees it.
struct Paper {
  std::string Title;
  std::string Abstract;
  std::string ArxivID;
};

// One verdict of a panel's model on a paper; `Explanation` cleaned and escaped as a Result's.
// What the vote spent is kept only where the setups a panel could be are to be measured.
struct Vote {
  std::string Model;
  std::string Decision;
  std::string Explanation;
  std::optional<std::int64_t> Requests = std::nullopt;  // HTTP requests sent
  std::optional<double> Credits = std::nullopt;         // their reported cost
};

// One evaluated paper. `Explanation` is already cleaned and escaped for Markdown. `Votes` are
// a panel's verdicts in the order asked; absent when a single verdict decides.
struct Result {
  models::Paper Paper;
  std::string Decision;
  std::string Explanation;
  std::optional<std::vector<Vote>> Votes = std::nullopt;
};

// The three lists of the results file. An absent list (never read, or null in the file) is
// written as null; a present empty one as [].
struct OrganizedResults {
  std::optional<std::vector<Result>> Accepted;
  std::optional<std::vector<Result>> Rejected;
  std::optional<std::vector<Result>> Errors;
};

}  // namespace quorlane::models
