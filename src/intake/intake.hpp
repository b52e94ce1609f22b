#pragma once

#include "base/error.hpp"
#include "models/models.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Paper lists in the formats that reference managers and literature databases export.
namespace quorlane::intake {

enum class Format { json, jsonLines, ris, bibtex, csv, tsv, medline };

// The format a file's extension names, in any letter case: .json, .jsonl, .ris, .bib, .csv,
// .tsv, .nbib or .medline.
std::optional<Format> formatFor(std::string_view path);

// "JSON", "JSON Lines", "RIS", "BibTeX", "CSV", "TSV" or "MEDLINE".
std::string_view formatName(Format format);

// The papers of a list, duplicates merged, in the order of their first records.
struct Loaded {
  std::vector<models::Paper> papers;
  std::size_t merged = 0;    // records that were a paper already listed
  std::size_t untitled = 0;  // records without a title, left out
};

// Reads a list in one of the formats other than JSON. A fault reads "line N: what is wrong".
Result<Loaded> parseInput(Format format, std::string_view text);

}  // namespace quorlane::intake
