// RIS: "TY  - TYPE" opens a record, "ER  - " closes it, one "TAG  - value" line per field in
// between; a line without a tag continues the field before it.
#include "base/text.hpp"
#include "intake/fields.hpp"

#include <fmt/format.h>

namespace quorlane::intake {
namespace {

struct Tagged {
  std::string_view tag;
  std::string_view value;
};

bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

// "TI  - value": two characters (a capital, then a capital or a digit), one to three blanks, a
// hyphen, and the value after one blank.
std::optional<Tagged> taggedLine(std::string_view line) {
  if (line.size() < 3 || !isUpper(line[0]) ||
      !(isUpper(line[1]) || (line[1] >= '0' && line[1] <= '9'))) {
    return std::nullopt;
  }
  std::size_t i = 2;
  while (i < line.size() && i < 5 && line[i] == ' ') {
    ++i;
  }
  if (i == 2 || i >= line.size() || line[i] != '-') {
    return std::nullopt;
  }
  ++i;
  if (i < line.size() && line[i] != ' ') {
    return std::nullopt;
  }
  return Tagged{line.substr(0, 2), i < line.size() ? line.substr(i + 1) : std::string_view()};
}

struct Field {
  std::string tag;
  std::string value;
};

Record toRecord(const std::vector<Field>& fields) {
  Record record;
  models::Paper& paper = record.paper;
  std::optional<std::int64_t> years[3];  // PY, Y1, DA
  std::vector<std::string> links;
  const auto first = [](std::string& into, const std::string& value) {
    if (into.empty()) {
      into = value;
    }
  };
  for (const Field& field : fields) {
    const std::string& tag = field.tag;
    if (tag == "TI" || tag == "T1") {
      first(paper.title, field.value);
    } else if (tag == "AB" || tag == "N2") {
      first(paper.abstract, field.value);
    } else if (tag == "AU" || tag == "A1") {
      if (!paper.authors) {
        paper.authors.emplace();
      }
      paper.authors->push_back(field.value);
    } else if (tag == "PY" || tag == "Y1" || tag == "DA") {
      auto& year = years[tag == "PY" ? 0 : tag == "Y1" ? 1 : 2];
      if (!year) {
        year = yearOf(field.value);
      }
    } else if (tag == "DO") {
      first(paper.doi, field.value);
    } else if (tag == "UR" || tag == "L1") {
      links.push_back(field.value);
    } else if (tag == "ID") {
      first(paper.recordId, field.value);
    }
  }
  for (const auto& year : years) {
    if (!paper.year) {
      paper.year = year;
    }
  }
  // Links in file order, UR before L1 as the tag list has them; an arXiv or DOI link also
  // names the paper when no field does.
  for (const std::string& link : links) {
    first(paper.url, std::string(trimSpace(link)));
    first(paper.arxivId, arxivIdOfUrl(link));
    if (paper.doi.empty()) {
      paper.doi = doiOfUrl(link);
    }
  }
  return record;
}

}  // namespace

Result<std::vector<Record>> readRis(std::string_view text) {
  std::vector<Record> records;
  std::vector<Field> fields;
  std::size_t openedAt = 0;  // the TY line of the record being read; 0 between records
  Lines lines(text);
  while (const auto line = lines.next()) {
    const auto tagged = taggedLine(*line);
    if (openedAt == 0) {
      if (tagged && tagged->tag == "TY") {
        openedAt = lines.number();
      } else if (tagged) {
        return lineError(
            lines.number(),
            fmt::format("a {} line outside a record (a record begins with TY)", tagged->tag));
      }
      // Other text between records (a header some programs write, blank lines) is no field.
      continue;
    }
    if (!tagged) {
      if (!trimSpace(*line).empty() && !fields.empty()) {
        fields.back().value += ' ';
        fields.back().value += trimSpace(*line);
      }
      continue;
    }
    if (tagged->tag == "TY") {
      return lineError(lines.number(),
                       fmt::format("a new record begins before the record of line {} ends (its "
                                   "ER line is missing)",
                                   openedAt));
    }
    if (tagged->tag == "ER") {
      records.push_back(toRecord(fields));
      fields.clear();
      openedAt = 0;
      continue;
    }
    fields.push_back({std::string(tagged->tag), std::string(trimSpace(tagged->value))});
  }
  if (openedAt != 0) {
    return lineError(
        lines.number(),
        fmt::format("the file ends inside the record of line {} (no ER line)", openedAt));
  }
  if (records.empty()) {
    return lineError(1, "no RIS record (a TY line) in the file");
  }
  return records;
}

}  // namespace quorlane::intake
