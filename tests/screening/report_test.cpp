/*
 * Follows one small run from labels, papers, decisions and errors to the Markdown section and the
 * console line. The fixture holds these inputs, and screened() matches the labels to the papers
 * before screen joins them with the verdicts. The estimate for the rejected pile and the agreement
 * between models are also tested on their own values, without the fixture. The last test appends
 * the finished section to a report on disk.
 */
#include "screening/report.hpp"

#include "base/files.hpp"
#include "scoped.hpp"

#include <gtest/gtest.h>

namespace quorlane::screening {
namespace {

// The decision stays empty because the verdict follows from the list that holds the record,
// accepted or rejected. For entries of errors_ the explanation carries the failure message.
models::Result record(std::string title, std::string id, std::string explanation) {
  return {
      .paper = {.title = std::move(title), .abstract = "An abstract.", .arxivId = std::move(id)},
      .decision = "",
      .explanation = std::move(explanation)};
}

// Five papers: relevant and accepted, relevant and rejected twice over (listed twice), not
// relevant and rejected, relevant and failed, relevant and never judged; one more without a
// label.
class ScreeningTest : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works on half-filled
  // labels.
  void SetUp() override {
    ASSERT_TRUE(labels_.add({"2401.00001", "", true, 2}).ok());
    ASSERT_TRUE(labels_.add({"2401.00002", "", true, 3}).ok());
    ASSERT_TRUE(labels_.add({"2401.00003", "", false, 4}).ok());
    ASSERT_TRUE(labels_.add({"2401.00004", "", true, 5}).ok());
    // Neither this row nor its paper has an identifier, so the two meet by title.
    ASSERT_TRUE(labels_.add({"", "Never Judged", true, 6}).ok());
    // No paper has this identifier. It is the one label row that the section reports as matching
    // no paper.
    ASSERT_TRUE(labels_.add({"9999.99999", "", false, 7}).ok());
    papers_ = {
        {"Kept", "An abstract.", "2401.00001"},      {"Lost", "An abstract.", "2401.00002"},
        {"Dropped", "An abstract.", "2401.00003"},   {"Failed", "An abstract.", "2401.00004"},
        {"Never Judged", "An abstract.", ""},        {"Lost", "An abstract.", "2401.00002"},
        {"Unlabelled", "An abstract.", "2401.00009"}};
    // The accepted paper without a label must stay out of the figures: precision is 1 of 1, not 1
    // of 2.
    decisions_.accepted = {record("Kept", "2401.00001", "Fits."),
                           record("Unlabelled", "2401.00009", "Fits too.")};
    // The order differs from papers_ on purpose of matching: Dropped comes first here but third in
    // the list. The two Lost records differ only in their explanation, which shows which record
    // went to which listing.
    decisions_.rejected = {record("Dropped", "2401.00003", "Off topic."),
                           record("Lost", "2401.00002", "Not a [review]."),
                           record("Lost", "2401.00002", "Still not.")};
    errors_ = {record("Failed", "2401.00004", "failed after 3 attempts: 500 Internal")};
  }

  Screening screened() {
    // The labels and the verdicts are both lined up with papers_ by position, so the same list has
    // to be passed to both calls.
    return screen(labelPapers(labels_, papers_), papers_, decisions_, errors_);
  }

  Labels labels_;
  std::vector<models::Paper> papers_;
  lib::DecisionData decisions_;
  std::vector<models::Result> errors_;
};

TEST_F(ScreeningTest, SectionAndConsoleLine) {
  const Screening s = screened();
  // Recall is 1 of 3, not 1 of 5: Failed and Never Judged are relevant but have no verdict and
  // stay out of the measures. Lost counts twice because it is listed twice. Work saved is 3
  // rejected of 4 judged.
  EXPECT_EQ(labelsLine(s),
            "Labels: 6 of 7 papers labelled; recall 33.3% (1 of 3 relevant papers accepted), "
            "specificity 100.0%, precision 100.0%, work saved 75.0%");
  // With TP 1, FP 0, FN 2 and TN 1, F1 is 2/(2 + 2) = 0.500 and MCC is 1/sqrt(1*3*1*3) = 0.333.
  // Kappa has observed agreement 2/4 and chance (1*3 + 3*1)/16 = 3/8, giving 0.20. WSS is 75.0% -
  // 66.7% = 8.3%.
  EXPECT_EQ(formatSection(s),
            "# Screening against labels\n"
            "\n"
            "Labelled: 6 papers of this run; 1 label rows match no paper; 1 papers have no label\n"
            "\n"
            "| | relevant | not relevant |\n"
            "|---|---|---|\n"
            "| accepted | 1 | 0 |\n"
            "| rejected | 2 | 1 |\n"
            "| not judged | 2 | 0 |\n"
            "\n"
            "| measure | value |\n"
            "|---|---|\n"
            "| recall | 33.3% |\n"
            "| specificity | 100.0% |\n"
            "| precision | 100.0% |\n"
            "| F1 | 0.500 |\n"
            "| MCC | 0.333 |\n"
            "| Cohen's kappa | 0.20 |\n"
            "| work saved | 75.0% |\n"
            "| WSS at this recall | 8.3% |\n"
            "\n"
            "## Relevant papers the model rejected (2)\n"
            "\n"
            "### [Lost](https://arxiv.org/abs/2401.00002)\n"
            "**arXiv ID:** 2401.00002\n"
            "\n"
            "**Decision Explanation:**\n"
            "Not a [review].\n"
            "\n"
            "---\n"
            "\n"
            "### [Lost](https://arxiv.org/abs/2401.00002)\n"
            "**arXiv ID:** 2401.00002\n"
            "\n"
            "**Decision Explanation:**\n"
            "Still not.\n"
            "\n"
            "---\n"
            "\n"
            "## Relevant papers without a verdict (2)\n"
            "\n"
            "### [Failed](https://arxiv.org/abs/2401.00004)\n"
            "**arXiv ID:** 2401.00004\n"
            "\n"
            "**Decision Explanation:**\n"
            "failed after 3 attempts: 500 Internal\n"
            "\n"
            "---\n"
            "\n"
            // A paper with no arXiv id, DOI or link has a heading without a link.
            "### Never Judged\n"
            "\n"
            "**Decision Explanation:**\n"
            "\n"
            "\n"
            "---\n"
            "\n");
}

TEST_F(ScreeningTest, ExtraBlockStandsBeforeTheConfusionTable) {
  // The block is inserted as given, so it has to bring its own closing blank line; without it the
  // confusion table would run on from the block.
  const std::string section = formatSection(screened(), "| setup | recall |\n|---|---|\n\n");
  EXPECT_NE(section.find("no label\n\n| setup | recall |\n|---|---|\n\n| | relevant |"),
            std::string::npos);
}

TEST_F(ScreeningTest, RecordsStandForThePapersInListOrder) {
  // Papers 1 and 5 are the same paper listed twice, and the rejected records are handed out in
  // order: the first listing gets the first explanation, the second the other.
  const RunVerdicts run = verdictsOf(papers_, decisions_, errors_);
  EXPECT_EQ(run.verdicts, (std::vector<Verdict>{Verdict::accepted, Verdict::rejected,
                                                Verdict::rejected, Verdict::none, Verdict::none,
                                                Verdict::rejected, Verdict::accepted}));
  EXPECT_EQ(run.records[1]->explanation, "Not a [review].");
  EXPECT_EQ(run.records[5]->explanation, "Still not.");
  // A failed paper and one never judged both have Verdict::none. They differ in the record: the
  // failure keeps its message, while the other has a null pointer that must be checked before use.
  EXPECT_EQ(run.records[3]->explanation, "failed after 3 attempts: 500 Internal");
  EXPECT_EQ(run.records[4], nullptr);
}

// Dropped (not relevant) and Lost (relevant, listed twice) were drawn from the rejected papers,
// and so was Kept, which this run accepted and so is not in the pile.
TEST_F(ScreeningTest, SampledRowsBoundWhatTheRejectedPileHolds) {
  Labels sampled;
  // The last value marks the row as sampled; the two empty strings before it only fill the places
  // in between.
  ASSERT_TRUE(sampled.add({"2401.00001", "", true, 2, "", "", true}).ok());
  ASSERT_TRUE(sampled.add({"2401.00002", "", true, 3, "", "", true}).ok());
  ASSERT_TRUE(sampled.add({"2401.00003", "", false, 4, "", "", true}).ok());
  // Failed is relevant but not sampled, and it has no verdict either, so it adds nothing to the
  // pile's counts.
  ASSERT_TRUE(sampled.add({"2401.00004", "", true, 5}).ok());
  const Screening s = screen(labelPapers(sampled, papers_), papers_, decisions_, errors_);
  // The pile counts listings, not label rows: Dropped and the two Lost make 3 sampled, 2 of them
  // relevant, out of 3 rejected.
  ASSERT_TRUE(s.rejectedPile.has_value());
  // 2 of 3: about 2 of the 3 rejected; the bound 0.95^(1/3) = 0.983 of 3 rounds up to 3.
  EXPECT_NE(formatSection(s).find(
                "| WSS at this recall | 8.3% |\n\n"
                "## The rejected pile\n\n"
                "2 of 3 sampled rejected papers are relevant: about 2 relevant papers among the 3 "
                "rejected, at most 3 with 95% confidence\n\n"
                "## Relevant papers the model rejected (2)\n"),
            std::string::npos)
      << formatSection(s);
  EXPECT_FALSE(screened().rejectedPile.has_value()) << "no sampled row, no such part";
}

// The estimate is relevant/sampled times rejected, rounded up: 1 of 3 over 10 papers is 3.3 and
// gives 4. A product that is already whole must stay as it is, so 44 of 45 over 90 gives 88 and
// not 89. With nothing sampled the estimate is 0 and the bound is the whole pile, which avoids a
// division by zero.
TEST(RejectedPile, EstimateAndBoundAreTheSampledShareScaledAndRoundedUp) {
  struct Case {
    RejectedPile pile;
    std::size_t estimate;
    std::size_t atMost;
  };
  // The one-sided 95% upper bounds: 2 of 200 is 0.03114 (x 5000 = 155.7), 0 of 10 is
  // 1 - 0.05^(1/10) = 0.2589 (x 40 = 10.4), 1 of 6 is 0.5818 (x 6 = 3.5), 44 of 45 is 0.9989
  // (x 90 = 89.9), 1 of 3 is 0.8646 (x 10 = 8.6); all relevant is 1, and nothing sampled bounds
  // nothing.
  const Case cases[] = {
      {{.sampled = 200, .relevant = 2, .rejected = 5000}, 50, 156},
      {{.sampled = 10, .relevant = 0, .rejected = 40}, 0, 11},
      {{.sampled = 6, .relevant = 1, .rejected = 6}, 1, 4},
      {{.sampled = 45, .relevant = 44, .rejected = 90}, 88, 90},
      {{.sampled = 10, .relevant = 10, .rejected = 40}, 40, 40},
      {{.sampled = 0, .relevant = 0, .rejected = 7}, 0, 7},
      {{.sampled = 3, .relevant = 1, .rejected = 10}, 4, 9},
  };
  for (const Case& c : cases) {
    // The cases have no name, so the trace puts the pile's counts into the message of a failed
    // comparison.
    SCOPED_TRACE(testing::Message() << c.pile.relevant << " of " << c.pile.sampled);
    EXPECT_EQ(c.pile.estimate(), c.estimate);
    EXPECT_EQ(c.pile.atMost(), c.atMost);
  }
}

TEST(SetupTable, AgreementBetweenModelsOverThePapersEveryOneDecided) {
  const Verdict a = Verdict::accepted;
  const Verdict r = Verdict::rejected;
  const Verdict none = Verdict::none;
  // Paper 5 is left out, as model a has no verdict on it. Over papers 1 to 4:
  // a-b: observed 3/4, chance 2/4*1/4 + 2/4*3/4 = 1/2, kappa 0.50;
  // a-c: observed 3/4, chance 2/4*3/4 + 2/4*1/4 = 1/2, kappa 0.50;
  // b-c: observed 2/4, chance 1/4*3/4 + 3/4*1/4 = 3/8, kappa (1/2 - 3/8)/(5/8) = 0.20.
  const SetupRow models[] = {{.name = "a", .verdicts = {a, a, r, r, none}},
                             {.name = "b", .verdicts = {a, r, r, r, r}},
                             {.name = "c", .verdicts = {a, a, r, a, r}}};
  // Each pair appears once, in the order of the rows, so three models give three values.
  EXPECT_EQ(formatAgreement(models),
            "Agreement between models (Cohen's kappa): a–b 0.50, a–c 0.50, b–c 0.20\n\n");
  // Two models that accept everything agree fully, but chance agreement is 1 as well. Kappa is
  // then 0/0 and prints as n/a, not as perfect agreement.
  const SetupRow alwaysYes[] = {{.name = "x", .verdicts = {a, a}},
                                {.name = "y", .verdicts = {a, a}}};
  EXPECT_EQ(formatAgreement(alwaysYes), "Agreement between models (Cohen's kappa): x–y n/a\n\n");
  // A single model forms no pair, so the whole line is dropped, heading included.
  EXPECT_EQ(formatAgreement(std::span(models, 1)), "");
}

TEST_F(ScreeningTest, SectionIsAddedAfterTheReportAsItStands) {
  const testing_support::ScopedTempDir dir("screening");
  const std::string path = dir.file("papers.md");
  // The report has to exist before the section is added; its text is compared again below to show
  // that appending leaves it unchanged.
  ASSERT_TRUE(writeFile(path, "# Accepted Papers\n\n# Rejected Papers\n\n").ok());
  const std::string section = formatSection(screened());
  ASSERT_TRUE(appendSection(path, section).ok());
  EXPECT_EQ(*readFile(path), "# Accepted Papers\n\n# Rejected Papers\n\n" + section);
  // The directory does not exist, so the file cannot be opened. The error must reach the caller
  // and name the path.
  const Status missing = appendSection(dir.file("no/such/papers.md"), section);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("no/such/papers.md"), std::string::npos);
}

}  // namespace
}  // namespace quorlane::screening
