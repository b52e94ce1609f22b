#pragma once

#include "base/error.hpp"
#include "base/json_reader.hpp"
#include "models/models.hpp"

namespace quorlane::intake {

// One paper object of a paper list or a JSON Lines line: "title", "abstract", "arxiv_id" and
// "authors" as the paper list reads them, and the "doi", "url", "year" and "record_id" that a
// list may carry.
Status readPaperObject(const json::Value& value, models::Paper& paper);

}  // namespace quorlane::intake
