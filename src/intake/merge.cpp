// Records that are one paper: the same DOI (in any letter case), arXiv id (without version),
// PubMed id, or title and year (the title folded to lower-case letters and digits).
#include "base/text.hpp"
#include "intake/fields.hpp"

#include <unordered_map>

namespace quorlane::intake {
namespace {

std::string lowerAscii(std::string_view text) {
  return asciiLower(text);
}

// The arXiv id as merging compares it: lower case, without "arXiv:" and a version suffix.
std::string arxivKey(std::string_view id) {
  std::string key = lowerAscii(arxivIdOfText(id));
  std::size_t digits = key.size();
  while (digits > 0 && key[digits - 1] >= '0' && key[digits - 1] <= '9') {
    --digits;
  }
  if (digits < key.size() && digits >= 2 && key[digits - 1] == 'v') {
    key.resize(digits - 1);
  }
  return key;
}

// The keys a record is known by, each with a letter for its kind so that kinds never meet.
std::vector<std::string> keysOf(const Record& record) {
  std::vector<std::string> keys;
  const auto add = [&](char kind, std::string_view text) {
    std::string key(1, kind);
    key += text;
    keys.push_back(std::move(key));
  };
  const models::Paper& paper = record.paper;
  if (!paper.doi.empty()) {
    add('d', lowerAscii(paper.doi));
  }
  if (!paper.arxivId.empty()) {
    add('a', arxivKey(paper.arxivId));
  }
  if (!record.pubmedId.empty()) {
    add('p', record.pubmedId);
  }
  if (std::string title = foldedLettersAndDigits(paper.title); !title.empty()) {
    std::string key = paper.year ? std::to_string(*paper.year) : std::string();
    key += '|';
    key += title;
    add('t', key);
  }
  return keys;
}

void fill(std::string& kept, std::string& later) {
  if (kept.empty()) {
    kept = std::move(later);
  }
}

// The fields the kept record lacks, taken from the later one.
void fillFrom(Record& kept, Record& later) {
  models::Paper& paper = kept.paper;
  fill(paper.abstract, later.paper.abstract);
  fill(paper.arxivId, later.paper.arxivId);
  fill(paper.doi, later.paper.doi);
  fill(paper.url, later.paper.url);
  fill(paper.recordId, later.paper.recordId);
  fill(kept.pubmedId, later.pubmedId);
  if (!paper.year) {
    paper.year = later.paper.year;
  }
  if ((!paper.authors || paper.authors->empty()) && later.paper.authors &&
      !later.paper.authors->empty()) {
    paper.authors = std::move(later.paper.authors);
  }
}

}  // namespace

Merged mergeDuplicates(std::vector<Record> records) {
  std::vector<Record> kept;
  kept.reserve(records.size());
  std::unordered_map<std::string, std::size_t> placeOf;
  placeOf.reserve(records.size() * 3);
  Merged out;
  for (Record& record : records) {
    std::vector<std::string> keys = keysOf(record);
    std::optional<std::size_t> place;
    for (const std::string& key : keys) {
      if (const auto found = placeOf.find(key); found != placeOf.end()) {
        place = found->second;
        break;
      }
    }
    if (place) {
      fillFrom(kept[*place], record);
      ++out.merged;
      keys = keysOf(kept[*place]);  // what it was filled with names it too
    } else {
      place = kept.size();
      kept.push_back(std::move(record));
    }
    for (std::string& key : keys) {
      placeOf.try_emplace(std::move(key), *place);
    }
  }
  out.papers.reserve(kept.size());
  for (Record& record : kept) {
    out.papers.push_back(std::move(record.paper));
  }
  return out;
}

}  // namespace quorlane::intake
