/*
 * Converts a paper list to compact JSON and back. Writing spells out the members one by one while
 * reading goes by a field table, so a new field must be added to both under the same key.
 */
#include "main/papers.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

#include <array>

namespace quorlane::cli {
namespace {

constexpr std::array<json::Field<LLMPaper>, 4> kFields{{
    {"title", "LLMPaper.title", &json::bindText<&LLMPaper::Title>},
    {"abstract", "LLMPaper.abstract", &json::bindText<&LLMPaper::Abstract>},
    {"arxiv_id", "LLMPaper.arxiv_id", &json::bindText<&LLMPaper::ArxivID>},
    {"authors", "LLMPaper.authors", &json::bindTextList<&LLMPaper::Authors>},
}};

Status readPaper(const json::Value& value, LLMPaper& paper) {
  return json::readRecord(value, paper, "LLMPaper", kFields);
}

}  // namespace

std::string encodePaperList(const PaperList& papers) {
  json::Writer out;
  // An absent list becomes null and an empty one [], which keeps the two apart; the authors of a
  // paper are treated the same way.
  if (!papers) {
    out.null();
    return out.take();
  }
  out.beginArray();
  for (const LLMPaper& paper : *papers) {
    out.beginObject();
    out.member("title", paper.Title).member("abstract", paper.Abstract);
    out.member("arxiv_id", paper.ArxivID).key("authors");
    if (paper.Authors) {
      out.beginArray();
      for (const std::string& author : *paper.Authors) {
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
  // On failure this returns the error, so the caller never gets a partly filled list.
  TRY(json::readList(value, papers, "[]LLMPaper", readPaper));
  return papers;
}

}  // namespace quorlane::cli
