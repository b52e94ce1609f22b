/*
 * Checks how a new run takes over what an earlier one left behind. loadEarlierVerdicts gathers
 * accepted and rejected records from the results file and the fallback file next to it, and
 * matchEarlierVerdicts hands them to the papers of the current list. A file that cannot be read
 * must give an error that names it, and stay unchanged. When a run starts afresh,
 * moveLeftoverResults renames a file with verdicts, or one it cannot read, to a name not yet in
 * use.
 */
#include "storage/resume.hpp"

#include "base/files.hpp"
#include "scoped.hpp"
#include "storage/results_file.hpp"
#include "storage/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace quorlane::storage {
namespace {

using testing::HasSubstr;

// The id comes first here, although the title is the first member of the paper. Both are strings,
// so swapped arguments would compile without complaint.
models::Paper paper(std::string id, std::string title) {
  return {.title = std::move(title), .abstract = "abstract", .arxivId = std::move(id)};
}

models::Result verdict(std::string id, std::string title, std::string decision,
                       std::string explanation = "why") {
  return {.paper = paper(std::move(id), std::move(title)),
          .decision = std::move(decision),
          .explanation = std::move(explanation)};
}

// The explanation of the verdict kept for each paper, or "-" for none.
std::vector<std::string> keptExplanations(std::span<const models::Paper> papers,
                                          const std::vector<models::Result>& verdicts) {
  std::vector<std::string> out;
  // The result has one entry per paper, in list order, and an entry is empty where the paper has
  // to be judged anew.
  for (const auto& kept : matchEarlierVerdicts(papers, verdicts)) {
    out.push_back(kept ? kept->explanation : "-");
  }
  return out;
}

TEST(MatchEarlierVerdicts, KeepsAVerdictOnlyForTheSameIdAndTitleOncePerListing) {
  const std::vector<models::Paper> list = {paper("1", "One"), paper("2", "Two"), paper("1", "One"),
                                           paper("3", "Three, revised"), paper("4", "Four")};
  // Each near miss fails on one half of the key: paper 3 has its id but an older title, and "Two"
  // under id 9 has the title but another id. Paper 2 is listed once, so the second of its verdicts
  // is left over.
  const std::vector<models::Result> verdicts = {
      verdict("1", "One", "ACCEPT", "first"),     verdict("3", "Three", "REJECT", "old title"),
      verdict("9", "Two", "ACCEPT", "other id"),  verdict("2", "Two", "REJECT", "two"),
      verdict("2", "Two", "REJECT", "two again"),
  };
  // The listed-twice paper has one verdict: its first listing keeps it, the second is judged.
  EXPECT_EQ(keptExplanations(list, verdicts),
            (std::vector<std::string>{"first", "two", "-", "-", "-"}));

  std::vector<models::Result> twice = verdicts;
  twice.push_back(verdict("1", "One", "ACCEPT", "second"));
  // With two verdicts for the paper listed twice, both listings are served, in the order of the
  // verdicts: "first" for the first, "second" for the third entry.
  EXPECT_EQ(keptExplanations(list, twice),
            (std::vector<std::string>{"first", "two", "second", "-", "-"}));
  EXPECT_EQ(keptExplanations({}, verdicts), std::vector<std::string>{});

  // Of the first four (those of the results file), the two that no paper claims.
  std::vector<std::string> unmatched;
  // The limit of 4 ends the search before "two again", the fifth verdict, which is also unclaimed
  // but lies past the range asked for.
  for (const auto& verdict : unmatchedVerdicts(list, verdicts, 4)) {
    unmatched.push_back(verdict.explanation);
  }
  EXPECT_EQ(unmatched, (std::vector<std::string>{"old title", "other id"}));
}

class EarlierRunTest : public testing::Test {
 protected:
  void SetUp() override { results_ = dir_ + "/temp_output.json"; }

  // A failed ASSERT returns from the function it is in, so this has to return void. It ends
  // write() but not the test that called it.
  void write(const std::string& path, std::string_view text) {
    ASSERT_TRUE(writeFile(path, text).ok()) << path;
  }
  std::string content(const std::string& path) {
    auto text = readFile(path);
    // The marker keeps a missing file apart from an empty one, which matters where a test expects
    // the content to be empty text.
    return text.ok() ? *text : "(unreadable)";
  }

  testing_support::ScopedTempDir tempDir_{"earlier-run"};
  std::string dir_ = tempDir_.path();
  std::string results_;
};

TEST_F(EarlierRunTest, NoResultsFileMeansNothingEarlierEvenWithAFallbackFile) {
  // The fallback line is a good verdict, yet it must not count: without a results file there is no
  // earlier run to continue.
  write(results_ + ".fallback", encodeResultLine(verdict("1", "One", "ACCEPT")));
  auto earlier = loadEarlierVerdicts(results_);
  ASSERT_TRUE(earlier.ok()) << earlier.error().message();
  EXPECT_FALSE(earlier->found);
  EXPECT_TRUE(earlier->verdicts.empty());
}

TEST_F(EarlierRunTest, TakesVerdictsOfBothFilesAndSkipsErrorsAndBadFallbackLines) {
  models::OrganizedResults data{
      .accepted = std::vector{verdict("1", "One", "ACCEPT", "a")},
      .rejected = std::vector{verdict("2", "Two", "REJECT", "r")},
      .errors = std::vector{verdict("3", "Three", "ERROR", "e"), verdict("4", "Four", "accept")},
  };
  write(results_, encodeResults(data).text);
  // Six lines: 1 and 5 are verdicts, 2 is not JSON, 3 is an error record, 4 has no paper and 6 is
  // cut short.
  const std::string fallback = encodeResultLine(verdict("5", "Five", "REJECT", "f1")) +
                               "not json\n" + encodeResultLine(verdict("6", "Six", "ERROR")) +
                               R"({"decision":"ACCEPT","explanation":"no paper"})" + "\n" +
                               encodeResultLine(verdict("7", "Seven", "ACCEPT", "f2")) +
                               R"({"paper":{"title":"Torn)";
  write(results_ + ".fallback", fallback);

  auto earlier = loadEarlierVerdicts(results_);
  ASSERT_TRUE(earlier.ok()) << earlier.error().message();
  EXPECT_TRUE(earlier->found);
  std::vector<std::string> explanations;
  for (const auto& v : earlier->verdicts) {
    explanations.push_back(v.explanation);
  }
  EXPECT_EQ(explanations, (std::vector<std::string>{"a", "r", "f1", "f2"}));
  ASSERT_EQ(earlier->skipped.size(), 3u);
  EXPECT_EQ(earlier->skipped[0].number, 2u);
  EXPECT_EQ(earlier->skipped[1].number, 4u);
  EXPECT_EQ(earlier->skipped[1].why.message(), "the record has no paper");
  EXPECT_EQ(earlier->skipped[2].number, 6u);
  EXPECT_EQ(earlier->skipped[2].why.message(), "unexpected end of JSON input");
}

TEST_F(EarlierRunTest, AResultsFileThatDoesNotReadSaysWhatIsWrongAndStaysUntouched) {
  const std::string aRecord =
      R"({"paper":{"title":"T","abstract":"","arxiv_id":"1"},"decision":"ACCEPT","explanation":""})";
  // Each text fails at a different depth: broken JSON, a wrong outer type, no known list, a list
  // of the wrong type, and records without a paper. The last kind is named by list and by position
  // from 1, so "record 2" is the one after the good record.
  const std::pair<std::string, std::string> cases[] = {
      {"{\n  \"accepted\": [\n    {\n", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {"accepted: yes", "invalid JSON at offset 0"},
      {"[" + aRecord + "]", "cannot unmarshal array into OrganizedResults of type object"},
      {"null", "cannot unmarshal null into OrganizedResults of type object"},
      {R"({"status": []})", "not a results file: it has no accepted, rejected or errors list"},
      {R"({"accepted": {}})", "cannot unmarshal object into OrganizedResults.accepted"},
      {R"({"accepted": [)" + aRecord + R"(, {"decision": "REJECT"}]})",
       "record 2 of the accepted list has no paper"},
      {R"({"rejected": [null]})", "record 1 of the rejected list has no paper"},
      {R"({"errors": [{"paper": "x"}]})", "record 1 of the errors list has no paper"},
  };
  for (const auto& [text, why] : cases) {
    write(results_, text);
    auto earlier = loadEarlierVerdicts(results_);
    ASSERT_FALSE(earlier.ok()) << text;
    EXPECT_THAT(earlier.error().message(), HasSubstr(results_ + ": " + why)) << text;
    // Reading must not repair or replace the file, as the user may still want to rescue it.
    EXPECT_EQ(content(results_), text);
  }

  ASSERT_EQ(::unlink(results_.c_str()), 0);
  // A directory under the same name exists but cannot be read as a file. That must be an error and
  // not count as nothing earlier, or a run would start as if there were no results.
  ASSERT_EQ(::mkdir(results_.c_str(), 0755), 0);
  auto directory = loadEarlierVerdicts(results_);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), results_ + ": read " + results_ + ": is a directory");
}

TEST_F(EarlierRunTest, AnUnreadableFallbackFileIsAnError) {
  // The results file has to be there and readable, or loading would end before it came to the
  // fallback file.
  ASSERT_TRUE(initializeResultsFile(results_).ok());
  ASSERT_EQ(::mkdir((results_ + ".fallback").c_str(), 0755), 0);
  auto earlier = loadEarlierVerdicts(results_);
  ASSERT_FALSE(earlier.ok());
  EXPECT_THAT(earlier.error().message(), testing::StartsWith(results_ + ".fallback: read "));
}

TEST_F(EarlierRunTest, ALeftoverWithVerdictsOrUnreadableTakesTheFirstFreePreviousName) {
  const std::string previous = results_ + ".previous";
  // The first name is taken in advance, so the move has to go on to ".2" and leave this text
  // alone.
  write(previous, "older");
  ASSERT_TRUE(initializeResultsFile(results_).ok());
  // An error record alone gives nothing worth keeping, so the file is neither moved nor reported.
  ASSERT_TRUE(saveResult(verdict("1", "One", "ERROR"), results_).ok());
  auto none = moveLeftoverResults(results_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value()) << "a document without verdicts stays";

  ASSERT_TRUE(saveResult(verdict("2", "Two", "ACCEPT"), results_).ok());
  ASSERT_TRUE(saveResult(verdict("3", "Three", "REJECT"), results_).ok());
  const std::string leftover = content(results_);
  auto moved = moveLeftoverResults(results_);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  ASSERT_TRUE(moved->has_value());
  // The document holds three records, but the error is not counted. The comparison with the saved
  // text below shows that it is still carried along.
  EXPECT_EQ((*moved)->verdicts, 2u);
  EXPECT_FALSE((*moved)->unreadable);
  EXPECT_EQ((*moved)->keptAs, previous + ".2");
  EXPECT_EQ(content(previous), "older");
  EXPECT_EQ(content(previous + ".2"), leftover);
  EXPECT_EQ(::access(results_.c_str(), F_OK), -1);

  // After the move there is no results file, and that is a normal result without a value, not an
  // error.
  auto missing = moveLeftoverResults(results_);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  write(results_, "not json");
  auto corrupt = moveLeftoverResults(results_);
  ASSERT_TRUE(corrupt.ok());
  ASSERT_TRUE(corrupt->has_value());
  // What cannot be read may still hold work, so it is moved aside whole and marked, and takes the
  // next free name.
  ASSERT_TRUE((*corrupt)->unreadable);
  EXPECT_EQ((*corrupt)->keptAs, previous + ".3");
  EXPECT_EQ(content(previous + ".3"), "not json");
  EXPECT_EQ(content(previous + ".2"), leftover);
}

}  // namespace
}  // namespace quorlane::storage
