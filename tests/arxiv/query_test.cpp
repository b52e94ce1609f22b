/*
 * Pins the text buildQueryString makes from a Query, byte for byte: max_results, search_query and
 * start in that order, with the category and the date range joined by AND inside search_query.
 */
#include "arxiv/client.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorlane::arxiv {
namespace {

TEST(QueryString, MatchesTheDocumentedExampleByteForByte) {
  Query query{.category = "cs.AI",
              .dateRange = "20240101 TO 20240131",
              .maxResults = 100,
              .startOffset = 0};
  EXPECT_EQ(buildQueryString(query),
            "max_results=100&search_query=cs.AI+AND+submittedDate%3A%5B20240101+TO+20240131%5D"
            "&start=0");
}

TEST(QueryString, EncodesSpacesAsPlusAndOtherPunctuationAsPercentEscapes) {
  Query query{.category = "cat:cs.AI+cs.LG [x]",
              .dateRange = "20240101 TO 20240131",
              .maxResults = 2000,
              .startOffset = 7};
  // The plus written in the category becomes %2B, since a bare + already stands for a space.
  EXPECT_EQ(buildQueryString(query),
            "max_results=2000&search_query=cat%3Acs.AI%2Bcs.LG+%5Bx%5D+AND+submittedDate%3A%5B"
            "20240101+TO+20240131%5D&start=7");
}

TEST(QueryString, KeepsUnreservedCharactersAndEscapesEveryUtf8Byte) {
  // An empty dateRange keeps its clause, as the bare brackets %5B%5D.
  Query query{.category = "a-b_c.d~e/é&=?#%", .dateRange = "", .maxResults = 1, .startOffset = 0};
  EXPECT_EQ(
      buildQueryString(query),
      "max_results=1&search_query=a-b_c.d~e%2F%C3%A9%26%3D%3F%23%25+AND+submittedDate%3A%5B%5D"
      "&start=0");
}

}  // namespace
}  // namespace quorlane::arxiv
