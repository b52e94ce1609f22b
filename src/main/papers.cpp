#include "main/papers.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

#include <array>

namespace quorlane::cli {
namespace {

constexpr std::array<json::Field<models::Paper>, 4> kFields{{
    {"title", "LLMPaper.title", &json::bindText<&models::Paper::title>},
    {"abstract", "LLMPaper.abstract", &json::bindText<&models::Paper::abstract>},
    {"arxiv_id", "LLMPaper.arxiv_id", &json::bindText<&models::Paper::arxivId>},
    {"authors", "LLMPaper.authors", &json::bindTextList<&models::Paper::authors>},
}};

Status readPaper(const json::Value& value, models::Paper& paper) {
  return json::readRecord(value, paper, "LLMPaper", kFields);
}

}  // namespace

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
    out.endObject();
  }
  out.endArray();
  return out.take();
}

Result<PaperList> decodePaperList(std::string_view text) {
  TRY_ASSIGN(const json::Value value, json::parseExactlyOne(text));
  PaperList papers;
  TRY(json::readList(value, papers, "[]LLMPaper", readPaper));
  return papers;
}

}  // namespace quorlane::cli
