#pragma once

#include "arxiv/datetime.hpp"
#include "models/models.hpp"

#include <string>
#include <vector>

namespace quorlane::arxiv {

struct Author {
  std::string name;

  friend bool operator==(const Author&, const Author&) = default;
};

// One entry of an arXiv Atom feed. Texts are kept exactly as the feed carries them.
struct Paper {
  std::string id;
  std::string title;
  std::string summary;
  DateTime published;
  DateTime updated;
  std::vector<Author> authors;
  // How the announcement lists it: new, cross, replace or replace-cross; empty in a query reply.
  std::string announceType;

  friend bool operator==(const Paper&, const Paper&) = default;
};

// The entries as the rest of the run carries papers: the summary as the abstract, the entry id
// as the arXiv id, and the authors' names.
std::vector<models::Paper> toPapers(const std::vector<Paper>& entries);

}  // namespace quorlane::arxiv
