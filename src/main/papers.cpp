#include "main/papers.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "intake/paper_object.hpp"
#include "storage/results_file.hpp"

namespace quorlane::cli {

std::string encodePaperList(const PaperList& papers) {
  json::Writer out;
  if (!papers) {
    out.null();
    return out.take();
  }
  out.beginArray();
  for (const models::Paper& paper : *papers) {
    out.beginObject();
    out.member("title", paper.title).member("abstract", paper.abstract);
    out.member("arxiv_id", paper.arxivId).key("authors");
    if (paper.authors) {
      out.beginArray();
      for (const std::string& author : *paper.authors) {
        out.string(author);
      }
      out.endArray();
    } else {
      out.null();
    }
    storage::writePaperExtras(out, paper);
    out.endObject();
  }
  out.endArray();
  return out.take();
}

Result<PaperList> decodePaperList(std::string_view text) {
  TRY_ASSIGN(const json::Value value, json::parseExactlyOne(text));
  PaperList papers;
  TRY(json::readList(value, papers, "[]LLMPaper", intake::readPaperObject));
  return papers;
}

}  // namespace quorlane::cli
