#pragma once

#include "base/error.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "models/models.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The byte formats the store owns: the indented results document, the compact fallback line
// and the paper list it reads.
namespace quorlane::storage {

// The three lists of a results document, in file order.
enum class ListName : std::size_t { accepted, rejected, errors };

// The "paper" object of a result, as every reader of the results file binds it.
Status readResultPaper(const json::Value& value, models::Paper& paper);

// "ACCEPT" and "REJECT" exactly; every other decision is filed with the errors.
ListName listFor(std::string_view decision);

// An encoded results document and where each list's value ("[]", "null" or "[ ... ]") lies.
struct ResultsText {
  std::string text;
  std::array<std::size_t, 3> listBegin{};
  std::array<std::size_t, 3> listEnd{};
};

ResultsText encodeResults(const models::OrganizedResults& data);

// One result as it stands inside a list of the results document: nine lines at two levels of
// nesting (and its votes, when a panel decided it), without the line end after its closing
// brace.
void appendResultBlock(std::string& out, const models::Result& result);

// The edit that files one result at the end of a list: the `removed` bytes at `pos` are
// replaced by `inserted`.
struct Splice {
  ListName list;
  std::size_t pos = 0;
  std::size_t removed = 0;
  std::string inserted;
};

Splice appendSplice(const ResultsText& doc, ListName list, const models::Result& result);
void applySplice(ResultsText& doc, const Splice& splice);

// True when every text of the result is valid UTF-8, so that reading back what was written
// gives the same texts (a bad byte is written as \ufffd but reads back as U+FFFD).
bool readsBackUnchanged(const models::Result& result);

Result<models::OrganizedResults> decodeResults(std::string_view text);
// The same for a document of the three lists alone, each at its exact key once, read from a
// stream one record at a time, so that neither its whole text nor its whole parse is ever held.
// Fails on any other document, which decodeResults reads.
// `read` fills a buffer and says how much it filled, 0 at the end (a json::ByteReader).
Result<models::OrganizedResults> readResultsStream(
    const std::function<Result<std::size_t>(char* buffer, std::size_t capacity)>& read);
// A results document that a resumed run takes over: besides what decodeResults asks, an object
// with at least one of the three lists, and a paper in every record.
Result<models::OrganizedResults> decodeResultsToResume(std::string_view text);

// One fallback line (its line feed removed), whose record must hold its paper.
Result<models::Result> decodeResultLine(std::string_view line);

// One compact JSON object and a line feed.
std::string encodeResultLine(const models::Result& result);

// The members a paper has of doi, url, year and record_id, in that order, after those written
// before them: none when it has none, so that such a paper is written as before they existed.
void writePaperExtras(json::Writer& writer, const models::Paper& paper);

Result<std::vector<models::Paper>> decodePapers(std::string_view text);

}  // namespace quorlane::storage
