/*
 * Reads from a CSV or JSON file which papers were judged relevant, and finds the label of a given
 * paper. The first character that is not white space picks the form: '[' goes to parseJsonLabels,
 * anything else to CsvReader, which is fed in pieces and closed with finish. Both hand their
 * labelled rows to Labels::add, which normalises identifiers and title into lookup keys and
 * refuses a row that contradicts an earlier one it matches. labelPapers then runs the papers
 * through Labels::find, which must normalise in the same way for the keys to meet. Errors in a row
 * name the file and the line or element.
 */
#include "screening/labels.hpp"

#include "base/files.hpp"
#include "base/json_reader.hpp"
#include "base/text.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <csv.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory_resource>
#include <unordered_map>

namespace quorlane::screening {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kChunkSize = 1 << 16;

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

Error badValue(std::string_view shown, std::string_view column = "label_included") {
  return Error(fmt::format("bad {} value {}", column, quote(shown)));
}

// A sample value: a label value, where only a true one marks the row as sampled.
Result<bool> parseSampleValue(std::string_view text) {
  auto value = parseLabelValue(text);
  if (!value.ok()) {
    // Made anew because the error from parseLabelValue would name the label_included column.
    return badValue(text, "sample");
  }
  return value->value_or(false);
}

// ---- CSV --------------------------------------------------------------------------------

// The columns of the header row that matter.
struct Columns {
  std::size_t count = 0;
  std::optional<std::size_t> arxivId;
  std::optional<std::size_t> title;
  std::optional<std::size_t> recordId;
  std::optional<std::size_t> doi;
  std::optional<std::size_t> label;
  std::optional<std::size_t> sample;
};

// Reads CSV fed in pieces through libcsv, one physical line at a time, so that every record
// knows the line it began on.
class CsvReader {
 public:
  // The strict options make libcsv report misplaced quotes, and a quoted field still open at the
  // end, instead of accepting them.
  explicit CsvReader(std::string_view name) : name_(name) {
    csv_init(&parser_, CSV_STRICT | CSV_STRICT_FINI);
  }
  ~CsvReader() { csv_free(&parser_); }
  // A copy would share the parser's buffer, and both destructors would free it.
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;

  // The data may be cut anywhere, even inside a quoted field: the parser's state, line_ and
  // atLineStart_ carry over to the next call. After an error further data is ignored and the same
  // error comes back.
  Status feed(std::string_view data) {
    while (!data.empty() && !error_) {
      const std::size_t end = data.find('\n');
      const std::size_t length = end == std::string_view::npos ? data.size() : end + 1;
      // libcsv is between records exactly when its state is 0 (no row begun).
      if (atLineStart_ && parser_.pstate == 0) {
        recordLine_ = line_;
      }
      // A short count means libcsv stopped on malformed input. The callbacks run inside this call,
      // so error_ is tested after it, and an error they set is kept.
      if (csv_parse(&parser_, data.data(), length, onField, onRecord, this) != length && !error_) {
        fail(csv_error(&parser_) == CSV_EPARSE
                 ? "a quote inside a field that is not quoted whole, or text after a closing "
                   "quote"
                 : csv_strerror(csv_error(&parser_)));
      }
      atLineStart_ = end != std::string_view::npos;
      line_ += atLineStart_ ? 1 : 0;
      data.remove_prefix(length);
    }
    return status();
  }

  // Makes room for the rows of a file of `size` bytes, judged by the rows of its first piece.
  void expect(std::uint64_t size, std::string_view start) {
    const auto lines = static_cast<std::uint64_t>(std::count(start.begin(), start.end(), '\n'));
    if (lines > 1 && !start.empty()) {
      // Scales the lines seen to the whole file: 400 lines in 65,536 bytes of a 6,553,600-byte
      // file reserve 40,000 rows. The estimate sets only capacity, so line breaks inside quotes
      // merely make it higher.
      labels_.reserve(static_cast<std::size_t>(size * lines / start.size()));
    }
  }

  Result<Labels> finish() {
    TRY(status());
    // Ends a last record that has no line feed, which runs the callbacks once more; that is why
    // the status is checked again below.
    if (csv_fini(&parser_, onField, onRecord, this) != 0 && !error_) {
      fail("a quoted field that is never closed");
    }
    TRY(status());
    if (!columns_) {
      return Error(fmt::format("{}: no header row", name_));
    }
    return std::move(labels_);
  }

 private:
  // libcsv takes plain functions and hands back the pointer given to csv_parse, here the reader.
  static void onField(void* data, std::size_t size, void* self) {
    static_cast<CsvReader*>(self)->field({static_cast<const char*>(data), size});
  }
  static void onRecord(int /*terminator*/, void* self) { static_cast<CsvReader*>(self)->record(); }

  void field(std::string_view value) {
    if (error_) {
      return;
    }
    if (!columns_) {
      header_.emplace_back(value);
    } else if (fieldCount_ < columns_->count) {
      // A column index that is none equals no field number, so columns the header lacks are passed
      // over.
      if (fieldCount_ == columns_->arxivId) {
        row_.arxivId = value;
      } else if (fieldCount_ == columns_->title) {
        row_.title = value;
      } else if (fieldCount_ == columns_->recordId) {
        row_.recordId = value;
      } else if (fieldCount_ == columns_->doi) {
        row_.doi = value;
      } else if (fieldCount_ == columns_->label) {
        label_ = value;
      } else if (fieldCount_ == columns_->sample) {
        sample_ = value;
      }
    }
    ++fieldCount_;
  }

  void record() {
    if (error_) {
      return;
    }
    if (!columns_) {
      readHeader();
    } else if (fieldCount_ > columns_->count) {
      // An unquoted comma in a title would shift the fields after it, so extra fields are refused;
      // a row with too few passes, its missing fields empty.
      fail(fmt::format("{} fields, but the header has {}", fieldCount_, columns_->count));
    } else {
      addRow();
    }
    // Without this reset a short row would keep values of the row before.
    fieldCount_ = 0;
    row_.arxivId.clear();
    row_.title.clear();
    row_.recordId.clear();
    row_.doi.clear();
    label_.clear();
    sample_.clear();
  }

  void readHeader() {
    Columns columns;
    columns.count = header_.size();
    for (std::size_t i = header_.size(); i-- > 0;) {  // the first of repeated names counts
      const std::string_view name = trimSpace(header_[i]);
      for (auto [wanted, column] :
           {std::pair{"arxiv_id", &columns.arxivId}, std::pair{"title", &columns.title},
            std::pair{"record_id", &columns.recordId}, std::pair{"doi", &columns.doi},
            std::pair{"label_included", &columns.label}, std::pair{"sample", &columns.sample}}) {
        if (equalFold(name, wanted)) {
          *column = i;
        }
      }
    }
    if (!columns.label) {
      return fail("no label_included column");
    }
    if (!columns.arxivId && !columns.title && !columns.recordId && !columns.doi) {
      return fail("no arxiv_id, title, record_id or doi column");
    }
    // Setting columns_ is what switches field and record from the header to the rows.
    columns_ = columns;
    header_.clear();
  }

  void addRow() {
    auto value = parseLabelValue(label_);
    if (!value.ok()) {
      return fail(value.error().message());
    }
    if (!*value) {
      return;  // unlabelled
    }
    // Reached only by labelled rows, so the sample value of an unlabelled one is not looked at.
    auto sampled = parseSampleValue(sample_);
    if (!sampled.ok()) {
      return fail(sampled.error().message());
    }
    row_.relevant = **value;
    row_.sampled = *sampled;
    row_.position = recordLine_;
    if (auto added = labels_.add(row_); !added.ok()) {
      fail(added.error().message());
    }
  }

  void fail(std::string_view what) {
    // Names the line the record began on, not the one reached. Once error_ is set, feed parses no
    // further and the callbacks do nothing.
    error_ = Error(fmt::format("{} line {}: {}", name_, recordLine_, what));
  }

  Status status() const {
    if (error_) {
      return *error_;
    }
    return {};
  }

  std::string name_;
  csv_parser parser_{};
  std::size_t line_ = 1;
  std::size_t recordLine_ = 1;
  bool atLineStart_ = true;
  std::vector<std::string> header_;
  std::optional<Columns> columns_;
  std::size_t fieldCount_ = 0;
  LabelRow row_;
  std::string label_;
  std::string sample_;
  std::optional<Error> error_;
  Labels labels_;
};

// ---- JSON -------------------------------------------------------------------------------

struct JsonLabel {
  std::string arxivId;
  std::string title;
  std::string recordId;
  std::string doi;
  std::optional<bool> relevant;
  bool sampled = false;
};

// A JSON label value: null, a boolean, 0 or 1, or a text as parseLabelValue reads it.
Result<std::optional<bool>> jsonLabelValue(const json::Value& value, std::string_view column) {
  if (value.isContainer()) {
    return badValue(value.toJson(), column);
  }
  const boost::json::value plain = value.toBoost();
  if (plain.is_null()) {
    return std::optional<bool>();
  }
  if (plain.is_bool()) {
    return std::optional<bool>(plain.as_bool());
  }
  if (value.isString()) {
    auto read = parseLabelValue(value.string());
    // The error is remade to name the right column, as sample values are read here too.
    return read.ok() ? read : badValue(value.string(), column);
  }
  // Compared as a double, so 1 and 1.0 are both true, while 2 or 0.5 is an error.
  if (plain.is_number() && (plain.to_number<double>() == 0 || plain.to_number<double>() == 1)) {
    return std::optional<bool>(plain.to_number<double>() == 1);
  }
  return badValue(boost::json::serialize(plain), column);
}

Status readJsonLabelValue(const json::Value& value, JsonLabel& record, std::string_view) {
  TRY_ASSIGN(record.relevant, jsonLabelValue(value, "label_included"));
  return {};
}

Status readJsonSampleValue(const json::Value& value, JsonLabel& record, std::string_view) {
  TRY_ASSIGN(const std::optional<bool> sampled, jsonLabelValue(value, "sample"));
  record.sampled = sampled.value_or(false);
  return {};
}

constexpr std::array<json::Field<JsonLabel>, 6> kJsonLabelFields{{
    {"arxiv_id", "label.arxiv_id", &json::bindText<&JsonLabel::arxivId>},
    {"title", "label.title", &json::bindText<&JsonLabel::title>},
    {"record_id", "label.record_id", &json::bindLooseText<&JsonLabel::recordId>},
    {"doi", "label.doi", &json::bindLooseText<&JsonLabel::doi>},
    {"label_included", "label.label_included", &readJsonLabelValue},
    {"sample", "label.sample", &readJsonSampleValue},
}};

Result<Labels> parseJsonLabels(std::string_view text, std::string_view name) {
  TRY_ASSIGN(const json::Value value, wrap(json::parseExactlyOne(text), std::string(name)));
  // The unit is the noun in a message such as: element 3 gives the same paper the other label.
  Labels labels("element");
  if (!value.isArray()) {
    return Error(fmt::format("{}: not an array of labelled papers", name));
  }
  for (std::size_t i = 0; i < value.array().size(); ++i) {
    const auto located = [&](Status status) -> Status {
      return wrap(std::move(status), fmt::format("{} element {}", name, i + 1));
    };
    JsonLabel record;
    TRY(located(json::readRecord(value.array()[i], record, "label", kJsonLabelFields)));
    // Unlabelled elements are left out but still counted, so i + 1 is the element's place in the
    // array.
    if (record.relevant) {
      TRY(located(labels.add({record.arxivId, record.title, *record.relevant, i + 1,
                              record.recordId, record.doi, record.sampled})));
    }
  }
  return labels;
}

// The text after a byte-order mark and white space at the start.
std::string_view contentStart(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());
  }
  while (!text.empty() && isAsciiSpace(text.front())) {
    text.remove_prefix(1);
  }
  return text;
}

// Leaves white space in place, so that blank lines at the top still count towards the line numbers
// in errors.
std::string_view withoutByteOrderMark(std::string_view text) {
  return text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text;
}

}  // namespace

// ---- Labels -----------------------------------------------------------------------------

Status Labels::repeated(std::size_t earlier, const LabelRow& row) const {
  if (rows_[earlier].relevant == row.relevant) {
    return {};  // the same label again adds nothing
  }
  return Error(
      fmt::format("{} {} gives the same paper the other label", unit_, rows_[earlier].position));
}

// The rows of one title: the first of all, for papers without an identifier, and the first
// without an identifier of its own, for papers whose identifier no row has.
struct TitleRows {
  std::size_t first;
  // kNoRow while only rows with an arXiv id carry the title.
  std::size_t withoutId;
};

// Keys are looked up as plain text.
struct KeyHash {
  using is_transparent = void;  // NOLINT(readability-identifier-naming): the standard's name
  // Together with std::equal_to<> this lets find take a string_view; building a key for each
  // lookup would use up arena memory that is not given back until the end.
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

template <typename Value>
using Index = std::pmr::unordered_map<std::pmr::string, Value, KeyHash, std::equal_to<>>;

// The keys and the nodes of the indexes live in one arena, freed at once: a large file makes
// hundreds of thousands of them.
struct Labels::Indexes {
  // Declared before the maps so that it is destroyed after them, as they hold memory from it. The
  // order of the members is also that of the structured binding in Labels::add.
  std::pmr::monotonic_buffer_resource arena;
  Index<std::size_t> byId{&arena};
  Index<TitleRows> byTitle{&arena};
  Index<std::size_t> byRecordId{&arena};
  Index<std::size_t> byDoi{&arena};

  std::pmr::string key(std::string_view text) { return std::pmr::string(text, &arena); }
};

Labels::Labels(std::string_view unit) : unit_(unit), indexes_(std::make_unique<Indexes>()) {}
// Defined here, where Indexes is complete, as destroying it requires. A moved-from Labels has no
// indexes and must not be added to or searched.
Labels::~Labels() = default;
Labels::Labels(Labels&&) noexcept = default;
Labels& Labels::operator=(Labels&&) noexcept = default;

void Labels::reserve(std::size_t rows) {
  rows_.reserve(rows);
  indexes_->byId.reserve(rows);
  indexes_->byTitle.reserve(rows);
}

Status Labels::add(const LabelRow& row) {
  matchingArxivId(row.arxivId, id_);
  foldLettersAndDigits(row.title, title_);
  matchingDoi(row.doi, doi_);
  const std::string_view recordId = trimSpace(row.recordId);
  const std::size_t index = rows_.size();
  auto& [arena, byId, byTitle, byRecordId, byDoi] = *indexes_;
  // A known record id is tried before a known DOI, and the first hit settles the row: the same
  // label drops it, the other label is an error.
  for (const auto& [key, byKey] :
       {std::pair{recordId, &byRecordId}, std::pair{std::string_view(doi_), &byDoi}}) {
    if (key.empty()) {
      continue;
    }
    if (const auto found = byKey->find(key); found != byKey->end()) {
      return repeated(found->second, row);
    }
  }
  for (const auto& [key, byKey] :
       {std::pair{recordId, &byRecordId}, std::pair{std::string_view(doi_), &byDoi}}) {
    if (!key.empty()) {
      byKey->emplace(indexes_->key(key), index);
    }
  }
  if (!id_.empty()) {
    if (const auto found = byId.find(std::string_view(id_)); found != byId.end()) {
      return repeated(found->second, row);
    }
    byId.emplace(indexes_->key(id_), index);
    // A title already known is left as it is: papers with different arXiv ids may share one, and
    // the earlier row then stays first.
    if (!title_.empty() && !byTitle.contains(std::string_view(title_))) {
      byTitle.emplace(indexes_->key(title_), TitleRows{index, kNoRow});
    }
  } else if (!title_.empty()) {
    auto found = byTitle.find(std::string_view(title_));
    if (found == byTitle.end()) {
      found = byTitle.emplace(indexes_->key(title_), TitleRows{index, index}).first;
    } else if (found->second.withoutId != kNoRow) {
      return repeated(found->second.withoutId, row);
    }
    // The title is new or was known only from rows with arXiv ids. If row 0 has an id and title T
    // and row 4 only T, the entry becomes first 0, withoutId 4, and their labels are not compared.
    found->second.withoutId = index;
  }
  // A row with neither key matches no paper; it still counts among the rows.
  rows_.push_back({row.relevant, row.position, row.sampled});
  hasSample_ = hasSample_ || row.sampled;
  return {};
}

std::optional<std::size_t> Labels::find(std::string_view arxivId, std::string_view title) const {
  models::Paper paper;
  paper.arxivId = arxivId;
  paper.title = title;
  return find(paper);
}

std::optional<std::size_t> Labels::find(const models::Paper& paper) const {
  const std::string id = matchingArxivId(paper.arxivId);
  // The arXiv id is tried first, then record id, DOI and title. The first key that hits decides,
  // and an id that no row has falls through to the others.
  if (!id.empty()) {
    if (const auto found = indexes_->byId.find(std::string_view(id));
        found != indexes_->byId.end()) {
      return found->second;
    }
  }
  const std::string doi = matchingDoi(paper.doi);
  for (const auto& [key, byKey] : {std::pair{trimSpace(paper.recordId), &indexes_->byRecordId},
                                   std::pair{std::string_view(doi), &indexes_->byDoi}}) {
    if (key.empty()) {
      continue;
    }
    if (const auto found = byKey->find(key); found != byKey->end()) {
      return found->second;
    }
  }
  const std::string_view title = paper.title;
  const std::string key = foldedLettersAndDigits(title);
  if (key.empty()) {
    return std::nullopt;
  }
  const auto found = indexes_->byTitle.find(std::string_view(key));
  if (found == indexes_->byTitle.end()) {
    return std::nullopt;
  }
  // A paper whose arXiv id matched nothing must not take the label of a row with another id and
  // the same title, so it gets only a row without one. With first 0 and withoutId 4, a paper
  // without an id gets row 0 and one with an unknown id row 4.
  const std::size_t row = id.empty() ? found->second.first : found->second.withoutId;
  return row == kNoRow ? std::nullopt : std::optional<std::size_t>(row);
}

Result<Labels> parseLabels(std::string_view text, std::string_view name) {
  if (contentStart(text).starts_with('[')) {
    return parseJsonLabels(withoutByteOrderMark(text), name);
  }
  CsvReader reader(name);
  TRY(reader.feed(withoutByteOrderMark(text)));
  return reader.finish();
}

Result<Labels> readLabels(const std::string& path) {
  TRY_ASSIGN(const File file, File::open(path, O_RDONLY));
  // Enough of the start to tell the form; a CSV file is then read in pieces, as it may be
  // large, and a JSON one whole.
  std::string start;
  std::string chunk(kChunkSize, '\0');
  // Reads on while only white space has been seen. An empty file leaves by the break and fails in
  // finish for want of a header row.
  while (contentStart(start).empty()) {
    TRY_ASSIGN(const std::size_t got, file.readSome(chunk.data(), chunk.size()));
    if (got == 0) {
      break;
    }
    start.append(chunk.data(), got);
  }
  if (contentStart(start).starts_with('[')) {
    // Read again from the path, since the open file has already moved past the start.
    TRY_ASSIGN(const std::string text, readFile(path));
    return parseJsonLabels(withoutByteOrderMark(text), path);
  }
  CsvReader reader(path);
  TRY_ASSIGN(const std::uint64_t size, file.size());
  reader.expect(size, start);
  // These bytes are already consumed from the file, so they go first; only here is a byte-order
  // mark taken off.
  TRY(reader.feed(withoutByteOrderMark(start)));
  for (;;) {
    TRY_ASSIGN(const std::size_t got, file.readSome(chunk.data(), chunk.size()));
    if (got == 0) {
      return reader.finish();
    }
    TRY(reader.feed({chunk.data(), got}));
  }
}

Result<std::optional<bool>> parseLabelValue(std::string_view text) {
  const std::string word = asciiLower(trimSpace(text));
  // Blank means unlabelled and is no error; a word outside the two lists below is one.
  if (word.empty()) {
    return std::optional<bool>();
  }
  for (const std::string_view yes : {"1", "true", "yes", "include", "included"}) {
    if (word == yes) {
      return std::optional<bool>(true);
    }
  }
  for (const std::string_view no : {"0", "false", "no", "exclude", "excluded"}) {
    if (word == no) {
      return std::optional<bool>(false);
    }
  }
  return badValue(text);
}

std::string matchingArxivId(std::string_view arxivId) {
  std::string id;
  matchingArxivId(arxivId, id);
  return id;
}

void matchingArxivId(std::string_view arxivId, std::string& out) {
  std::string_view id = trimSpace(arxivId);
  if (startsWithIgnoringAsciiCase(id, "http://") || startsWithIgnoringAsciiCase(id, "https://")) {
    // The id follows the five characters of /abs/; a web address without them is kept whole.
    const std::size_t abs = id.find("/abs/");
    if (abs != std::string_view::npos) {
      id.remove_prefix(abs + 5);
    }
  } else if (startsWithIgnoringAsciiCase(id, "arxiv:")) {
    id.remove_prefix(6);
  }
  // A version suffix: "v" and digits at the end, after the number itself.
  std::size_t digits = id.size();
  while (digits > 0 && id[digits - 1] >= '0' && id[digits - 1] <= '9') {
    --digits;
  }
  // arXiv:2101.00001v2 ends as 2101.00001. In hep-th/9901001 no v stands before the digits, so
  // they stay, and a bare v2 is kept because nothing would be left of it.
  if (digits < id.size() && digits >= 2 && (id[digits - 1] == 'v' || id[digits - 1] == 'V')) {
    id = id.substr(0, digits - 1);
  }
  out.assign(id);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  });
}

std::string matchingDoi(std::string_view doi) {
  std::string out;
  matchingDoi(doi, out);
  return out;
}

void matchingDoi(std::string_view doi, std::string& out) {
  doi = trimSpace(doi);
  for (const std::string_view prefix : {"https://doi.org/", "http://doi.org/",
                                        "https://dx.doi.org/", "http://dx.doi.org/", "doi:"}) {
    if (startsWithIgnoringAsciiCase(doi, prefix)) {
      // The second trim takes the blank in "doi: 10.1000/XYZ", which ends as 10.1000/xyz. At most
      // one prefix is removed.
      doi = trimSpace(doi.substr(prefix.size()));
      break;
    }
  }
  out.assign(doi);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  });
}

std::size_t PaperLabels::labelled() const {
  return static_cast<std::size_t>(std::count_if(labels.begin(), labels.end(),
                                                [](Label label) { return label != Label::none; }));
}

PaperLabels labelPapers(const Labels& labels, std::span<const models::Paper> papers) {
  PaperLabels out;
  out.labels.reserve(papers.size());
  out.sampled.reserve(papers.size());
  out.hasSample = labels.hasSample();
  // Several papers may match one row, which then counts once; the rows still false at the end are
  // the unmatched ones.
  std::vector<bool> matched(labels.size(), false);
  for (const models::Paper& paper : papers) {
    const auto row = labels.find(paper);
    if (!row) {
      // Both lists get an entry for an unlabelled paper too, so that index i in either one means
      // papers[i].
      out.labels.push_back(Label::none);
      out.sampled.push_back(false);
      continue;
    }
    matched[*row] = true;
    out.labels.push_back(labels.relevant(*row) ? Label::relevant : Label::notRelevant);
    out.sampled.push_back(labels.sampled(*row));
  }
  out.unmatchedRows = static_cast<std::size_t>(std::count(matched.begin(), matched.end(), false));
  return out;
}

}  // namespace quorlane::screening
