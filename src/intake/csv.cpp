// CSV and TSV with a header row, read through libcsv one physical line at a time so that every
// record knows the line it began on. Columns are found by their names, as Scopus, Zotero and
// other programs write them; a Web of Science export is read by its two-letter tags.
#include "base/text.hpp"
#include "intake/fields.hpp"

#include <fmt/format.h>

#include <csv.h>

#include <array>

namespace quorlane::intake {
namespace {

enum class Column { title, abstract, authors, year, doi, url, recordId, arxivId, pubmedId };
constexpr std::size_t kColumnCount = 9;

struct Alias {
  std::string_view name;
  Column column;
};

// In order of preference: the first alias of a column that the header has is read.
constexpr std::array kNamedColumns{
    Alias{"title", Column::title},
    Alias{"abstract", Column::abstract},
    Alias{"abstract note", Column::abstract},
    Alias{"author full names", Column::authors},
    Alias{"authors", Column::authors},
    Alias{"author", Column::authors},
    Alias{"year", Column::year},
    Alias{"publication year", Column::year},
    Alias{"publication_year", Column::year},
    Alias{"doi", Column::doi},
    Alias{"url", Column::url},
    Alias{"link", Column::url},
    Alias{"record_id", Column::recordId},
    Alias{"id", Column::recordId},
    Alias{"key", Column::recordId},
    Alias{"eid", Column::recordId},
    Alias{"arxiv_id", Column::arxivId},
    Alias{"pmid", Column::pubmedId},
};

// Web of Science: its "ID" column holds keywords, and "UT" is the accession number.
constexpr std::array kTaggedColumns{
    Alias{"TI", Column::title},    Alias{"AB", Column::abstract}, Alias{"AF", Column::authors},
    Alias{"AU", Column::authors},  Alias{"PY", Column::year},     Alias{"DI", Column::doi},
    Alias{"UT", Column::recordId}, Alias{"PM", Column::pubmedId},
};

using Places = std::array<std::optional<std::size_t>, kColumnCount>;

template <std::size_t count>
Places placesOf(const std::vector<std::string>& header, const std::array<Alias, count>& aliases,
                bool exact) {
  Places places;
  for (const Alias& alias : aliases) {
    auto& place = places[static_cast<std::size_t>(alias.column)];
    for (std::size_t i = 0; !place && i < header.size(); ++i) {
      const std::string_view name = trimSpace(header[i]);
      if (exact ? name == alias.name : equalFold(name, alias.name)) {
        place = i;
      }
    }
  }
  return places;
}

bool isTaggedHeader(const std::vector<std::string>& header) {
  bool hasUt = false;
  bool hasTi = false;
  for (const std::string& name : header) {
    hasUt = hasUt || trimSpace(name) == "UT";
    hasTi = hasTi || trimSpace(name) == "TI";
  }
  return hasUt && hasTi;
}

class DelimitedReader {
 public:
  explicit DelimitedReader(char delimiter) {
    // A tab-separated export is seldom quoted and may hold a stray quote inside a field, which
    // is then taken as it stands; a quote left open is an error in both.
    csv_init(&parser_, delimiter == ',' ? CSV_STRICT | CSV_STRICT_FINI : CSV_STRICT_FINI);
    csv_set_delim(&parser_, delimiter);
  }
  ~DelimitedReader() { csv_free(&parser_); }
  DelimitedReader(const DelimitedReader&) = delete;
  DelimitedReader& operator=(const DelimitedReader&) = delete;

  Result<std::vector<Record>> read(std::string_view text) {
    text = withoutByteOrderMark(text);
    while (!text.empty() && !error_) {
      const std::size_t end = text.find('\n');
      const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
      if (parser_.pstate == 0) {  // between records
        recordLine_ = line_;
      }
      if (csv_parse(&parser_, text.data(), length, onField, onRecord, this) != length && !error_) {
        fail(csv_error(&parser_) == CSV_EPARSE
                 ? "a quote inside a field that is not quoted whole, or text after a closing quote"
                 : csv_strerror(csv_error(&parser_)));
      }
      ++line_;
      text.remove_prefix(length);
    }
    if (!error_ && csv_fini(&parser_, onField, onRecord, this) != 0 && !error_) {
      fail("a quoted field that is never closed");
    }
    if (error_) {
      return *error_;
    }
    if (!places_) {
      return lineError(1, "no header row");
    }
    if (records_.empty()) {
      return lineError(recordLine_, "no record after the header row");
    }
    return std::move(records_);
  }

 private:
  static void onField(void* data, std::size_t size, void* self) {
    static_cast<DelimitedReader*>(self)->fields_.emplace_back(static_cast<const char*>(data), size);
  }
  static void onRecord(int /*terminator*/, void* self) {
    static_cast<DelimitedReader*>(self)->record();
  }

  void record() {
    if (error_) {
      return;
    }
    if (!places_) {
      readHeader();
    } else if (!(fields_.size() == 1 && trimSpace(fields_[0]).empty())) {
      records_.push_back(toRecord());
    }
    fields_.clear();
  }

  void readHeader() {
    const bool tagged = isTaggedHeader(fields_);
    Places places =
        tagged ? placesOf(fields_, kTaggedColumns, true) : placesOf(fields_, kNamedColumns, false);
    if (!places[static_cast<std::size_t>(Column::title)]) {
      return fail(tagged ? "no TI column" : "no title column");
    }
    places_ = places;
  }

  std::string_view value(Column column) const {
    const auto& place = (*places_)[static_cast<std::size_t>(column)];
    return place && *place < fields_.size() ? std::string_view(fields_[*place]) : "";
  }

  Record toRecord() const {
    Record record;
    models::Paper& paper = record.paper;
    paper.title = value(Column::title);
    paper.abstract = value(Column::abstract);
    if (const std::string_view names = value(Column::authors); !trimSpace(names).empty()) {
      paper.authors = splitNames(names);
    }
    paper.year = yearOf(value(Column::year));
    paper.doi = value(Column::doi);
    paper.url = value(Column::url);
    paper.recordId = value(Column::recordId);
    paper.arxivId = arxivIdOfText(value(Column::arxivId));
    record.pubmedId = value(Column::pubmedId);
    return record;
  }

  void fail(std::string_view what) { error_ = lineError(recordLine_, what); }

  csv_parser parser_{};
  std::size_t line_ = 1;
  std::size_t recordLine_ = 1;
  std::vector<std::string> fields_;
  std::optional<Places> places_;
  std::vector<Record> records_;
  std::optional<Error> error_;
};

}  // namespace

Result<std::vector<Record>> readDelimited(std::string_view text, char delimiter) {
  DelimitedReader reader(delimiter);
  return reader.read(text);
}

}  // namespace quorlane::intake
