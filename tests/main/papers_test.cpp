/*
 * Checks how a JSON list of papers is read and written back. The inputs go through two readers,
 * one given the whole text and one that pulls it from a callback in small pieces, and both must
 * give the same papers or the same error message. Lists that were read are encoded again, which
 * also fixes the exact form of the output.
 */
#include "main/papers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorlane::cli {
namespace {

// The list read as a stream, a few bytes at a time, so that every token meets a boundary.
Result<PaperList> streamed(std::string_view text) {
  return readPaperList([&](char* buffer, std::size_t capacity) -> Result<std::size_t> {
    // Once the text is used up the count is 0, which tells the reader that the input has ended.
    const std::size_t count = std::min({capacity, text.size(), std::size_t{5}});
    std::copy_n(text.data(), count, buffer);
    text.remove_prefix(count);
    return count;
  });
}

TEST(PaperList, IsRewrittenInItsExactForm) {
  struct Case {
    std::string input;
    std::string written;
  };
  // Unknown keys are dropped and missing strings become empty, but null and an empty array stay
  // apart, for authors as for the list itself. A null entry becomes a paper with empty fields.
  const Case cases[] = {
      {"[]", "[]"},
      {" null\n", "null"},
      {R"([{"TITLE":"Up","Abstract":"a","ARXIV_ID":"1","published":"2024","authors":["x","y"]}])",
       R"([{"title":"Up","abstract":"a","arxiv_id":"1","authors":["x","y"]}])"},
      {R"([{"title":"t"},{"title":"u","authors":[]},null])",
       R"([{"title":"t","abstract":"","arxiv_id":"","authors":null},)"
       R"({"title":"u","abstract":"","arxiv_id":"","authors":[]},)"
       R"({"title":"","abstract":"","arxiv_id":"","authors":null}])"},
      {"[{\"title\":\"<b> & \xE2\x80\xA8 \\u0001\\t\\\"q\\\" \\/ \xC3\xA9\"}]",
       "[{\"title\":\"\\u003cb\\u003e \\u0026 \\u2028 \\u0001\\t\\\"q\\\" / \xC3\xA9\","
       "\"abstract\":\"\",\"arxiv_id\":\"\",\"authors\":null}]"},
      {"[{\"title\":\"bad \xFF byte\"}]",
       "[{\"title\":\"bad \xEF\xBF\xBD "
       "byte\",\"abstract\":\"\",\"arxiv_id\":\"\",\"authors\":null}]"},
  };
  for (const auto& c : cases) {
    const auto papers = decodePaperList(c.input);
    ASSERT_TRUE(papers.ok()) << c.input << ": " << papers.error().message();
    EXPECT_EQ(encodePaperList(*papers), c.written) << c.input;
    const auto read = streamed(c.input);
    ASSERT_TRUE(read.ok()) << c.input << ": " << read.error().message();
    EXPECT_EQ(encodePaperList(*read), c.written) << c.input;
  }
}

TEST(PaperList, UnreadableListsFailAndSayWhy) {
  // Broken syntax takes precedence over a wrong type met earlier: in the last case the stray x at
  // offset 14, counted from 0, is reported and not the number.
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"title":5}])", "cannot unmarshal number into LLMPaper.title of type string"},
      {R"({"title":"one object"})", "cannot unmarshal object into []LLMPaper of type array"},
      {R"([{"title":"x"}] trailing)", "invalid character after top-level value at offset 16"},
      {R"([{"authors":[1]}])", "cannot unmarshal number into LLMPaper.authors of type string"},
      {"", "unexpected end of JSON input"},
      {"[1]", "cannot unmarshal number into LLMPaper of type object"},
      {R"([{"title":5},{"title":)", "unexpected end of JSON input"},
      {R"([{"title":5}] x)", "invalid character after top-level value at offset 14"},
  };
  for (const auto& [input, message] : cases) {
    for (const auto& papers : {decodePaperList(input), streamed(input)}) {
      ASSERT_FALSE(papers.ok()) << input;
      EXPECT_EQ(papers.error().message(), message) << input;
    }
  }
}

}  // namespace
}  // namespace quorlane::cli
