#pragma once

#include "base/error.hpp"
#include "models/models.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
  std::size_t position = 0;  // its line (CSV) or element (JSON), counted from 1
  std::string recordId{};
  std::string doi{};
  bool sampled = false;  // drawn at random from the rejected papers of a run ("sample" 1)
};

// The labelled rows of one file, indexed for matching. Rows that repeat an earlier row's
// paper and label add nothing.
class Labels {
 public:
  // `unit` is how messages name a row's position: "line" or "element".
  explicit Labels(std::string_view unit = "line");
  ~Labels();
  Labels(Labels&&) noexcept;
  Labels& operator=(Labels&&) noexcept;

  // Adds a row. A row whose paper an earlier row gave the other label fails with a message
  // that names the earlier row.
  Status add(const LabelRow& row);

  // The row that labels a paper: by arXiv identifier when both have one, else by record id,
  // else by DOI, else by title.
  std::optional<std::size_t> find(const models::Paper& paper) const;
  std::optional<std::size_t> find(std::string_view arxivId, std::string_view title) const;

  // Makes room for about `rows` rows, so that a large file fills its indexes without rehashing.
  void reserve(std::size_t rows);

  std::size_t size() const { return rows_.size(); }
  bool relevant(std::size_t row) const { return rows_[row].relevant; }
  bool sampled(std::size_t row) const { return rows_[row].sampled; }
  // Some labelled row was drawn into a sample of rejected papers.
  bool hasSample() const { return hasSample_; }

 private:
  static constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);
  struct Row {
    bool relevant = false;
    std::size_t position = 0;
    bool sampled = false;
  };
  struct Indexes;

  Status repeated(std::size_t earlier, const LabelRow& row) const;

  std::string unit_;
  std::vector<Row> rows_;
  std::unique_ptr<Indexes> indexes_;
  bool hasSample_ = false;
  std::string id_;  // the keys of the row being added
  std::string title_;
  std::string doi_;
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
// The same into `out`, whose room is reused.
void matchingArxivId(std::string_view arxivId, std::string& out);

// A DOI as matching compares it: without a resolver prefix, in lower case.
std::string matchingDoi(std::string_view doi);
void matchingDoi(std::string_view doi, std::string& out);

// Each paper's label, in list order, whether its row was sampled, and how many label rows no
// paper matched.
struct PaperLabels {
  std::vector<Label> labels;
  std::vector<bool> sampled;
  bool hasSample = false;  // the labels file holds sampled rows, matched or not
  std::size_t unmatchedRows = 0;

  std::size_t labelled() const;
};
PaperLabels labelPapers(const Labels& labels, std::span<const models::Paper> papers);

}  // namespace quorlane::screening
