#include "screening/report.hpp"

#include "base/files.hpp"
#include "scoped.hpp"

#include <gtest/gtest.h>

namespace quorlane::screening {
namespace {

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
  void SetUp() override {
    ASSERT_TRUE(labels_.add({"2401.00001", "", true, 2}).ok());
    ASSERT_TRUE(labels_.add({"2401.00002", "", true, 3}).ok());
    ASSERT_TRUE(labels_.add({"2401.00003", "", false, 4}).ok());
    ASSERT_TRUE(labels_.add({"2401.00004", "", true, 5}).ok());
    ASSERT_TRUE(labels_.add({"", "Never Judged", true, 6}).ok());
    ASSERT_TRUE(labels_.add({"9999.99999", "", false, 7}).ok());
    papers_ = {
        {"Kept", "An abstract.", "2401.00001"},      {"Lost", "An abstract.", "2401.00002"},
        {"Dropped", "An abstract.", "2401.00003"},   {"Failed", "An abstract.", "2401.00004"},
        {"Never Judged", "An abstract.", ""},        {"Lost", "An abstract.", "2401.00002"},
        {"Unlabelled", "An abstract.", "2401.00009"}};
    decisions_.accepted = {record("Kept", "2401.00001", "Fits."),
                           record("Unlabelled", "2401.00009", "Fits too.")};
    decisions_.rejected = {record("Dropped", "2401.00003", "Off topic."),
                           record("Lost", "2401.00002", "Not a [review]."),
                           record("Lost", "2401.00002", "Still not.")};
    errors_ = {record("Failed", "2401.00004", "failed after 3 attempts: 500 Internal")};
  }

  Screening screened() {
    return screen(labelPapers(labels_, papers_), papers_, decisions_, errors_);
  }

  Labels labels_;
  std::vector<models::Paper> papers_;
  lib::DecisionData decisions_;
  std::vector<models::Result> errors_;
};

TEST_F(ScreeningTest, SectionAndConsoleLine) {
  const Screening s = screened();
  EXPECT_EQ(labelsLine(s),
            "Labels: 6 of 7 papers labelled; recall 33.3% (1 of 3 relevant papers accepted), "
            "specificity 100.0%, precision 100.0%, work saved 75.0%");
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
  const std::string section = formatSection(screened(), "| setup | recall |\n|---|---|\n\n");
  EXPECT_NE(section.find("no label\n\n| setup | recall |\n|---|---|\n\n| | relevant |"),
            std::string::npos);
}

TEST_F(ScreeningTest, RecordsStandForThePapersInListOrder) {
  const RunVerdicts run = verdictsOf(papers_, decisions_, errors_);
  EXPECT_EQ(run.verdicts, (std::vector<Verdict>{Verdict::accepted, Verdict::rejected,
                                                Verdict::rejected, Verdict::none, Verdict::none,
                                                Verdict::rejected, Verdict::accepted}));
  EXPECT_EQ(run.records[1]->explanation, "Not a [review].");
  EXPECT_EQ(run.records[5]->explanation, "Still not.");
  EXPECT_EQ(run.records[3]->explanation, "failed after 3 attempts: 500 Internal");
  EXPECT_EQ(run.records[4], nullptr);
}

TEST_F(ScreeningTest, SectionIsAddedAfterTheReportAsItStands) {
  const testing_support::ScopedTempDir dir("screening");
  const std::string path = dir.file("papers.md");
  ASSERT_TRUE(writeFile(path, "# Accepted Papers\n\n# Rejected Papers\n\n").ok());
  const std::string section = formatSection(screened());
  ASSERT_TRUE(appendSection(path, section).ok());
  EXPECT_EQ(*readFile(path), "# Accepted Papers\n\n# Rejected Papers\n\n" + section);
  const Status missing = appendSection(dir.file("no/such/papers.md"), section);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("no/such/papers.md"), std::string::npos);
}

}  // namespace
}  // namespace quorlane::screening
