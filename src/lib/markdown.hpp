#pragma once

#include "base/error.hpp"
#include "lib/decisions.hpp"

#include <string>
#include <string_view>

namespace quorlane::lib {

// Writes the report: "# Accepted Papers", a section for each accepted paper, "# Rejected
// Papers", a section for each rejected one. A report that cannot be written whole is an error.
Status GenerateMarkdown(const DecisionData& data, const std::string& outputPath);

// The ID of an abstract-page URL (http or https, any host, path "/abs/ID"), as the arXiv feed
// gives its entry ids; any other identifier is the ID as it stands.
std::string_view AbstractPageId(std::string_view arxivId);

namespace detail {

// The abstract as a Markdown block quote: trimmed, split into paragraphs at every pair of line
// feeds, each line trimmed and quoted, paragraphs separated by a line of ">" alone.
std::string quoteAbstract(std::string_view abstract);

}  // namespace detail
}  // namespace quorlane::lib
