/*
 * Checks the path from labels and verdicts to printed figures: tally counts the pairs into a
 * Confusion, measure derives the ratios, and measureRows turns them into named text. Most figures
 * are compared as printed, so rounding and the n/a for an undefined ratio are tested along with
 * the arithmetic.
 */
#include "screening/measures.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorlane::screening {
namespace {

// Joins name and value of each row, so one comparison pins the names, their order and the rounded
// text together.
std::vector<std::string> formatted(const Confusion& c) {
  std::vector<std::string> values;
  for (const MeasureRow& row : measureRows(measure(c))) {
    values.push_back(std::string(row.name) + " " + row.value);
  }
  return values;
}

TEST(Tally, CountsLabelledPapersByVerdictAndLeavesTheOthersOut) {
  const Label r = Label::relevant;
  const Label n = Label::notRelevant;
  // The two vectors are paired by position. Relevant papers are at 0, 1, 2, 7 and 9: three
  // accepted, one rejected, one without a verdict. The accepted paper at 6 has no label and must
  // not show up as a false positive.
  const std::vector<Label> labels = {r, r, r, n, n, n, Label::none, r, n, r};
  const std::vector<Verdict> verdicts = {Verdict::accepted, Verdict::accepted, Verdict::rejected,
                                         Verdict::accepted, Verdict::rejected, Verdict::rejected,
                                         Verdict::accepted, Verdict::none,     Verdict::none,
                                         Verdict::accepted};
  const Confusion c = tally(labels, verdicts);
  EXPECT_EQ(c.truePositives, 3u);
  EXPECT_EQ(c.falsePositives, 1u);
  EXPECT_EQ(c.falseNegatives, 1u);
  EXPECT_EQ(c.trueNegatives, 2u);
  EXPECT_EQ(c.unjudgedRelevant, 1u);
  EXPECT_EQ(c.unjudgedNotRelevant, 1u);
  // Unjudged papers still count as labelled: 3 + 1 + 1 + 2 + 1 + 1 = 9, all but the one without a
  // label.
  EXPECT_EQ(c.labelled(), 9u);
}

TEST(Measures, OfAHandComputedMatrix) {
  // TP 44, FP 300, FN 1, TN 1359 (1704 papers):
  // recall 44/45 = 97.78%, specificity 1359/1659 = 81.92%, precision 44/344 = 12.79%,
  // F1 88/389 = 0.2262, MCC (44*1359 - 300)/sqrt(344*45*1659*1360) = 59496/186886.6 = 0.3184,
  // work saved 1360/1704 = 79.81%, WSS 79.81% - 2.22% = 77.59%; Cohen's kappa: observed
  // agreement 1403/1704 = 0.82336, chance (344*45 + 1360*1659)/1704^2 = 0.78238, kappa
  // (0.82336 - 0.78238)/(1 - 0.78238) = 0.1883.
  const Confusion c{
      .truePositives = 44, .falsePositives = 300, .falseNegatives = 1, .trueNegatives = 1359};
  EXPECT_EQ(formatted(c),
            (std::vector<std::string>{"recall 97.8%", "specificity 81.9%", "precision 12.8%",
                                      "F1 0.226", "MCC 0.318", "Cohen's kappa 0.19",
                                      "work saved 79.8%", "WSS at this recall 77.6%"}));
  // A setup that rejects most relevant papers saves less work than it loses: a negative WSS.
  const Confusion poor{
      .truePositives = 1, .falsePositives = 10, .falseNegatives = 9, .trueNegatives = 0};
  // Work saved is 9/20 = 45% and recall 1/10, so WSS is 45% - 90% = -45%. Using back() relies on
  // WSS being the last row, as the index 5 below relies on kappa being the sixth.
  EXPECT_EQ(formatted(poor).back(), "WSS at this recall -45.0%");
  // It also agrees with the labels less than chance would: observed 1/20, chance
  // 0.55*0.5 + 0.45*0.5 = 0.5, kappa (0.05 - 0.5)/0.5 = -0.90.
  EXPECT_EQ(formatted(poor)[5], "Cohen's kappa -0.90");
}

TEST(Measures, ZeroDenominatorsPrintNotAvailable) {
  struct Case {
    const char* name;
    Confusion confusion;
    std::vector<std::string> expected;
  };
  // With nothing accepted, precision is 0/0 but F1 is still 0.000, so F1 has to come from the
  // counts, 2TP/(2TP + FP + FN) = 0/2, and not from precision. When all papers are relevant and
  // accepted, chance agreement is 1 and kappa becomes 0/0.
  const Case cases[] = {
      {"nothing judged",
       {},
       {"recall n/a", "specificity n/a", "precision n/a", "F1 n/a", "MCC n/a", "Cohen's kappa n/a",
        "work saved n/a", "WSS at this recall n/a"}},
      {"no relevant paper",
       {.falsePositives = 1, .trueNegatives = 3},
       {"recall n/a", "specificity 75.0%", "precision 0.0%", "F1 0.000", "MCC n/a",
        "Cohen's kappa 0.00", "work saved 75.0%", "WSS at this recall n/a"}},
      {"no paper accepted",
       {.falseNegatives = 2, .trueNegatives = 2},
       {"recall 0.0%", "specificity 100.0%", "precision n/a", "F1 0.000", "MCC n/a",
        "Cohen's kappa 0.00", "work saved 100.0%", "WSS at this recall 0.0%"}},
      {"every paper relevant and accepted",
       {.truePositives = 5},
       {"recall 100.0%", "specificity n/a", "precision 100.0%", "F1 1.000", "MCC n/a",
        "Cohen's kappa n/a", "work saved 0.0%", "WSS at this recall 0.0%"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatted(c.confusion), c.expected) << c.name;
  }
}

// The sign has to be decided after rounding: -0.0001 rounds to zero and loses its minus, while
// -0.0321 keeps it. Kappa has two decimals where the other ratios have three, so -0.004 already
// counts as zero there.
TEST(Measures, FormatsRoundAndNeverShowMinusZero) {
  EXPECT_EQ(formatPercent(0.97777), "97.8%");
  EXPECT_EQ(formatPercent(-0.0321), "-3.2%");
  EXPECT_EQ(formatPercent(-1e-17), "0.0%");
  EXPECT_EQ(formatPercent(std::nullopt), "n/a");
  EXPECT_EQ(formatRatio(0.31966), "0.320");
  EXPECT_EQ(formatRatio(-0.0001), "0.000");
  EXPECT_EQ(formatRatio(-0.5), "-0.500");
  EXPECT_EQ(formatKappa(0.40), "0.40");
  EXPECT_EQ(formatKappa(-0.004), "0.00");
  EXPECT_EQ(formatKappa(std::nullopt), "n/a");
}

}  // namespace
}  // namespace quorlane::screening
