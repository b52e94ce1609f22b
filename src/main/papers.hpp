#pragma once

#include "base/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::cli {

// One paper as the driver hands it on to the evaluation stage.
struct LLMPaper {
  std::string title;
  std::string abstract;
  std::string arxivId;
  std::optional<std::vector<std::string>> authors;  // absent: written as null
};

// The paper list file: a compact JSON array, or null for a list that is absent.
using PaperList = std::optional<std::vector<LLMPaper>>;

std::string encodePaperList(const PaperList& papers);
// Exactly one JSON value: an array of objects (or nulls), or null.
Result<PaperList> decodePaperList(std::string_view text);

}  // namespace quorlane::cli
