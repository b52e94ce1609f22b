#pragma once

#include "base/error.hpp"
#include "lib/decisions.hpp"

#include <string>
#include <string_view>

namespace quorlane::lib {

// Writes the report: "# Accepted Papers", a section for each accepted paper, "# Rejected
// Papers", a section for each rejected one. A report that cannot be written whole is an error.
Status generateMarkdown(const DecisionData& data, const std::string& outputPath);

// The ID of an abstract-page URL (http or https, any host, path "/abs/ID"), as the arXiv feed
// gives its entry ids; any other identifier is the ID as it stands.
std::string_view abstractPageId(std::string_view arxivId);

// Where a paper's link leads: its arXiv abstract page when it has an arXiv id, else the DOI's
// page on doi.org, else its own http or https URL; empty when it has none of these.
std::string paperLink(const models::Paper& paper);

// How a paper's section is laid out: `full` as the report writes it; `brief` for the lists that
// follow the report, with the link heading one level down and no abstract.
enum class SectionForm { full, brief };

// One paper's section: link heading, identifier line, (abstract,) explanation and rule line,
// each followed by the empty line the report puts after it.
std::string formatPaperSection(const models::Result& decision,
                               SectionForm form = SectionForm::full);

namespace detail {

// The abstract as a Markdown block quote: trimmed, split into paragraphs at every pair of line
// feeds, each line trimmed and quoted, paragraphs separated by a line of ">" alone.
std::string quoteAbstract(std::string_view abstract);

}  // namespace detail
}  // namespace quorlane::lib
