// JSON Lines: one compact, HTML-safe object per paper and a line feed.
#include "base/json_writer.hpp"
#include "exports/formats.hpp"

namespace quorlane::exports {

// Each row gets a writer of its own, so every line is a complete object. An empty table gives an
// empty text.
std::string renderJsonLines(const Table& table) {
  std::string out;
  for (const Row& row : table.rows) {
    const std::string_view id = lib::abstractPageId(row.paper.arxivId);
    json::Writer writer;
    writer.beginObject().member("decision", row.decision).member("title", row.paper.title);
    writer.key("authors").beginArray();
    for (const std::string& author : models::authorsOf(row.paper)) {
      writer.string(author);
    }
    writer.endArray();
    writer.member("arxiv_id", id)
        .member("url", lib::paperLink(row.paper))
        .member("abstract", row.paper.abstract)
        .member("explanation", row.explanation)
        .member("record_id", row.paper.recordId)
        .member("doi", row.paper.doi);
    writer.key("year");
    // The key is already written, so a paper without a year still needs a value, here null.
    if (row.paper.year) {
      writer.integer(*row.paper.year);
    } else {
      writer.null();
    }
    // A table without scores leaves the key out of every line; with them, a row that has none gets
    // null, so all lines of one table share their keys.
    if (table.withScores) {
      writer.key("score");
      if (row.score) {
        writer.number(*row.score);
      } else {
        writer.null();
      }
    }
    if (table.withLabels) {
      writer.key("label_included");
      if (row.label) {
        // The outer test asks whether there is a label, this one what it says: false gives 0, not
        // null.
        writer.integer(*row.label ? 1 : 0);
      } else {
        writer.null();
      }
    }
    writer.endObject();
    out += writer.text();
    out += '\n';
  }
  return out;
}

}  // namespace quorlane::exports
