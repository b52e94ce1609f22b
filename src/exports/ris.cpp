// RIS: one tagged line per field ("TI  - text"), CRLF line ends, every record closed by "ER  - ".
#include "exports/formats.hpp"

namespace quorlane::exports {
namespace {

// A field value on one line: each CR, LF or CRLF becomes one blank.
std::string oneLine(std::string_view text) {
  std::string out;
  // Enough for any input, since a break never grows: "a\r\nb" (4 characters) becomes "a b" (3).
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      out += ' ';
      // Skips the LF of a CRLF, which would otherwise add a second blank.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value must lose its line breaks before it is added, or its next line would stand in the
// record without a tag.
void appendLine(std::string& out, std::string_view tag, std::string_view value) {
  out += tag;
  out += "  - ";
  out += oneLine(withoutControls(value));
  out += "\r\n";
}

}  // namespace

std::string renderRis(const Table& table) {
  std::string out;
  for (const Row& row : table.rows) {
    const std::string_view id = lib::abstractPageId(row.paper.arxivId);
    // TY has to come first, as it opens a RIS record; a paper with an arXiv id is UNPB, one
    // without is GEN.
    appendLine(out, "TY", id.empty() ? "GEN" : "UNPB");
    appendLine(out, "TI", row.paper.title);
    for (const std::string& author : models::authorsOf(row.paper)) {
      // Tests the cleaned name, because a name made only of control characters would leave an AU
      // line with no value.
      if (!withoutControls(author).empty()) {
        appendLine(out, "AU", author);
      }
    }
    appendLine(out, "AB", row.paper.abstract);
    // From here on a field with nothing to say is left out, while TI and AB above are written even
    // when empty.
    if (!row.paper.recordId.empty()) {
      appendLine(out, "ID", row.paper.recordId);
    }
    if (!row.paper.doi.empty()) {
      appendLine(out, "DO", row.paper.doi);
    }
    if (const std::string link = lib::paperLink(row.paper); !link.empty()) {
      appendLine(out, "UR", link);
    }
    if (const auto year = paperYear(row.paper)) {
      appendLine(out, "PY", std::to_string(*year));
    }
    appendLine(out, "KW", keyword(row.decision));
    appendLine(out, "N1", note(row));
    if (const auto score = scoreNote(table, row)) {
      appendLine(out, "N1", *score);
    }
    appendLine(out, "ER", "");
  }
  return out;
}

}  // namespace quorlane::exports
