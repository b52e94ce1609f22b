/*
 * Fills a Paper from one JSON object by way of a table whose rows tie a key to the binder for one
 * member. A further key needs a row and a larger array size.
 */
#include "intake/paper_object.hpp"

#include <array>

namespace quorlane::intake {
namespace {

// More rows than the stated size do not compile; fewer leave blank rows at the end.
constexpr std::array<json::Field<models::Paper>, 8> kFields{{
    {"title", "LLMPaper.title", &json::bindText<&models::Paper::title>},
    {"abstract", "LLMPaper.abstract", &json::bindText<&models::Paper::abstract>},
    {"arxiv_id", "LLMPaper.arxiv_id", &json::bindText<&models::Paper::arxivId>},
    {"authors", "LLMPaper.authors", &json::bindTextList<&models::Paper::authors>},
    {"doi", "LLMPaper.doi", &json::bindLooseText<&models::Paper::doi>},
    {"url", "LLMPaper.url", &json::bindLooseText<&models::Paper::url>},
    {"year", "LLMPaper.year", &json::bindLooseInteger<&models::Paper::year>},
    {"record_id", "LLMPaper.record_id", &json::bindLooseText<&models::Paper::recordId>},
}};

}  // namespace

Status readPaperObject(const json::Value& value, models::Paper& paper) {
  return json::readRecord(value, paper, "LLMPaper", kFields);
}

}  // namespace quorlane::intake
