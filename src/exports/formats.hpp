#pragma once

#include "exports/exports.hpp"
#include "lib/markdown.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What the writers of the formats share, and the writers themselves. The identifier they
// write is lib::AbstractPageId of the listed one, as the report links it.
namespace quorlane::exports {

// The identifier without a version suffix ("2401.00001v2" gives "2401.00001").
std::string_view withoutVersion(std::string_view id);
// The year an arXiv identifier was given in: 2401.00001 gives 2024, cs/0112017 2001,
// hep-th/9901001 1999; nothing for a text of neither form.
std::optional<int> identifierYear(std::string_view id);
// The record's year, else the year of its arXiv identifier.
std::optional<std::int64_t> paperYear(const models::Paper& paper);
// The abstract page of a bare identifier; empty for an empty one.
std::string abstractUrl(std::string_view id);

// "quorlane:accept", "quorlane:reject" or "quorlane:error".
std::string keyword(std::string_view decision);
// "quorlane ACCEPT: " and the explanation.
std::string note(const Row& row);
// "score 0.912" when the table has scores and the row one.
std::optional<std::string> scoreNote(const Table& table, const Row& row);

// The text without the control characters that make readers of RIS and BibTeX lose the rest
// of a record: U+0000 to U+001F but tab, CR and LF, and U+007F. A run of them between two
// letters or digits becomes one blank.
std::string withoutControls(std::string_view text);

std::string renderCsv(const Table& table);
std::string renderRis(const Table& table);
std::string renderBibtex(const Table& table);
std::string renderJsonLines(const Table& table);
std::string renderHtml(const Table& table);

}  // namespace quorlane::exports
