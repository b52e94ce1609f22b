/*
 * Picks a format from a file name and turns a text of that format into a list of papers. The
 * reader for the format yields raw records, which are completed, sifted for a title and then
 * merged where they are the same paper. The result carries the papers together with the counts of
 * untitled and merged records.
 */
#include "intake/intake.hpp"

#include "base/text.hpp"
#include "intake/fields.hpp"

#include <array>
#include <utility>

namespace quorlane::intake {

std::optional<Format> formatFor(std::string_view path) {
  constexpr std::array<std::pair<std::string_view, Format>, 8> kExtensions{{
      {".json", Format::json},
      {".jsonl", Format::jsonLines},
      {".ris", Format::ris},
      {".bib", Format::bibtex},
      {".csv", Format::csv},
      {".tsv", Format::tsv},
      {".nbib", Format::medline},
      {".medline", Format::medline},
  }};
  for (const auto& [extension, format] : kExtensions) {
    // The strict comparison asks for something before the extension, so a path that is just ".csv"
    // has no format, and it keeps the subtraction from wrapping below zero.
    if (path.size() > extension.size() &&
        equalsIgnoringAsciiCase(path.substr(path.size() - extension.size()), extension)) {
      return format;
    }
  }
  return std::nullopt;
}

std::string_view formatName(Format format) {
  switch (format) {
    case Format::json:
      return "JSON";
    case Format::jsonLines:
      return "JSON Lines";
    case Format::ris:
      return "RIS";
    case Format::bibtex:
      return "BibTeX";
    case Format::csv:
      return "CSV";
    case Format::tsv:
      return "TSV";
    case Format::medline:
      return "MEDLINE";
  }
  return "";
}

Result<Loaded> parseInput(Format format, std::string_view text) {
  // Starts as an error, which the JSON case leaves in place; the other cases overwrite it with
  // their reader's result.
  Result<std::vector<Record>> read = Error("a JSON list is read as a paper list file");
  switch (format) {
    case Format::json:
      break;
    case Format::jsonLines:
      read = readJsonLines(text);
      break;
    case Format::ris:
      read = readRis(text);
      break;
    case Format::bibtex:
      read = readBibtex(text);
      break;
    case Format::csv:
      read = readDelimited(text, ',');
      break;
    case Format::tsv:
      read = readDelimited(text, '\t');
      break;
    case Format::medline:
      read = readMedline(text);
      break;
  }
  TRY_ASSIGN(std::vector<Record> records, std::move(read));
  Loaded loaded;
  std::vector<Record> titled;
  titled.reserve(records.size());
  for (Record& record : records) {
    // Must come before the title test and the merging: a title of blanks only becomes empty here
    // and is counted as untitled, and the merging sees trimmed fields, bare DOIs and derived arXiv
    // ids.
    complete(record);
    if (record.paper.title.empty()) {
      ++loaded.untitled;
    } else {
      titled.push_back(std::move(record));
    }
  }
  Merged merged = mergeDuplicates(std::move(titled));
  loaded.papers = std::move(merged.papers);
  loaded.merged = merged.merged;
  return loaded;
}

}  // namespace quorlane::intake
