#include "screening/cutoff.hpp"

#include <expat.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quorlane::screening {
namespace {

// Ten labelled papers, five relevant (R) and five not (N), by score:
// 0.95 R, 0.90 R, 0.85 N, 0.80 R, 0.70 R, 0.60 N, 0.40 R, 0.30 N, 0.20 N, 0.10 N.
// 80% of 5 relevant is 4: the fourth relevant score, 0.70, is the cut-off; 5 papers at or above
// it (TP 4, FP 1), recall 4/5, specificity 4/5, work saved 5/10. 90% and above need all 5: the
// cut-off 0.40, 7 papers (TP 5, FP 2), recall 5/5, specificity 3/5, work saved 3/10.
// Clopper-Pearson, one-sided 95%: 5 of 5 is at least 0.05^(1/5) = 0.5493, 4 of 5 at least 0.3426
// (P(X >= 4) = 5p^4(1 - p) + p^5 = 0.05).
const std::vector<ScoredLabel> kPapers = {
    {0.3004, false}, {0.9504, true}, {0.6004, false}, {0.1004, false}, {0.8504, false},
    {0.4004, true},  {0.9004, true}, {0.2004, false}, {0.7004, true},  {0.8004, true},
};

TEST(CutOff, TableAndLineOfAHandComputedCase) {
  EXPECT_EQ(formatCutOffSection(kPapers, 0.95, "papers.recall.svg"),
            "## Cut-off by score\n"
            "\n"
            "| target | cut-off | papers at or above | recall | specificity | work saved |\n"
            "|---|---|---|---|---|---|\n"
            "| 80% | 0.700 | 5 | 80.0% | 80.0% | 50.0% |\n"
            "| 90% | 0.400 | 7 | 100.0% | 60.0% | 30.0% |\n"
            "| 95% | 0.400 | 7 | 100.0% | 60.0% | 30.0% |\n"
            "| 98% | 0.400 | 7 | 100.0% | 60.0% | 30.0% |\n"
            "| 100% | 0.400 | 7 | 100.0% | 60.0% | 30.0% |\n"
            "\n"
            "For 95% recall, accept papers scoring at least 0.400 (`-accept-score 0.400`): 7 of 10 "
            "labelled papers to read, recall at least 54.9% with 95% confidence\n"
            "\n"
            "![Recall against papers read](papers.recall.svg)\n"
            "\n");
  const std::string line = formatCutOffSection(kPapers, 0.8, "");
  EXPECT_NE(line.find("For 80% recall, accept papers scoring at least 0.700 (`-accept-score "
                      "0.700`): 5 of 10 labelled papers to read, recall at least 34.2% with 95% "
                      "confidence\n\n"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find("!["), std::string::npos);
  EXPECT_NE(formatCutOffSection(kPapers, 0.975, "").find("For 97.5% recall"), std::string::npos);
}

TEST(CutOff, IsRoundedDownSoThatThePrintedValueKeepsEveryPaperAboveIt) {
  // 0.285 has no exact double; a score just below its nearest one prints as 0.284.
  const std::vector<ScoredLabel> papers = {{0.2849999999, true}, {0.285, true}, {0.9999, true}};
  for (const auto& [score, printed] : std::vector<std::pair<double, double>>{
           {0.2849999999, 0.284}, {0.285, 0.285}, {1.0, 1.0}, {0.0, 0.0}}) {
    const std::vector<ScoredLabel> one = {{score, true}};
    const CutOff c = cutOffFor(one, 1.0);
    ASSERT_TRUE(c.cutOff.has_value());
    EXPECT_EQ(*c.cutOff, printed) << score;
    EXPECT_LE(*c.cutOff, score);
  }
  EXPECT_EQ(cutOffFor(papers, 1.0).atOrAbove, 3u);
}

TEST(CutOff, WithoutARelevantPaperNoCutOffIsSet) {
  const std::vector<ScoredLabel> papers = {{0.9, false}, {0.1, false}};
  const std::string section = formatCutOffSection(papers, 0.95, "");
  EXPECT_NE(section.find("| 95% | n/a | n/a | n/a | n/a | n/a |\n"), std::string::npos);
  EXPECT_NE(section.find("For 95% recall no cut-off can be set: no relevant labelled paper has a "
                         "score\n"),
            std::string::npos);
}

// The elements of an SVG document by name, each with its attributes, as expat reads them.
struct Parsed {
  std::multimap<std::string, std::map<std::string, std::string>> elements;
};

Parsed parseXml(const std::string& text) {
  Parsed parsed;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &parsed);
  XML_SetStartElementHandler(parser, [](void* data, const XML_Char* name, const XML_Char** atts) {
    std::map<std::string, std::string> attributes;
    for (int i = 0; atts[i] != nullptr; i += 2) {
      attributes[atts[i]] = atts[i + 1];
    }
    static_cast<Parsed*>(data)->elements.emplace(name, std::move(attributes));
  });
  const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  EXPECT_TRUE(ok) << text;
  return parsed;
}

TEST(RecallPicture, IsAnSvgDocumentWithTheCurveTheDiagonalAndTheCutOff) {
  // Papers of one score are read together: the two of 0.4004 give one point.
  std::vector<ScoredLabel> papers = kPapers;
  papers.push_back({0.4004, false});
  const Parsed svg = parseXml(recallPicture(papers, 0.95));
  ASSERT_EQ(svg.elements.count("svg"), 1u);
  EXPECT_EQ(svg.elements.find("svg")->second.at("xmlns"), "http://www.w3.org/2000/svg");
  ASSERT_EQ(svg.elements.count("polyline"), 1u);
  // x: 60 + 400 × read/11, y: 420 - 400 × recall; the tie at 0.4004 ends after paper 8.
  EXPECT_EQ(svg.elements.find("polyline")->second.at("points"),
            "60.0,420.0 96.4,340.0 132.7,260.0 169.1,260.0 205.5,180.0 241.8,100.0 278.2,100.0 "
            "350.9,20.0 387.3,20.0 423.6,20.0 460.0,20.0");
  ASSERT_EQ(svg.elements.count("line"), 2u);
  const auto lines = svg.elements.equal_range("line");
  std::vector<std::map<std::string, std::string>> drawn;
  for (auto it = lines.first; it != lines.second; ++it) {
    drawn.push_back(it->second);
  }
  // The diagonal, then the cut-off at 8 of 11 papers read.
  EXPECT_EQ(drawn[0].at("x1"), "60.0");
  EXPECT_EQ(drawn[0].at("y1"), "420.0");
  EXPECT_EQ(drawn[0].at("x2"), "460.0");
  EXPECT_EQ(drawn[0].at("y2"), "20.0");
  EXPECT_EQ(drawn[1].at("x1"), "350.9");
  EXPECT_EQ(svg.elements.find("circle")->second.at("cy"), "20.0");
}

TEST(RecallPicture, SitsBesideTheReport) {
  EXPECT_EQ(picturePath("papers.md"), "papers.recall.svg");
  EXPECT_EQ(picturePath("out/review.md"), "out/review.recall.svg");
  EXPECT_EQ(picturePath("notes.txt"), "notes.txt.recall.svg");
}

}  // namespace
}  // namespace quorlane::screening
