#pragma once

#include "arxiv/paper.hpp"
#include "base/error.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace quorlane::arxiv {

// Decodes an Atom feed handed over piece by piece, as it comes off the network, keeping only
// the entries. The first element is the feed, whatever its name; its direct `entry` children
// become papers. Document type declarations are refused, so no entity is ever declared and
// nothing outside the document is read. Only UTF-8 XML 1.0 is accepted.
class FeedDecoder {
 public:
  static Result<FeedDecoder> create();
  ~FeedDecoder();
  FeedDecoder(FeedDecoder&&) noexcept;
  FeedDecoder& operator=(FeedDecoder&&) noexcept;

  // Decodes the next piece. Once the feed element has ended the rest is ignored. After a
  // failure every call returns the same error.
  Status feed(std::string_view piece);

  // True once the feed element has ended: nothing more needs to be read.
  bool done() const;

  // Ends the document and hands over the entries; fails if the document is incomplete.
  Result<std::vector<Paper>> finish();

 private:
  struct State;
  explicit FeedDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorlane::arxiv
