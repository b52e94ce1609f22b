/*
 * Copies feed entries into model papers one for one and in order, leaving out their times and
 * announcement type.
 */
#include "arxiv/paper.hpp"

namespace quorlane::arxiv {

std::vector<models::Paper> toPapers(const std::vector<Paper>& entries) {
  std::vector<models::Paper> papers;
  papers.reserve(entries.size());
  for (const Paper& entry : entries) {
    std::vector<std::string> authors;
    authors.reserve(entry.authors.size());
    for (const Author& author : entry.authors) {
      authors.push_back(author.name);
    }
    // Designated initialisers must stay in the order in which models::Paper declares its members.
    papers.push_back({.title = entry.title,
                      .abstract = entry.summary,
                      .arxivId = entry.id,
                      .authors = std::move(authors)});
  }
  return papers;
}

}  // namespace quorlane::arxiv
