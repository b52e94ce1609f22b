/*
 * Checks that filed results survive a stop at any moment, using a snapshot file and a journal of
 * single-record lines beside it. A ResultsJournal is given kept records first, then begin(), then
 * file() for each record, then finish(), which leaves one document and no journal. Between those
 * calls the tests read both files as a later run would, through loadResultsAndJournal,
 * loadEarlierVerdicts or moveLeftoverResults. Expected content is built from numbered records, so
 * a number fixes a record's title, list and size. The last test feeds the stream reader small
 * chunks and compares it with decodeResults.
 */
#include "storage/journal.hpp"

#include "base/files.hpp"
#include "scoped.hpp"
#include "storage/results_file.hpp"
#include "storage/resume.hpp"
#include "storage/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorlane::storage {
namespace {

// A file that is missing or cannot be read gives empty text, so a journal that is gone and one
// that is empty look alike here. Tests that care about the difference call exists().
std::string contentOf(const std::string& path) {
  auto text = readFile(path);
  return text.ok() ? *text : std::string();
}

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// Paper `i`, of a size that varies from paper to paper, judged by its number.
models::Result record(int i) {
  const char* decisions[] = {"ACCEPT", "REJECT", "ERROR"};
  // The decisions go round in threes: 0 is accepted, 1 rejected, 2 an error, 3 accepted again. The
  // abstract has 40 to 339 characters; for paper 9 it is 40 + 333 % 300 = 73. The explanation
  // holds characters that the encoder has to escape.
  return {.paper = {.title = fmt::format("Paper {}", i),
                    .abstract = std::string(static_cast<std::size_t>(40 + (i * 37) % 300), 'a'),
                    .arxivId = fmt::format("2401.{:05}", i)},
          .decision = decisions[i % 3],
          .explanation = fmt::format("Because <{}> & \"so\".", i)};
}

// The titles of every record the results file holds, as a reader sees it, sorted.
std::vector<std::string> titlesHeld(const std::string& path) {
  auto data = loadResultsAndJournal(path);
  EXPECT_TRUE(data.ok()) << data.error().message();
  std::vector<std::string> titles;
  if (data.ok()) {
    for (const auto* list : {&data->accepted, &data->rejected, &data->errors}) {
      // A list that is null in the document counts as an empty one.
      for (const models::Result& held : list->value_or(std::vector<models::Result>{})) {
        titles.push_back(held.paper.title);
      }
    }
  }
  // The order is that of text, so Paper 10 comes before Paper 2. Expected titles have to be sorted
  // the same way before they are compared.
  std::sort(titles.begin(), titles.end());
  return titles;
}

std::vector<std::string> titlesUpTo(int count) {
  std::vector<std::string> titles;
  for (int i = 0; i < count; ++i) {
    titles.push_back(fmt::format("Paper {}", i));
  }
  std::sort(titles.begin(), titles.end());
  return titles;
}

// The document of the records filed, each list in list order, as the store encodes it.
std::string documentOf(const std::vector<int>& places) {
  std::vector<int> sorted = places;
  std::sort(sorted.begin(), sorted.end());
  // All three lists are present even when nothing goes into them, so they are encoded as [] and
  // not as null. For papers 1 and 4, both rejected, the other two lists are [].
  models::OrganizedResults data{.accepted = std::vector<models::Result>{},
                                .rejected = std::vector<models::Result>{},
                                .errors = std::vector<models::Result>{}};
  for (int i : sorted) {
    const models::Result r = record(i);
    auto& list = listFor(r.decision) == ListName::accepted   ? data.accepted
                 : listFor(r.decision) == ListName::rejected ? data.rejected
                                                             : data.errors;
    list->push_back(r);
  }
  return encodeResults(data).text;
}

class JournalTest : public testing::Test {
 protected:
  // Members are initialized in the order of their declaration, so the directory has to stay first:
  // both paths below are built from it.
  testing_support::ScopedTempDir dir_{"journal"};
  std::string results_ = dir_.file("temp_output.json");
  std::string journal_ = results_ + ".journal";
};

// A kill can come after any write; after each filing the two files hold every record filed so
// far, and the snapshot is written anew now and then, not at every filing.
TEST_F(JournalTest, AfterEveryFilingTheSnapshotAndItsJournalHoldEveryRecordOnce) {
  ResultsJournal journal(results_);
  ASSERT_TRUE(journal.begin().ok());
  int snapshots = 0;
  int withJournal = 0;
  std::string snapshot = contentOf(results_);
  const int count = 60;
  for (int n = 0; n < count; ++n) {
    // Filed out of list order, as slots finish.
    const int place = (n * 7) % count;
    // 7 and 60 have no common factor, so the 60 steps visit each place once: 0, 7, 14 up to 56,
    // then 3, 10 and so on.
    auto filed = journal.file(static_cast<std::size_t>(place), record(place));
    ASSERT_TRUE(filed.ok()) << filed.error().message();
    EXPECT_EQ(*filed, FiledIn::resultsFile);
    std::vector<std::string> expected;
    for (int k = 0; k <= n; ++k) {
      expected.push_back(fmt::format("Paper {}", (k * 7) % count));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(titlesHeld(results_), expected) << "after filing " << n + 1;
    // A comparison adds 1 when true, so this counts the filings that changed the snapshot. The
    // next line but one counts those that left something in the journal.
    snapshots += contentOf(results_) != snapshot;
    snapshot = contentOf(results_);
    withJournal += !contentOf(journal_).empty();
  }
  // The bounds leave room to tune when the snapshot is rewritten: 3 to 11 rewrites in 60 filings,
  // with the journal in use after more than 30 of them.
  EXPECT_GT(snapshots, 2);
  EXPECT_LT(snapshots, 12);
  EXPECT_GT(withJournal, count / 2);

  ASSERT_TRUE(journal.finish().ok());
  std::vector<int> all(count);
  for (int i = 0; i < count; ++i) {
    all[static_cast<std::size_t>(i)] = i;
  }
  // Although filed out of order, the finished document must be byte for byte the one encoded in
  // list order.
  EXPECT_EQ(contentOf(results_), documentOf(all));
  EXPECT_FALSE(exists(journal_));
}

TEST_F(JournalTest, BytesWrittenStayWithinASmallMultipleOfTheFinalFile) {
  ResultsJournal journal(results_);
  ASSERT_TRUE(journal.begin().ok());
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(journal.file(static_cast<std::size_t>(i), record(i)).ok());
  }
  ASSERT_TRUE(journal.finish().ok());
  const std::size_t final = contentOf(results_).size();
  // Rewriting the whole document at each of 2000 filings would write about 1000 times its final
  // size, as the file is on average half grown. Staying under 4 times means that rewrites must
  // become rarer as the file grows.
  EXPECT_LT(journal.bytesWritten(), 4 * final) << "final size " << final;
}

TEST_F(JournalTest, ALastLineCutShortIsLeftOutAndNamedWhereverTheCutFalls) {
  ResultsJournal journal(results_);
  ASSERT_TRUE(journal.begin().ok());
  int filed = 0;
  std::size_t verdicts = 0;
  // When the journal is emptied into the snapshot is the store's choice, so the test files records
  // until the journal holds some. The limit of 20 below ends the loop if that never happens.
  while (filed < 2 || contentOf(journal_).empty()) {
    ASSERT_TRUE(journal.file(static_cast<std::size_t>(filed), record(filed)).ok());
    // Errors are not verdicts and a later run does not take them over, so they are left out of the
    // expected count.
    verdicts += listFor(record(filed).decision) != ListName::errors;
    ASSERT_LT(++filed, 20);
  }
  const std::string whole = contentOf(journal_);
  const auto lines = static_cast<std::size_t>(std::count(whole.begin(), whole.end(), '\n'));
  // The next record, not yet filed, supplies the cut line. Its loss must not change the number of
  // verdicts.
  const std::string line = encodeResultLine(record(filed));
  for (std::size_t cut = 1; cut < line.size(); cut += 17) {
    ASSERT_TRUE(writeFile(journal_, whole + line.substr(0, cut)).ok());
    auto earlier = loadEarlierVerdicts(results_);
    ASSERT_TRUE(earlier.ok()) << earlier.error().message();
    EXPECT_EQ(earlier->verdicts.size(), verdicts) << "cut at " << cut;
    // Lines are numbered from 1, so the cut line comes right after the whole ones. It is reported
    // here alone and not among the skipped lines, which stay empty.
    EXPECT_EQ(earlier->tornJournalLine, lines + 1) << "cut at " << cut;
    EXPECT_TRUE(earlier->skippedInJournal.empty());
  }
}

TEST_F(JournalTest, AJournalWhoseRecordsTheSnapshotHoldsCountsOnce) {
  // A kill after the snapshot took the journal's records and before the journal started again.
  models::OrganizedResults data{.accepted = std::vector<models::Result>{record(0), record(3)},
                                .rejected = std::vector<models::Result>{record(1)},
                                .errors = std::vector<models::Result>{}};
  ASSERT_TRUE(writeFile(results_, encodeResults(data).text).ok());
  // Papers 1 and 3 are in both files. Adding the journal without looking would give five titles
  // where three are expected.
  ASSERT_TRUE(writeFile(journal_, encodeResultLine(record(1)) + encodeResultLine(record(3))).ok());
  EXPECT_EQ(titlesHeld(results_), (std::vector<std::string>{"Paper 0", "Paper 1", "Paper 3"}));
  auto earlier = loadEarlierVerdicts(results_);
  ASSERT_TRUE(earlier.ok());
  EXPECT_EQ(earlier->verdicts.size(), 3u);

  // A journal with a record of its own is the journal of this snapshot: all of it counts.
  ASSERT_TRUE(writeFile(journal_, encodeResultLine(record(4))).ok());
  EXPECT_EQ(titlesHeld(results_),
            (std::vector<std::string>{"Paper 0", "Paper 1", "Paper 3", "Paper 4"}));
}

TEST_F(JournalTest, AStartKeepsTheKeptRecordsInListOrderAndDropsAnOldJournal) {
  // If begin() left this older journal in place, Paper 9 would turn up among the records of the
  // new run.
  ASSERT_TRUE(writeFile(journal_, encodeResultLine(record(9))).ok());
  ResultsJournal journal(results_);
  // Kept in the order 4, 1 on purpose. Both are rejected and share a list, so the document shows
  // that the place decides the order and not the order of the calls.
  journal.keep(4, record(4));
  journal.keep(1, record(1));
  ASSERT_TRUE(journal.begin().ok());
  EXPECT_EQ(contentOf(results_), documentOf({1, 4}));
  EXPECT_FALSE(exists(journal_));
  EXPECT_EQ(titlesHeld(results_), (std::vector<std::string>{"Paper 1", "Paper 4"}));
}

TEST_F(JournalTest, RecordsLargerThanAPieceOfTheKeptBlocksAreWrittenWhole) {
  models::Result big = record(0);
  // This is 1,572,864 characters, or 1.5 MiB. The record is filed at place 300, which is an
  // accepted one like record 0 itself, so the lists keep their usual pattern.
  big.paper.abstract = std::string((std::size_t{3} << 20) / 2, 'b');
  ResultsJournal journal(results_);
  ASSERT_TRUE(journal.begin().ok());
  for (int i = 0; i < 700; ++i) {  // filling pieces of the kept blocks past their end
    const models::Result r = i == 300 ? big : record(i);
    ASSERT_TRUE(journal.file(static_cast<std::size_t>(i), r).ok());
  }
  ASSERT_TRUE(journal.finish().ok());
  // documentOf() makes its records from their numbers and cannot include the big one, so the
  // expected document is built here with the same exchange at place 300.
  models::OrganizedResults data{.accepted = std::vector<models::Result>{},
                                .rejected = std::vector<models::Result>{},
                                .errors = std::vector<models::Result>{}};
  for (int i = 0; i < 700; ++i) {
    const models::Result r = i == 300 ? big : record(i);
    auto& list = listFor(r.decision) == ListName::accepted   ? data.accepted
                 : listFor(r.decision) == ListName::rejected ? data.rejected
                                                             : data.errors;
    list->push_back(r);
  }
  EXPECT_EQ(contentOf(results_), encodeResults(data).text);
}

TEST_F(JournalTest, ALeftoverSnapshotWithItsJournalIsMovedAsideAsOneDocument) {
  ResultsJournal journal(results_);
  ASSERT_TRUE(journal.begin().ok());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(journal.file(static_cast<std::size_t>(i), record(i)).ok());
  }
  // Without something in the journal the test would only show that one file is moved, not that two
  // are joined.
  ASSERT_FALSE(contentOf(journal_).empty());

  auto moved = moveLeftoverResults(results_);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  ASSERT_TRUE(moved->has_value());
  EXPECT_EQ((*moved)->verdicts, 4u);  // papers 0, 1, 3, 4; paper 2 is an error
  EXPECT_EQ((*moved)->keptAs, results_ + ".previous");
  EXPECT_FALSE(exists(results_));
  EXPECT_FALSE(exists(journal_));
  // Paper 2 is not counted as a verdict above, but its record must still be kept under the new
  // name.
  EXPECT_EQ(titlesHeld(results_ + ".previous"), titlesUpTo(5));
}

// The stream reader stands in for the whole-text decoder on the documents the store writes and
// leaves every other document to it.
TEST(ResultsStream, ReadsWhatDecodeResultsReadsOrFails) {
  const std::string full = documentOf({0, 1, 2, 3, 4, 5});
  models::Result voted = record(7);
  voted.votes = std::vector<models::Vote>{{"m/a", "ACCEPT", "fine", 1, 0.5}};
  const std::string withVotes =
      encodeResults({.accepted = std::vector<models::Result>{voted}, .rejected = {}, .errors = {}})
          .text;
  struct Case {
    std::string text;
    bool streams;
  };
  // The second member says whether the stream reader takes the document. It must decline keys that
  // repeat or differ only in case, unknown keys, text after the end, an outer array and a document
  // cut short.
  const Case cases[] = {
      {full, true},
      {withVotes, true},
      {R"({"accepted": [], "rejected": null})", true},
      {"{}", true},
      {R"({"accepted": [], "Accepted": []})", false},
      {R"({"accepted": [], "accepted": []})", false},
      {R"({"accepted": [], "notes": [1]})", false},
      {R"({"accepted": []} [])", false},
      {R"([])", false},
      {R"({"accepted": [)", false},
  };
  for (const Case& c : cases) {
    std::string_view rest = c.text;
    auto streamed = readResultsStream([&](char* buffer, std::size_t capacity) {
      // A few bytes at a time, so that every token meets a boundary somewhere.
      const std::size_t count = std::min({capacity, rest.size(), std::size_t{7}});
      std::copy_n(rest.data(), count, buffer);
      rest.remove_prefix(count);
      // Once the text is used up the count is 0, which tells the reader that the input has ended.
      return Result<std::size_t>(count);
    });
    EXPECT_EQ(streamed.ok(), c.streams) << c.text;
    auto decoded = decodeResults(c.text);
    if (streamed.ok() && decoded.ok()) {
      // Both results are encoded again and compared as text, which covers the lists, their order
      // and every member that the encoder writes.
      EXPECT_EQ(encodeResults(*streamed).text, encodeResults(*decoded).text) << c.text;
    }
  }
}

}  // namespace
}  // namespace quorlane::storage
