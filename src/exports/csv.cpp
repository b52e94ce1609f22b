// RFC 4180: CRLF after every record, a field in double quotes only where it holds a comma, a
// quote or a line break, quotes inside it doubled. A field with blanks at an end is quoted as
// well, as many readers trim those of a bare field.
#include "exports/formats.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <csv.h>

namespace quorlane::exports {
namespace {

bool needsQuotes(std::string_view field) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return field.find_first_of(",\"\r\n") != std::string_view::npos ||
         (!field.empty() && (blank(field.front()) || blank(field.back())));
}

// A cell a spreadsheet would run as a formula gets a leading quote, which it shows as text
// (OWASP's rule for CSV files).
bool opensAsFormula(std::string_view field) {
  return !field.empty() &&
         std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
}

void appendField(std::string& out, std::string_view cell) {
  std::string prefixed;
  std::string_view field = cell;
  if (opensAsFormula(cell)) {
    prefixed.reserve(cell.size() + 1);
    prefixed.push_back('\'');
    prefixed.append(cell);
    field = prefixed;
  }
  if (!needsQuotes(field)) {
    out += field;
    return;
  }
  // The quoted form is at most twice as long, plus its two quotes.
  const std::size_t start = out.size();
  out.resize(start + 2 * field.size() + 2);
  const std::size_t written =
      csv_write(out.data() + start, out.size() - start, field.data(), field.size());
  out.resize(start + written);
}

void appendRecord(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (const std::string_view field : fields) {
    if (!first) {
      out += ',';
    }
    first = false;
    appendField(out, field);
  }
}

std::string labelText(const std::optional<bool>& label) {
  return label ? (*label ? "1" : "0") : "";
}

}  // namespace

std::string renderCsv(const Table& table) {
  std::string out = "decision,title,authors,arxiv_id,url,abstract,explanation,record_id,doi,year";
  out += table.withScores ? ",score" : "";
  out += table.withLabels ? ",label_included\r\n" : "\r\n";
  for (const Row& row : table.rows) {
    const std::string_view id = lib::abstractPageId(row.paper.arxivId);
    const std::string year = row.paper.year ? std::to_string(*row.paper.year) : std::string();
    appendRecord(out, {row.decision, row.paper.title,
                       fmt::format("{}", fmt::join(models::authorsOf(row.paper), "; ")), id,
                       lib::paperLink(row.paper), row.paper.abstract, row.explanation,
                       row.paper.recordId, row.paper.doi, year});
    if (table.withScores) {
      out += ',';
      out += row.score ? fmt::format("{}", *row.score) : "";
    }
    if (table.withLabels) {
      out += ',';
      out += labelText(row.label);
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace quorlane::exports
