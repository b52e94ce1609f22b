// The shipped labelled example: its labels file covers its paper list, and the script that
// made the list makes it again.
#include "process.hpp"
#include "scoped.hpp"
#include "screening/labels.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace quorlane::screening {
namespace {

// Ends in a slash, so the tests append bare file names to it.
const std::string kExample = std::string(QUORLANE_SOURCE_DIR) + "/examples/kitchenham-2010/";

TEST(ShippedExample, EveryPaperHasItsLabel) {
  const auto labels = readLabels(kExample + "Kitchenham_2010.csv");
  ASSERT_TRUE(labels.ok()) << labels.error().message();
  const auto list = boost::json::parse(testing_support::readTextFile(kExample + "papers.json"));
  std::vector<models::Paper> papers;
  for (const auto& paper : list.as_array()) {
    // With no identifier in the list, a paper can be matched by title alone, which is why the id
    // below is left empty.
    EXPECT_EQ(paper.as_object().count("arxiv_id"), 0u);
    papers.push_back({std::string(paper.at("title").as_string()), "", ""});
  }
  ASSERT_EQ(papers.size(), 1704u);
  const PaperLabels matched = labelPapers(*labels, papers);
  // Checked from both sides: no paper lacks a label, and no row of the labels file is left without
  // a paper.
  EXPECT_EQ(matched.labelled(), 1704u);
  EXPECT_EQ(matched.unmatchedRows, 0u);
  // The other 1704 - 45 = 1659 papers are then labelled not relevant, as none is unlabelled.
  EXPECT_EQ(std::count(matched.labels.begin(), matched.labels.end(), Label::relevant), 45);
}

TEST(ShippedExample, ScriptMakesThePaperListAgain) {
  const testing_support::ScopedTempDir dir("example");
  const std::string made = dir.file("papers.json");
  const auto run = testing_support::runProcess(
      "/usr/bin/env", {"python3", std::string(QUORLANE_SOURCE_DIR) + "/scripts/kitchenham-papers",
                       kExample + "Kitchenham_2010.csv", made});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both whole files on a mismatch.
  EXPECT_TRUE(testing_support::readTextFile(made) ==
              testing_support::readTextFile(kExample + "papers.json"));
}

}  // namespace
}  // namespace quorlane::screening
