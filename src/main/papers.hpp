#pragma once

#include "base/error.hpp"
#include "models/models.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::cli {

// The paper list file: a compact JSON array, or null for a list that is absent.
using PaperList = std::optional<std::vector<models::Paper>>;

std::string encodePaperList(const PaperList& papers);
// Exactly one JSON value: an array of objects (or nulls), or null.
Result<PaperList> decodePaperList(std::string_view text);

}  // namespace quorlane::cli
