/*
 * Joins a run's papers to their filed results and turns the resulting table into one export file,
 * with the text helpers that the format writers share. Rows are built by matching records on arXiv
 * id and title. The path's extension then picks the format, the matching writer renders the whole
 * table in memory, and only then is the target file replaced. Outside these steps stand pure
 * functions that derive years, keys, notes and control-free text from single fields; nothing here
 * keeps mutable state between calls.
 */
#include "exports/exports.hpp"

#include "base/files.hpp"
#include "base/settings.hpp"
#include "exports/formats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <regex>
#include <utility>

namespace quorlane::exports {
namespace {

bool isVerdict(std::string_view decision) {
  return decision == "ACCEPT" || decision == "REJECT";
}

// Only `text` is folded, so the suffix must already be lower case. For ASCII capitals, setting bit
// 0x20 gives the small letter: 'A' (0x41) becomes 'a' (0x61).
bool endsWithIgnoringCase(std::string_view text, std::string_view lowerSuffix) {
  return text.size() >= lowerSuffix.size() &&
         std::equal(lowerSuffix.begin(), lowerSuffix.end(), text.end() - lowerSuffix.size(),
                    [](char l, char c) { return (c >= 'A' && c <= 'Z' ? c | 0x20 : c) == l; });
}

// Needs at least two characters, both digits, which the regex groups of identifierYear guarantee;
// "07" gives 7.
int twoDigits(const std::string& text) {
  return (text[0] - '0') * 10 + (text[1] - '0');
}

}  // namespace

std::vector<Row> matchRecords(std::vector<models::Paper> papers,
                              const std::vector<models::Result>& records) {
  using Key = std::pair<std::string_view, std::string_view>;
  // The keys are views into the strings of `records` and the queues hold pointers to its elements,
  // so `records` must stay unchanged while this map is in use.
  std::map<Key, std::deque<const models::Result*>> unclaimed;
  // Two passes put verdicts ahead of everything else in each queue: with an error record filed
  // before an ACCEPT for the same paper, the ACCEPT is still taken first.
  for (const bool verdicts : {true, false}) {
    for (const models::Result& record : records) {
      if (isVerdict(record.decision) == verdicts) {
        unclaimed[{record.paper.arxivId, record.paper.title}].push_back(&record);
      }
    }
  }
  std::vector<Row> rows;
  rows.reserve(papers.size());
  for (models::Paper& paper : papers) {
    Row row;
    const auto found = unclaimed.find({paper.arxivId, paper.title});
    if (found != unclaimed.end() && !found->second.empty()) {
      const models::Result& record = *found->second.front();
      // A claimed record is used up, so a paper listed twice takes two records in turn, and a
      // further duplicate keeps the row's default ERROR.
      found->second.pop_front();
      row.decision = isVerdict(record.decision) ? record.decision : "ERROR";
      row.explanation = record.explanation;
      row.score = record.score;
    }
    // Moved last, because the lookup above reads the paper's id and title.
    row.paper = std::move(paper);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<Format> formatFor(std::string_view path) {
  constexpr std::pair<std::string_view, Format> kExtensions[] = {
      {".csv", Format::csv},         {".ris", Format::ris},   {".bib", Format::bibtex},
      {".jsonl", Format::jsonLines}, {".html", Format::html},
  };
  for (const auto& [extension, format] : kExtensions) {
    if (endsWithIgnoringCase(path, extension)) {
      return format;
    }
  }
  return std::nullopt;
}

std::string render(Format format, const Table& table) {
  switch (format) {
    case Format::csv:
      return renderCsv(table);
    case Format::ris:
      return renderRis(table);
    case Format::bibtex:
      return renderBibtex(table);
    case Format::jsonLines:
      return renderJsonLines(table);
    case Format::html:
      return renderHtml(table);
  }
  return {};
}

Status writeExport(const std::string& path, const Table& table) {
  // Settled before any file is touched, so an unknown extension leaves an existing file as it was.
  const auto format = formatFor(path);
  if (!format) {
    return Error(fmt::format("{}: not a .csv, .ris, .bib, .jsonl or .html file", path));
  }
  // The errors of the file helpers name the file ("open PATH: ...").
  return replaceFile(path, render(*format, table), 0644);
}

std::string_view withoutVersion(std::string_view id) {
  std::size_t end = id.size();
  while (end > 0 && id[end - 1] >= '0' && id[end - 1] <= '9') {
    --end;
  }
  // A digit must precede the 'v'. For "2401.00001v2" the scan stops at end = 11 and the first 10
  // characters are kept; "v2" alone comes back whole.
  if (end < id.size() && end >= 2 && id[end - 1] == 'v' && id[end - 2] >= '0' &&
      id[end - 2] <= '9') {
    return id.substr(0, end - 1);
  }
  return id;
}

std::optional<int> identifierYear(std::string_view id) {
  // Since 2007: YYMM.NNNN or YYMM.NNNNN. Before: archive(.SUBJECT)/YYMMNNN, from 1991 on.
  static const std::regex kNewStyle(R"(([0-9]{2})([0-9]{2})\.[0-9]{4,5}(v[0-9]+)?)");
  // The archive's optional parts take groups 1 and 2, so year and month are groups 3 and 4:
  // "cs/0112017" gives "01" and "12".
  static const std::regex kOldStyle(
      R"([a-z]+(-[a-z]+)*(\.[A-Za-z]{2})?/([0-9]{2})([0-9]{2})[0-9]{3}(v[0-9]+)?)");
  const std::string text(id);
  std::smatch match;
  if (std::regex_match(text, match, kNewStyle)) {
    const int month = twoDigits(match[2].str());
    if (month >= 1 && month <= 12) {
      return 2000 + twoDigits(match[1].str());
    }
  } else if (std::regex_match(text, match, kOldStyle)) {
    const int month = twoDigits(match[4].str());
    const int year = twoDigits(match[3].str());
    if (month >= 1 && month <= 12) {
      // Two-digit years from 91 up belong to the 1900s, the rest to the 2000s: 99 gives 1999, 01
      // gives 2001.
      return year >= 91 ? 1900 + year : 2000 + year;
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> paperYear(const models::Paper& paper) {
  if (paper.year) {
    return paper.year;
  }
  const auto year = identifierYear(lib::abstractPageId(paper.arxivId));
  return year ? std::optional<std::int64_t>(*year) : std::nullopt;
}

std::string abstractUrl(std::string_view id) {
  return id.empty() ? std::string() : fmt::format("{}/abs/{}", settings::arxivWebBase(), id);
}

std::string keyword(std::string_view decision) {
  if (decision == "ACCEPT") {
    return "quorlane:accept";
  }
  return decision == "REJECT" ? "quorlane:reject" : "quorlane:error";
}

std::string note(const Row& row) {
  return fmt::format("quorlane {}: {}", row.decision, row.explanation);
}

std::optional<std::string> scoreNote(const Table& table, const Row& row) {
  if (!table.withScores || !row.score) {
    return std::nullopt;
  }
  return fmt::format("score {:.3f}", *row.score);
}

namespace {

// U+0000 to U+001F but tab, CR and LF, and U+007F.
bool isDroppedControl(char c) {
  // Without the cast, bytes of multibyte characters would be negative where char is signed, and
  // would be dropped as controls.
  return (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n') ||
         c == '\x7f';
}

// A letter or digit of any script: an ASCII one, or a byte of a multibyte character.
bool isLetterLike(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string withoutControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!isDroppedControl(text[i])) {
      out += text[i++];
      continue;
    }
    // The character at `i` is itself a control, so `runEnd` is past `i` and the loop advances.
    const std::size_t runEnd = std::find_if_not(text.begin() + static_cast<std::ptrdiff_t>(i),
                                                text.end(), isDroppedControl) -
                               text.begin();
    // Words the controls stood between stay two words.
    if (!out.empty() && isLetterLike(out.back()) && runEnd < text.size() &&
        isLetterLike(text[runEnd])) {
      out += ' ';
    }
    i = runEnd;
  }
  return out;
}

}  // namespace quorlane::exports
