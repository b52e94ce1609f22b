/*
 * Sorts feed items by announce type in one pass, so the three counts always add up to the papers
 * kept.
 */
#include "arxiv/announcement.hpp"

#include "base/text.hpp"

#include <utility>

namespace quorlane::arxiv {

Announcement keepAnnounced(std::vector<Paper> items, bool withReplacements) {
  Announcement kept;
  for (Paper& item : items) {
    const std::string_view type = item.announceType;
    std::size_t* count = nullptr;
    if (equalsIgnoringAsciiCase(type, "new")) {
      count = &kept.fresh;
    } else if (equalsIgnoringAsciiCase(type, "cross")) {
      count = &kept.cross;
    } else if (withReplacements && (equalsIgnoringAsciiCase(type, "replace") ||
                                    equalsIgnoringAsciiCase(type, "replace-cross"))) {
      count = &kept.replaced;
    }
    // Still null for an empty or unknown type, or a replacement not asked for: the item is dropped
    // uncounted.
    if (count != nullptr) {
      ++*count;
      // `type` views the item's own string, so the move must follow the comparisons.
      kept.papers.push_back(std::move(item));
    }
  }
  return kept;
}

}  // namespace quorlane::arxiv
