#pragma once

#include "base/error.hpp"
#include "base/json_reader.hpp"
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
// The same, read from a stream a paper at a time, so that neither the whole text nor its whole
// parse is held beside the papers. Of a list that is both malformed and of the wrong shape, the
// malformation is told, as decodePaperList tells it.
Result<PaperList> readPaperList(const json::ByteReader& read);

}  // namespace quorlane::cli
