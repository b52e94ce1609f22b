/*
 * Runs the two readers of decision data against real files in a temporary directory.
 * processJsonFile takes a results object or an array of entries with a status, and hands its
 * warnings to a callback; readFallbackDecisions takes one JSON object per line, from a byte offset
 * on. The fixture writes a text, reads it back and returns the Result, so a test can check the
 * sorted lists or the exact error message.
 */
#include "lib/decisions.hpp"

#include "base/files.hpp"
#include "base/json_reader.hpp"
#include "scoped.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorlane::lib {
namespace {

class DecisionFileTest : public testing::Test {
 protected:
  // Reads `content` as a decision file; `printed` gets the warning lines.
  Result<DecisionData> process(std::string_view content, std::string* printed = nullptr) {
    // A fatal ASSERT cannot stand here, since it returns without a value and this function has one
    // to return.
    EXPECT_TRUE(writeFile(path_, content).ok());
    return readBack(printed);
  }

  Result<DecisionData> readBack(std::string* printed = nullptr) {
    std::string out;
    // A warning arrives with its own line feed, so the lines are joined without adding one.
    auto data = processJsonFile(path_, [&out](std::string_view line) { out += line; });
    if (printed != nullptr) {
      *printed = out;
    } else {
      // A caller that passes no string thereby states that its input gives no warnings.
      EXPECT_EQ(out, "");
    }
    return data;
  }

  testing_support::ScopedTempDir dir_{"decisions"};
  // Built from dir_, so it must be declared after it: members are initialised in the order of
  // their declaration.
  std::string path_ = dir_.file("decisions.json");
};

std::vector<std::string> titles(const std::vector<models::Result>& list) {
  std::vector<std::string> out;
  for (const auto& decision : list) {
    out.push_back(decision.paper.title);
  }
  return out;
}

using Titles = std::vector<std::string>;

TEST_F(DecisionFileTest, ResultsFileGivesAcceptedAndRejectedInFileOrderWithoutErrors) {
  auto data = process(R"({
  "accepted": [
    {"paper": {"title": "A1", "abstract": "x", "arxiv_id": "1"}, "decision": "ACCEPT",
     "explanation": "e1"},
    {"paper": {"title": "A2", "abstract": "y", "arxiv_id": "2"}, "decision": "ACCEPT",
     "explanation": "e2"}
  ],
  "rejected": [{"paper": {"title": "R1"}, "decision": "REJECT", "explanation": "no"}],
  "errors": [{"paper": {"title": "E1"}, "decision": "ERROR", "explanation": "failed"}]
}
)");
  ASSERT_TRUE(data.ok()) << data.error().message();
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(titles(data->accepted), (Titles{"A1", "A2"}));
  // E1 from the errors list must turn up in neither list, and dropping it gives no warning.
  EXPECT_EQ(titles(data->rejected), Titles{"R1"});
  EXPECT_EQ(data->accepted[1].paper.arxivId, "2");
  EXPECT_EQ(data->accepted[1].paper.abstract, "y");
  EXPECT_EQ(data->accepted[1].explanation, "e2");
}

TEST_F(DecisionFileTest, TextAfterTheFirstObjectIsNeverRead) {
  auto data = process(R"(  {"accepted": [{"paper": {"title": "A"}}]} {"rejected": [ not json)");
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(titles(data->accepted), Titles{"A"});
  EXPECT_TRUE(data->rejected.empty());
}

TEST_F(DecisionFileTest, DocumentsWithoutListsGiveTwoEmptyLists) {
  // An empty array has no entries to sort and null sets nothing, so both succeed just as the empty
  // object does.
  for (const char* content : {"{}", "null", "[]", R"({"accepted": null})"}) {
    auto data = process(content);
    ASSERT_TRUE(data.ok()) << content;
    EXPECT_TRUE(data->accepted.empty()) << content;
    EXPECT_TRUE(data->rejected.empty()) << content;
  }
}

TEST_F(DecisionFileTest, KeysInOtherLetterCaseFillTheSameFields) {
  auto data = process(R"({"Accepted": [{"PAPER": {"Title": "T", "ARXIV_ID": "1", "ABSTRACT": "a"},)"
                      R"( "Explanation": "e"}]})");
  ASSERT_TRUE(data.ok());
  ASSERT_EQ(data->accepted.size(), 1U);
  EXPECT_EQ(data->accepted[0].paper.title, "T");
  EXPECT_EQ(data->accepted[0].paper.arxivId, "1");
  EXPECT_EQ(data->accepted[0].paper.abstract, "a");
  EXPECT_EQ(data->accepted[0].explanation, "e");
}

TEST_F(DecisionFileTest, StatusArraySortsByStatusAndWarnsAboutOtherStatuses) {
  std::string printed;
  auto data = process(R"([
  {"paper": {"title": "One"}, "explanation": "e1", "status": "accepted"},
  {"paper": {"title": "Two"}, "explanation": "e2", "status": "rejected"},
  {"paper": {"title": "Three"}, "explanation": "e3", "status": "Accepted"},
  {"paper": {"title": "Four"}, "explanation": "e4", "status": ""}
])",
                      &printed);
  ASSERT_TRUE(data.ok()) << data.error().message();
  // Status values are compared exactly, unlike the keys: 'Accepted' is not 'accepted', so Three
  // lands in neither list. An unknown status costs that entry and a warning, not the whole read.
  EXPECT_EQ(titles(data->accepted), Titles{"One"});
  EXPECT_EQ(titles(data->rejected), Titles{"Two"});
  EXPECT_EQ(data->rejected[0].explanation, "e2");
  EXPECT_EQ(printed,
            "Warning: Paper 'Three' has unknown status 'Accepted'\n"
            "Warning: Paper 'Four' has unknown status ''\n");
}

// An input that fits neither shape fails with the error of reading the text as one object. The
// numeric status shows this: its message speaks of an array where an object was wanted, not of the
// number.
TEST_F(DecisionFileTest, TextsThatNoAttemptAcceptsReportTheWholeObjectReading) {
  struct Case {
    const char* name;
    const char* content;
    std::string expected;
  };
  // Used twice, as input and for the parser's own message; it must outlive the pointer that
  // c_str() puts in the table.
  const std::string trailing = R"([{"status": "accepted"}] x)";
  const Case cases[] = {
      {"empty file", "", "error decoding JSON: unexpected end of JSON input"},
      {"white space only", " \n\t ", "error decoding JSON: unexpected end of JSON input"},
      {"status array and more", trailing.c_str(),
       "error decoding JSON: " + json::parseExactlyOne(trailing).error().message()},
      {"number as status", R"([{"paper": {"title": "T"}, "status": 1}])",
       "error decoding JSON: cannot unmarshal array into DecisionData of type object"},
  };
  for (const Case& c : cases) {
    auto data = process(c.content);
    ASSERT_FALSE(data.ok()) << c.name;
    EXPECT_EQ(data.error().message(), c.expected) << c.name;
    EXPECT_NE(data.error().cause(), nullptr) << c.name;
  }
}

TEST_F(DecisionFileTest, BothShapesReadLoneSurrogatesAndRepeatedMembersInDocumentOrder) {
  // U+FFFD in UTF-8, which replaces half of a surrogate pair that comes without its other half.
  const std::string r = "\xEF\xBF\xBD";
  // Results object: the first value of the file, read as it streams from the file.
  auto data = process(R"({"accepted":[{"paper":{"title":"a \ud800","Title":"b","title":"c"},)"
                      R"("explanation":"x \udc00","EXPLANATION":null}],"rejected":[{}],)"
                      R"("Rejected":null} trailing)");
  ASSERT_TRUE(data.ok()) << data.error().message();
  // The title is given three times under keys that differ in case, and the last one wins.
  EXPECT_EQ(titles(data->accepted), Titles{"c"});
  // A later null leaves a string as it was.
  EXPECT_EQ(data->accepted[0].explanation, "x " + r);
  // For a list a later null clears it: the empty entry read under "rejected" is gone after
  // "Rejected".
  EXPECT_TRUE(data->rejected.empty());
  // Status array, with a key that matches by simple case folding (long s for s).
  data = process("[{\"paper\":{\"title\":\"\\ud83d\"},\"\xC5\xBFtatus\":\"rejected\"}]");
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(titles(data->rejected), Titles{r});
}

TEST_F(DecisionFileTest, MissingFileFailsToOpen) {
  auto data = readBack();
  ASSERT_FALSE(data.ok());
  EXPECT_EQ(data.error().message(),
            "error opening input file: open " + path_ + ": no such file or directory");
}

TEST_F(DecisionFileTest, FallbackRecordsAfterTheOffsetByDecisionSkippingBadLines) {
  // Ends in a line feed, so its size is the offset at which the next record starts.
  const std::string earlier =
      R"({"paper":{"title":"old","abstract":"","arxiv_id":"0"},"decision":"ACCEPT","explanation":""})"
      "\n";
  ASSERT_TRUE(
      writeFile(
          path_,
          earlier +
              R"({"paper":{"title":"a","abstract":"","arxiv_id":"1"},"decision":"REJECT","explanation":"no"})"
              "\n"
              "not json\n"
              R"({"paper":{"title":"e","abstract":"","arxiv_id":"2"},"decision":"ERROR","explanation":""})"
              "\n"
              R"({"paper":{"title":"b","abstract":"","arxiv_id":"3"},"decision":"ACCEPT","explanation":"yes"})"
              "\n"
              R"({"paper":{"title":"torn","abst)")
          .ok());

  // Past the old record come a (REJECT), a line that is not JSON, e (ERROR), b (ACCEPT) and a last
  // line cut off in the middle. Just a and b reach a list; the others are passed over without
  // failing the read.
  auto data = readFallbackDecisions(path_, earlier.size());

  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(titles(data->accepted), Titles{"b"});
  EXPECT_EQ(titles(data->rejected), Titles{"a"});
  EXPECT_EQ(data->rejected[0].explanation, "no");
  EXPECT_EQ(titles(readFallbackDecisions(path_, 0)->accepted), (Titles{"old", "b"}));
  // Here a missing file is a success with two empty lists, while processJsonFile reports an error
  // for one.
  auto none = readFallbackDecisions(dir_.file("missing.fallback"), 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->accepted.empty() && none->rejected.empty());
}

}  // namespace
}  // namespace quorlane::lib
