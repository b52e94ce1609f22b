// MEDLINE as PubMed exports it: "TAG - value" with the tag padded to four characters, long
// values continued on lines that begin with blanks, records separated by blank lines.
#include "base/text.hpp"
#include "intake/fields.hpp"

#include <fmt/format.h>

namespace quorlane::intake {
namespace {

// Both members own their text, because readMedline appends continued lines to a value after the
// field is stored.
struct Field {
  std::string tag;
  std::string value;
};

// "PMID- 123", "TI  - text": one to four capitals or digits, blanks to the fifth column, "-".
std::optional<Field> taggedLine(std::string_view line) {
  // The hyphen must be the fifth character: "TI  - x" passes and "TI - x" does not. "PMID-" with
  // nothing after it is a field with an empty value.
  if (line.size() < 5 || line[4] != '-' || (line.size() > 5 && line[5] != ' ')) {
    return std::nullopt;
  }
  const std::string_view tag = trimSpace(line.substr(0, 4));
  // Trimming would hide a leading blank, so " TI - x" is turned down here and left to the caller
  // as a continued line.
  if (tag.empty() || line[0] == ' ') {
    return std::nullopt;
  }
  for (const char c : tag) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return std::nullopt;
    }
  }
  return Field{std::string(tag), std::string(line.size() > 6 ? line.substr(6) : "")};
}

// "10.1000/xyz [doi]" gives 10.1000/xyz; other identifier types give nothing.
std::string doiOfIdentifier(std::string_view value) {
  constexpr std::string_view kType = "[doi]";
  value = trimSpace(value);
  if (!value.ends_with(kType)) {
    return {};
  }
  return std::string(trimSpace(value.substr(0, value.size() - kType.size())));
}

// Single values keep the first one that is not empty, while author names collect. Tags without a
// branch are ignored.
Record toRecord(const std::vector<Field>& fields) {
  Record record;
  models::Paper& paper = record.paper;
  std::vector<std::string> fullNames;
  std::vector<std::string> shortNames;
  for (const Field& field : fields) {
    const std::string& tag = field.tag;
    const std::string value(trimSpace(field.value));
    if (tag == "TI" && paper.title.empty()) {
      paper.title = value;
    } else if (tag == "AB" && paper.abstract.empty()) {
      paper.abstract = value;
    } else if (tag == "FAU") {
      fullNames.push_back(value);
    } else if (tag == "AU") {
      shortNames.push_back(value);
    } else if (tag == "DP" && !paper.year) {
      paper.year = yearOf(value);
    } else if ((tag == "LID" || tag == "AID") && paper.doi.empty()) {
      // An identifier of another type gives an empty string, so the DOI stays open for a later
      // line: "S01 [pii]" is passed over and "10.1000/xyz [doi]" is then taken.
      paper.doi = doiOfIdentifier(value);
    } else if (tag == "PMID" && record.pubmedId.empty()) {
      // mergeDuplicates compares pubmedId but hands on only the paper, so the id is also kept
      // there as recordId.
      record.pubmedId = value;
      paper.recordId = value;
    }
  }
  if (!fullNames.empty() || !shortNames.empty()) {
    // One list is taken whole, since a record may name the same person under both tags. With
    // neither tag, authors stays unset.
    paper.authors = fullNames.empty() ? std::move(shortNames) : std::move(fullNames);
  }
  return record;
}

}  // namespace

Result<std::vector<Record>> readMedline(std::string_view text) {
  std::vector<Record> records;
  std::vector<Field> fields;
  Lines lines(text);
  // Does nothing without fields, so several blank lines in a row make no empty record.
  const auto close = [&] {
    if (!fields.empty()) {
      records.push_back(toRecord(fields));
      fields.clear();
    }
  };
  while (const auto line = lines.next()) {
    if (trimSpace(*line).empty()) {
      close();
      continue;
    }
    if (auto field = taggedLine(*line)) {
      fields.push_back(std::move(*field));
      continue;
    }
    if (line->front() != ' ' && line->front() != '\t') {
      return lineError(lines.number(),
                       "not a MEDLINE line (a tag of up to four letters, "
                       "blanks to the fifth column, \"- \" and the value)");
    }
    if (fields.empty()) {
      return lineError(lines.number(), "a continued line with no field before it");
    }
    fields.back().value += ' ';
    fields.back().value += trimSpace(*line);
  }
  // The last record may have no blank line after it.
  close();
  if (records.empty()) {
    return lineError(1, "no MEDLINE record (a TAG - value line) in the file");
  }
  return records;
}

}  // namespace quorlane::intake
