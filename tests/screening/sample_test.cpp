/*
 * Checks how a sample of papers is drawn and how its CSV sheet comes back as labels. The titles
 * give a seed, the seed fixes which list positions are drawn, and renderSample writes the papers
 * as rows with an empty label column. The last two tests close the loop: a filled-in sheet goes
 * through parseLabels, and labelPapers joins its rows to the papers in memory.
 */
#include "screening/sample.hpp"

#include "screening/labels.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

namespace quorlane::screening {
namespace {

std::vector<models::Paper> titled(std::initializer_list<const char*> titles) {
  std::vector<models::Paper> papers;
  for (const char* title : titles) {
    papers.push_back({.title = title, .abstract = "About it.", .arxivId = ""});
  }
  return papers;
}

TEST(Sample, SeedIsDecidedByTheTitlesInOrder) {
  const auto list = titled({"Alpha", "Beta", "Gamma"});
  EXPECT_EQ(seedFromTitles(list), seedFromTitles(titled({"Alpha", "Beta", "Gamma"})));
  auto otherIds = list;
  otherIds[0].arxivId = "2401.00001";
  otherIds[1].abstract = "Else.";
  EXPECT_EQ(seedFromTitles(otherIds), seedFromTitles(list)) << "only the titles count";
  // Order, a changed character and a missing title must each change the seed. The last two lists
  // join to the same text as the original, AlphaBetaGamma, and also hold three titles, so the seed
  // has to depend on where one title ends and the next begins.
  const std::uint64_t others[] = {
      seedFromTitles(titled({"Alpha", "Gamma", "Beta"})),
      seedFromTitles(titled({"Alpha", "Beta", "Gamma!"})),
      seedFromTitles(titled({"Alpha", "Beta"})),
      seedFromTitles(titled({"AlphaBeta", "", "Gamma"})),
      seedFromTitles(titled({"Alpha", "BetaGamma", ""})),
  };
  for (const std::uint64_t other : others) {
    EXPECT_NE(other, seedFromTitles(list));
  }
}

TEST(Sample, DrawIsFixedBySeedDistinctSortedAndAllWhenFewer) {
  // Pinned, as a separate SplitMix64 and partial Fisher–Yates shuffle written apart from this
  // code also give: a user who draws again from the same list gets the same papers on any build.
  EXPECT_EQ(drawSample(10, 3, 42), (std::vector<std::size_t>{2, 3, 4}));
  EXPECT_NE(drawSample(1000, 5, 42), drawSample(1000, 5, 43));
  // Asking for more than there is gives every position, 0 to 2, and no error or repeat.
  EXPECT_EQ(drawSample(3, 5, 7), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(drawSample(3, 3, 7), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_TRUE(drawSample(0, 5, 7).empty());
  const std::vector<std::size_t> drawn = drawSample(50'000, 10'000, 1);
  ASSERT_EQ(drawn.size(), 10'000u);
  EXPECT_TRUE(std::is_sorted(drawn.begin(), drawn.end()));
  // A set drops repeats, so equal sizes mean that no position was drawn twice.
  EXPECT_EQ(std::set<std::size_t>(drawn.begin(), drawn.end()).size(), drawn.size());
  EXPECT_LT(drawn.back(), 50'000u);
}

TEST(Sample, EveryPaperIsAsLikelyToBeDrawn) {
  // One of four, over 4,000 seeds: each about 1,000 times (a standard deviation is about 27).
  std::array<int, 4> counts{};
  // The seeds are fixed, so the counts are the same on each run. The allowed 150 is over five
  // standard deviations: a fair draw fits easily, while a skewed one falls outside.
  for (std::uint64_t seed = 0; seed < 4000; ++seed) {
    ++counts[drawSample(4, 1, seed).front()];
  }
  for (const int count : counts) {
    EXPECT_NEAR(count, 1000, 150);
  }
}

TEST(Sample, FileReadsBackAsLabelsOnceLabelled) {
  std::vector<models::Paper> papers = {
      {.title = "Plain", .abstract = "One line.", .arxivId = "2401.00001"},
      {.title = "Commas, \"quotes\"", .abstract = "Two\nlines.", .arxivId = "2401.00002"},
      {.title = "=HYPERLINK(\"x\")", .abstract = "-1 is less", .arxivId = ""},
  };
  const std::string file = renderSample(papers);
  // Cells that begin with = or - get a leading apostrophe, which makes a spreadsheet take them as
  // text and not as a formula. The third paper has no arXiv id, so its match below has to work in
  // spite of that apostrophe.
  EXPECT_EQ(file,
            "title,arxiv_id,abstract,label_included,sample\r\n"
            "Plain,2401.00001,One line.,,1\r\n"
            "\"Commas, \"\"quotes\"\"\",2401.00002,\"Two\nlines.\",,1\r\n"
            "\"'=HYPERLINK(\"\"x\"\")\",,'-1 is less,,1\r\n");
  // Unlabelled, it holds no label yet; labelled, every row matches its paper as sampled.
  const auto unlabelled = parseLabels(file, "check.csv");
  ASSERT_TRUE(unlabelled.ok()) << unlabelled.error().message();
  EXPECT_EQ(unlabelled->size(), 0u);
  std::string labelled = file;
  // The search resumes at the place just changed. There the text now reads ",0,1", which no longer
  // matches, so the loop moves on to the next row.
  for (std::size_t at = labelled.find(",,1\r\n"); at != std::string::npos;
       at = labelled.find(",,1\r\n", at)) {
    labelled.replace(at, 5, ",0,1\r\n");
  }
  const auto labels = parseLabels(labelled, "check.csv");
  ASSERT_TRUE(labels.ok()) << labels.error().message();
  const PaperLabels matched = labelPapers(*labels, papers);
  EXPECT_EQ(matched.labels, std::vector<Label>(3, Label::notRelevant));
  EXPECT_EQ(matched.sampled, std::vector<bool>(3, true));
}

TEST(Sample, RecordIdsComeFirstWhenSomePaperHasOne) {
  std::vector<models::Paper> papers = titled({"Alpha", "Beta"});
  papers[0].recordId = "-17";  // an identifier is written as it is, to match back
  EXPECT_EQ(renderSample(papers),
            "record_id,title,arxiv_id,abstract,label_included,sample\r\n"
            "-17,Alpha,,About it.,,1\r\n"
            ",Beta,,About it.,,1\r\n");
  papers[1].title = "Other";  // matched by its record id all the same
  const auto labels =
      parseLabels("record_id,title,label_included,sample\r\n-17,Renamed,1,1\r\n", "check.csv");
  ASSERT_TRUE(labels.ok()) << labels.error().message();
  // The row's title, Renamed, is not Alpha, so it is the id -17 that joins it to the first paper.
  // The second paper has no row and comes out unlabelled and unsampled.
  const PaperLabels matched = labelPapers(*labels, papers);
  EXPECT_EQ(matched.labels, (std::vector<Label>{Label::relevant, Label::none}));
  EXPECT_EQ(matched.sampled, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace quorlane::screening
