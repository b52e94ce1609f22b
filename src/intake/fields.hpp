#pragma once

#include "base/error.hpp"
#include "models/models.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the readers share: the record they make, how they walk lines, and the forms of the
// fields that every format writes in its own way.
namespace quorlane::intake {

// One record of a list, before duplicates are merged.
struct Record {
  models::Paper paper;
  std::string pubmedId;
};

// Each reader returns every record of its text, untitled ones included, or the first fault as
// "line N: what is wrong".
Result<std::vector<Record>> readRis(std::string_view text);
Result<std::vector<Record>> readMedline(std::string_view text);
Result<std::vector<Record>> readBibtex(std::string_view text);
Result<std::vector<Record>> readDelimited(std::string_view text, char delimiter);
Result<std::vector<Record>> readJsonLines(std::string_view text);

// The records that are one paper, merged into the first of them.
struct Merged {
  std::vector<models::Paper> papers;
  std::size_t merged = 0;
};
Merged mergeDuplicates(std::vector<Record> records);

// "line N: what"
Error lineError(std::size_t line, std::string_view what);

// The text without a UTF-8 byte-order mark at its start.
std::string_view withoutByteOrderMark(std::string_view text);

// The lines of a text, numbered from 1, each without its LF or CRLF.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(withoutByteOrderMark(text)) {}
  // The next line, or none at the end of the text.
  std::optional<std::string_view> next();
  std::size_t number() const { return number_; }

 private:
  std::string_view rest_;
  std::size_t number_ = 0;
};

// A DOI as written, without a resolver in front ("https://doi.org/", "doi:"); empty for empty.
std::string bareDoi(std::string_view doi);
// The DOI of a resolver URL ("https://doi.org/10.1/x"); empty for other texts.
std::string doiOfUrl(std::string_view url);
// The arXiv id of an arXiv DOI ("10.48550/arXiv.2401.00001"); empty for other DOIs.
std::string arxivIdOfDoi(std::string_view doi);
// The arXiv id of an abstract or PDF URL on the arXiv host; empty for other texts.
std::string arxivIdOfUrl(std::string_view url);
// The arXiv id of "arXiv:ID", a bare id, or an arXiv URL.
std::string arxivIdOfText(std::string_view text);
// The first four-digit year (1000 to 2999) standing alone in a date: "2024/05/01/" gives 2024.
std::optional<std::int64_t> yearOf(std::string_view date);
// A list of names in one text: split at ";" when it has one, else at "," and " and ".
std::vector<std::string> splitNames(std::string_view names);

// What every reader leaves to the end: white space trimmed, the DOI bare, and the arXiv id
// taken from the DOI or a link when the record names none itself.
void complete(Record& record);

// BibTeX text as plain text: accents composed, braces and commands dropped.
std::string texToText(std::string_view tex);

}  // namespace quorlane::intake
