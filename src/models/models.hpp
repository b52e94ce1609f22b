#pragma once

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

// One evaluated paper. `Explanation` is already cleaned and escaped for Markdown.
struct Result {
  models::Paper Paper;
  std::string Decision;
  std::string Explanation;
};

// The three lists of the results file. An absent list (never read, or null in the file) is
// written as null; a present empty one as [].
struct OrganizedResults {
  std::optional<std::vector<Result>> Accepted;
  std::optional<std::vector<Result>> Rejected;
  std::optional<std::vector<Result>> Errors;
};

}  // namespace quorlane::models
