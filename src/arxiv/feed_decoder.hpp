#pragma once

#include "arxiv/paper.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace quorlane::arxiv {

// Which feed is read: the query API's Atom reply, or the daily announcement in its RSS 2.0 or
// Atom form.
enum class FeedForm { query, announcement };

// Decodes a feed handed over piece by piece, as it comes off the network, keeping only the
// entries. The first element is the feed, whatever its name; its direct `entry` children become
// papers, and in an announcement also the `item` children of its direct `channel` child (RSS).
// An announcement's entry takes its id from `id` or `guid` (oai:arXiv.org:ID becomes
// http://arxiv.org/abs/ID, as the query API gives it), its abstract from what follows
// "Abstract:" in `summary` or `description`, its authors from the comma-separated `creator`
// names, and its `announce_type`; its times are not read. Document type declarations are
// refused, so no entity is ever declared and nothing outside the document is read. Only UTF-8
// XML 1.0 is accepted.
class FeedDecoder {
 public:
  static Result<FeedDecoder> create(FeedForm form = FeedForm::query);
  ~FeedDecoder();
  FeedDecoder(FeedDecoder&&) noexcept;
  FeedDecoder& operator=(FeedDecoder&&) noexcept;

  // Decodes the next piece. Once the feed element has ended the rest is ignored. After a
  // failure every call returns the same error.
  Status feed(std::string_view piece);

  // True once the feed element has ended: nothing more needs to be read.
  bool done() const;

  // The feed's `totalResults` (a direct child of the feed, as the query API sends it) once it
  // has been read; nothing when the feed has none or its text is no whole number.
  std::optional<std::int64_t> totalResults() const;

  // Ends the document and hands over the entries; fails if the document is incomplete.
  Result<std::vector<Paper>> finish();

 private:
  struct State;
  explicit FeedDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorlane::arxiv
