#pragma once

#include "arxiv/datetime.hpp"

#include <string>
#include <vector>

namespace quorlane::arxiv {

struct Author {
  std::string Name;

  friend bool operator==(const Author&, const Author&) = default;
};

// One entry of an arXiv Atom feed. Texts are kept exactly as the feed carries them.
struct Paper {
  std::string ID;
  std::string Title;
  std::string Summary;
  DateTime Published;
  DateTime Updated;
  std::vector<Author> Authors;

  friend bool operator==(const Paper&, const Paper&) = default;
};

}  // namespace quorlane::arxiv
