#include "main/papers.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

#include <array>

namespace quorlane::cli {
namespace {

constexpr std::array<std::string_view, 4> kKeys = {"title", "abstract", "arxiv_id", "authors"};

Status readPaper(const boost::json::value& value, LLMPaper& paper) {
  return json::readObject(value, "LLMPaper", kKeys, [&](std::size_t field, const auto& member) {
    switch (field) {
      case 0:
        return json::readText(member, paper.Title, "LLMPaper.title");
      case 1:
        return json::readText(member, paper.Abstract, "LLMPaper.abstract");
      case 2:
        return json::readText(member, paper.ArxivID, "LLMPaper.arxiv_id");
      default:
        return json::readTextList(member, paper.Authors, "LLMPaper.authors");
    }
  });
}

}  // namespace

std::string encodePaperList(const PaperList& papers) {
  json::Writer out;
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
  TRY_ASSIGN(const boost::json::value value, json::parseExactlyOne(text));
  PaperList papers;
  TRY(json::readList(value, papers, "[]LLMPaper", readPaper));
  return papers;
}

}  // namespace quorlane::cli
