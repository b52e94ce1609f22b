/*
 * Turns paper lists into JSON text and back, in one pass over a string or a stream. An absent list
 * and an empty one stay distinct both ways: null against []. Both readers build papers with the
 * same intake function.
 */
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
    // Absent authors are written as null, while an author list with no names becomes [].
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

Result<PaperList> readPaperList(const json::ByteReader& read) {
  std::vector<models::Paper> papers;
  std::optional<Error> badPaper;  // the first; told only if the whole text parses
  const json::OnElement take = [&](std::string_view, json::Value element) -> Status {
    // Once one paper is bad, later elements are skipped but still parsed. Returning success keeps
    // the parser going, so a syntax error further on is returned first.
    if (badPaper) {
      return {};
    }
    models::Paper paper;
    if (Status made = intake::readPaperObject(element, paper); !made.ok()) {
      badPaper = std::move(made).error();
      return {};
    }
    papers.push_back(std::move(paper));
    return {};
  };
  TRY_ASSIGN(const json::Value root, json::parseExactlyOne(read, take));
  if (badPaper) {
    return *std::move(badPaper);
  }
  // The papers have already gone through the callback, so the root only tells which kind of value
  // was read; [] gives an empty list, not an absent one.
  if (root.isArray()) {
    return PaperList(std::move(papers));
  }
  PaperList list;  // null, or a value of another kind, which fails as a list
  TRY(json::readList(root, list, "[]LLMPaper", intake::readPaperObject));
  return list;
}

}  // namespace quorlane::cli
