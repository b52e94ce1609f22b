#include "main/papers.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

#include <array>

namespace quorlane::cli {
namespace {

constexpr std::array<std::string_view, 4> kKeys = {"title", "abstract", "arxiv_id", "authors"};

Status read_paper(const boost::json::value& value, LLMPaper& paper) {
  return json::read_object(value, "LLMPaper", kKeys, [&](std::size_t field, const auto& member) {
    switch (field) {
      case 0:
        return json::read_text(member, paper.Title, "LLMPaper.title");
      case 1:
        return json::read_text(member, paper.Abstract, "LLMPaper.abstract");
      case 2:
        return json::read_text(member, paper.ArxivID, "LLMPaper.arxiv_id");
      default:
        return json::read_text_list(member, paper.Authors, "LLMPaper.authors");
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
  out.begin_array();
  for (const LLMPaper& paper : *papers) {
    out.begin_object();
    out.member("title", paper.Title).member("abstract", paper.Abstract);
    out.member("arxiv_id", paper.ArxivID).key("authors");
    if (paper.Authors) {
      out.begin_array();
      for (const std::string& author : *paper.Authors) {
        out.string(author);
      }
      out.end_array();
    } else {
      out.null();
    }
    out.end_object();
  }
  out.end_array();
  return out.take();
}

Result<PaperList> decodePaperList(std::string_view text) {
  TRY_ASSIGN(const boost::json::value value, json::parse_exactly_one(text));
  PaperList papers;
  TRY(json::read_list(value, papers, "[]LLMPaper", read_paper));
  return papers;
}

}  // namespace quorlane::cli
