#pragma once

#include "base/error.hpp"
#include "models/models.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Papers labelled by hand, read from a CSV or JSON file, and matched to the papers of a run.
namespace quorlane::screening {

// What a reviewer decided about a paper.
enum class Label { none, relevant, notRelevant };

// One labelled row of a labels file.
struct LabelRow {
  std::string arxivId;
  std::string title;
  bool relevant = false;
  std::string where;  // "line 4" or "element 4", for messages
};

// The labelled rows of one file, indexed for matching. Rows that repeat an earlier row's
// paper and label add nothing.
class Labels {
 public:
  // Adds a row. A row whose paper an earlier row gave the other label fails with a message
  // that names the earlier row.
  Status add(const LabelRow& row);

  // The row that labels a paper: by arXiv identifier when both have one, else by title.
  std::optional<std::size_t> find(std::string_view arxivId, std::string_view title) const;

  std::size_t size() const { return rows_.size(); }
  bool relevant(std::size_t row) const { return rows_[row].relevant; }

 private:
  struct Row {
    bool relevant = false;
    std::string where;
  };
  using Index = std::unordered_map<std::string, std::size_t>;
  // Files the new last row under `key`; false when an earlier row holds the key, and then
  // whether the two labels disagree is the caller's question.
  bool claim(Index& index, const std::string& key, std::size_t& holder);

  std::vector<Row> rows_;
  std::unordered_map<std::string, std::size_t> byId_;
  std::unordered_map<std::string, std::size_t> byTitleWithoutId_;
  std::unordered_map<std::string, std::size_t> byTitle_;  // the first row of each title
};

// Reads a labels file: a JSON array when its first character that is not white space is "[",
// else CSV with a header row. A fault reads "PATH line N: what is wrong" (or "element N" in
// JSON); a file that cannot be read gives the system's error.
Result<Labels> readLabels(const std::string& path);
// The same from text in memory; `name` stands for the file in messages.
Result<Labels> parseLabels(std::string_view text, std::string_view name);

// A label value: 1/0, true/false, yes/no, include/exclude, included/excluded in any case, with
// white space around ignored. Nothing for an empty value; an error for any other text.
Result<std::optional<bool>> parseLabelValue(std::string_view text);

// An arXiv identifier as matching compares it: without an abs-page URL or "arXiv:" before it,
// without a version suffix, in lower case.
std::string matchingArxivId(std::string_view arxivId);

// Each paper's label, in list order, and how many label rows no paper matched.
struct PaperLabels {
  std::vector<Label> labels;
  std::size_t unmatchedRows = 0;

  std::size_t labelled() const;
};
PaperLabels labelPapers(const Labels& labels, std::span<const models::Paper> papers);

}  // namespace quorlane::screening
