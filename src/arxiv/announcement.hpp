#pragma once

#include "arxiv/paper.hpp"

#include <cstddef>
#include <vector>

namespace quorlane::arxiv {

// What a day's announcement gives a daily reader: the items kept, in feed order, and how many of
// each kind.
struct Announcement {
  std::vector<Paper> papers;
  std::size_t fresh = 0;     // announced as new
  std::size_t cross = 0;     // cross-listed into a category asked for
  std::size_t replaced = 0;  // replace and replace-cross
};

// Keeps the new and cross items, and with `withReplacements` also the replace and replace-cross
// ones; items of any other type are left out.
Announcement keepAnnounced(std::vector<Paper> items, bool withReplacements);

}  // namespace quorlane::arxiv
