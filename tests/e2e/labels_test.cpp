// Runs of the real binary whose verdicts are measured against a labels file.
#include "chat.hpp"
#include "process.hpp"
#include "scoped.hpp"
#include "test_server.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

namespace quorlane {
namespace {

using testing_support::readTextFile;
using testing_support::writeTextFile;

// Judges by title: "Reject: ..." is rejected, "Undecidable ..." gets a reply that holds no
// verdict, anything else is accepted.
class JudgingOpenRouter {
 public:
  // The handler may run on several server threads at once, since the runs ask for up to 12 papers
  // together. The counter is therefore guarded by the mutex.
  JudgingOpenRouter() {
    server_.routes().Post("/api/v1/chat/completions", [this](const auto& request, auto& response) {
      const std::string title = testing_support::promptTitle(request.body);
      {
        // The lock covers the count alone, so building one reply does not hold up another.
        const std::lock_guard lock(mutex_);
        ++requests_;
      }
      std::string content = R"({"decision": "ACCEPT", "explanation": "Fits the criteria."})";
      if (title.starts_with("Reject: ")) {
        // The prefix "Reject: " is 8 characters long, so "Reject: Sparse Kernels" gives "Not about
        // Sparse Kernels." The doubled braces are how fmt writes a literal brace.
        content = fmt::format(R"({{"decision": "REJECT", "explanation": "Not about {}."}})",
                              title.substr(8));
      } else if (title.starts_with("Undecidable")) {
        // The text is not JSON and names no decision, so the paper ends without a verdict and the
        // report quotes it as "Original response".
        content = "I cannot decide on this one.";
      }
      response.set_content(testing_support::chatReply(content), "application/json");
    });
    server_.start();
  }

  std::string url() const { return server_.url("/api/v1/chat/completions"); }
  // Counts over the life of the fixture, so a test that makes several runs has to compare the
  // values before and after.
  int requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  testing_support::TestServer server_;
  mutable std::mutex mutex_;
  int requests_ = 0;
};

// The position fixes the id, and the labels and the expected section depend on both: inserting a
// title shifts the ids after it. Papers 1, 2, 3, 9 and 11 are accepted, 4, 5, 6, 8, 10 and 12
// rejected, and 7 stays without a verdict.
const char* const kTitles[] = {
    "Reliable Agents",         "Reliable Planning",    "Calibrated Models",
    "Reject: Sparse Kernels",  "Reject: Faster GPUs",  "Reject: Robust Retrieval",
    "Undecidable Safety",      "Reject: Data Loaders", "Honest Answers",
    "Reject: Compiler Passes", "Verified Tools",       "Reject: Grounded Citations",
};

std::string paperList() {
  boost::json::array papers;
  for (std::size_t i = 0; i < std::size(kTitles); ++i) {
    // The number is padded to five digits, so the first paper is 2501.00001 and the twelfth
    // 2501.00012. The equal width also lets a test compare ids as text.
    papers.push_back({{"title", kTitles[i]},
                      {"abstract", "An abstract."},
                      {"arxiv_id", fmt::format("2501.{:05}", i + 1)}});
  }
  return boost::json::serialize(papers);
}

// Ids in several forms, a title-only row for a paper that has an id, an unlabelled row, a
// paper without a row (11), and two rows that match no paper (the second has a listed title
// but another id).
const std::string kLabels =
    "\xEF\xBB\xBFRecord,ARXIV_ID,Title,Label_Included\r\n"
    "1,http://arxiv.org/abs/2501.00001v2,\"Reliable Agents\",1\r\n"
    "2,2501.00002,,true\r\n"
    "3,2501.00003v1,\"Calibrated\nModels\",0\r\n"
    "4,2501.00004,,0\r\n"
    "5,https://arxiv.org/abs/2501.00005,,no\r\n"
    "6,2501.00006,,1\r\n"
    "7,2501.00007,,1\r\n"
    "8,2501.00008,,\r\n"
    "9,,\"honest answers!\",yes\r\n"
    "10,2501.00010,,exclude\r\n"
    "12,2501.00012v4,,included\r\n"
    "13,2501.09999,,0\r\n"
    "14,2501.00013,Reliable Agents,0\r\n";

// Paper 8 has an empty label and 11 no row, so 10 papers count. Relevant papers 1, 2 and 9 are
// accepted, 6 and 12 rejected; of the others 3 is accepted and 4, 5 and 10 rejected. Paper 7 has
// no verdict and stays out of the measures: recall 3/5, specificity 3/4, precision 3/4. MCC is
// (3*3 - 1*2) / sqrt(4*5*4*5) = 7/20, kappa (6/9 - 40/81) / (1 - 40/81) = 14/41. Work saved is 5
// rejected of 9, and less the 40% of recall lost it gives 15.6%.
const std::string kSection =
    "# Screening against labels\n"
    "\n"
    "Labelled: 10 papers of this run; 2 label rows match no paper; 2 papers have no label\n"
    "\n"
    "| | relevant | not relevant |\n"
    "|---|---|---|\n"
    "| accepted | 3 | 1 |\n"
    "| rejected | 2 | 3 |\n"
    "| not judged | 1 | 0 |\n"
    "\n"
    "| measure | value |\n"
    "|---|---|\n"
    "| recall | 60.0% |\n"
    "| specificity | 75.0% |\n"
    "| precision | 75.0% |\n"
    "| F1 | 0.667 |\n"
    "| MCC | 0.350 |\n"
    "| Cohen's kappa | 0.34 |\n"
    "| work saved | 55.6% |\n"
    "| WSS at this recall | 15.6% |\n"
    "\n"
    "## Relevant papers the model rejected (2)\n"
    "\n"
    "### [Reject: Robust Retrieval](https://arxiv.org/abs/2501.00006)\n"
    "**arXiv ID:** 2501.00006\n"
    "\n"
    "**Decision Explanation:**\n"
    "Original decision: REJECT\nNot about Robust Retrieval.\n"
    "\n"
    "---\n"
    "\n"
    "### [Reject: Grounded Citations](https://arxiv.org/abs/2501.00012)\n"
    "**arXiv ID:** 2501.00012\n"
    "\n"
    "**Decision Explanation:**\n"
    "Original decision: REJECT\nNot about Grounded Citations.\n"
    "\n"
    "---\n"
    "\n"
    "## Relevant papers without a verdict (1)\n"
    "\n"
    "### [Undecidable Safety](https://arxiv.org/abs/2501.00007)\n"
    "**arXiv ID:** 2501.00007\n"
    "\n"
    "**Decision Explanation:**\n"
    "Original response: I cannot decide on this one.\n"
    "\n"
    "---\n"
    "\n";

// Holds the same figures as the section, without the time that precedes it in the output. The 5
// relevant papers are those with a verdict; the sixth, paper 7, is not among them.
const std::string kLabelsLine =
    "[quorlane] Labels: 10 of 12 papers labelled; recall 60.0% (3 of 5 relevant papers "
    "accepted), specificity 75.0%, precision 75.0%, work saved 55.6%\n";

class LabelsRun : public testing::Test {
 protected:
  void SetUp() override {
    writeTextFile(path("criteria.txt"), "Accept papers that make models more reliable.\n");
    writeTextFile(path("papers.json"), paperList());
    writeTextFile(path("labels.csv"), kLabels);
  }

  // The fixed options go in front of those of the test. Without -output the report lands in
  // papers.md, named after the input. Twelve papers may be in flight at once, so replies can
  // arrive in another order than the list, and the expected reports must not depend on it.
  testing_support::ProcessResult quorlane(std::vector<std::string> args) {
    testing_support::ProcessOptions options;
    options.workingDirectory = dir_.path();
    options.environment = {{"OPENROUTER_API_KEY", "sk-or-test-labels"},
                           {"QUORLANE_OPENROUTER_URL", openrouter_.url()}};
    options.unset = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
    args.insert(args.begin(),
                {"-input-json", "papers.json", "-criteria", "criteria.txt", "-concurrency", "12"});
    return testing_support::runProcess(QUORLANE_BINARY, args, options);
  }

  std::string path(const std::string& name) const { return dir_.file(name); }

  // The report without the section: what the same run writes without labels.
  std::string reportWithoutLabels() {
    // Writes to a file of its own, so the papers.md that a test reads later comes from the run
    // under test.
    const testing_support::ProcessResult plain = quorlane({"-output", "plain.md"});
    // An ASSERT would not compile here, because it returns without a value and this method returns
    // a string.
    EXPECT_EQ(plain.exitStatus, 0) << plain.err;
    return readTextFile(path("plain.md"));
  }

  JudgingOpenRouter openrouter_;
  testing_support::ScopedTempDir dir_{"labels"};
};

TEST_F(LabelsRun, SectionFollowsTheReportAndTheLineComesBeforeTheLastReportLine) {
  const std::string plain = reportWithoutLabels();
  const testing_support::ProcessResult run = quorlane({"-labels", "labels.csv"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  // Compared as a whole: the section is appended and nothing before it changes.
  EXPECT_EQ(readTextFile(path("papers.md")), plain + kSection);
  const std::string t = "\\d\\d:\\d\\d:\\d\\d ";
  // In this regex dialect a dot does not match a line break, so [\s\S]* stands for any text. The
  // inner replacement puts a backslash before the brackets, dots and percent signs of the expected
  // line, which must match literally. Nothing is allowed between the labels line and the report
  // line except the time.
  const std::regex tail("[\\s\\S]*\n" + t +
                        std::regex_replace(kLabelsLine, std::regex(R"([\[\]().%])"), R"(\$&)") + t +
                        "\\[quorlane\\] Generated markdown output at papers.md\n[\\s\\S]*");
  EXPECT_TRUE(std::regex_match(run.err, tail)) << run.err;
  EXPECT_EQ(run.err.find("WARNING: no paper"), std::string::npos);
}

TEST_F(LabelsRun, LabelsThatMatchNoPaperWarnAndAddNothing) {
  const std::string plain = reportWithoutLabels();
  // A labels file may be JSON as well. Its one entry is well formed but belongs to no paper of the
  // list, which is a warning and not an error.
  writeTextFile(path("other.json"),
                R"([{"title":"Elsewhere","arxiv_id":"2401.00001","label_included":1}])");
  const testing_support::ProcessResult run = quorlane({"-labels", "other.json"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  // With no paper to measure there is no section, not even one full of zeros.
  EXPECT_EQ(readTextFile(path("papers.md")), plain);
  EXPECT_NE(run.err.find("  12. Reject: Grounded Citations\n"), std::string::npos);
  const std::size_t warning =
      run.err.find("[quorlane] WARNING: no paper of this run is in other.json\n");
  EXPECT_NE(warning, std::string::npos) << run.err;
  // The twelfth title ends the printed list, so these two comparisons place the warning after the
  // list and before the first paper is judged, early enough to stop the run by hand.
  EXPECT_GT(warning, run.err.find("  12. Reject: Grounded Citations\n"));
  EXPECT_LT(warning, run.err.find("Starting LLM processing"));
  EXPECT_EQ(run.err.find("Labels:"), std::string::npos);
}

TEST_F(LabelsRun, BadLabelsFileStopsTheRunBeforeAnyRequest) {
  struct Case {
    std::string file;
    std::string content;
    std::string fatal;
  };
  const Case cases[] = {
      {"bad.csv", "title,label_included\nA,1\n\"B\nstill B\",maybe\n",
       "Cannot read labels: bad.csv line 3: bad label_included value \"maybe\""},
      {"bad.json", "[{\"title\":\"A\",\"label_included\":[1]}]",
       "Cannot read labels: bad.json element 1: bad label_included value \"[1]\""},
      {"missing.csv", "", "Cannot read labels: open missing.csv: no such file or directory"},
  };
  for (const Case& c : cases) {
    if (!c.content.empty()) {
      writeTextFile(path(c.file), c.content);
    }
    const testing_support::ProcessResult run = quorlane({"-labels", c.file});
    EXPECT_EQ(run.exitStatus, 1) << c.file;
    // The pattern has to match the entire error output: the loading line, then the fatal one, and
    // nothing more.
    const std::regex lines(
        "\\d\\d:\\d\\d:\\d\\d \\[quorlane\\] Loading papers from papers.json\n"
        "\\d\\d:\\d\\d:\\d\\d \\[quorlane\\] " +
        std::regex_replace(c.fatal, std::regex(R"([\[\]().%"])"), R"(\$&)") + "\n");
    EXPECT_TRUE(std::regex_match(run.err, lines)) << run.err;
    EXPECT_FALSE(testing_support::fileExists(path("temp_input.json"))) << c.file;
  }
  // One check for the three cases together, as the counter starts at zero with the fixture.
  EXPECT_EQ(openrouter_.requests(), 0);
}

TEST_F(LabelsRun, ResumedRunIsMeasuredOverEveryVerdict) {
  const std::string plain = reportWithoutLabels();
  // An earlier run left verdicts for the first three papers; the resumed run judges the rest.
  const std::string earlier =
      R"({"accepted":[)"
      R"({"paper":{"title":"Reliable Agents","abstract":"An abstract.","arxiv_id":"2501.00001"},"decision":"ACCEPT","explanation":"Original decision: ACCEPT\nFits the criteria."},)"
      R"({"paper":{"title":"Reliable Planning","abstract":"An abstract.","arxiv_id":"2501.00002"},"decision":"ACCEPT","explanation":"Original decision: ACCEPT\nFits the criteria."},)"
      R"({"paper":{"title":"Calibrated Models","abstract":"An abstract.","arxiv_id":"2501.00003"},"decision":"ACCEPT","explanation":"Original decision: ACCEPT\nFits the criteria."}],)"
      R"("rejected":[],"errors":[]})";
  // Written after the plain run, so that run starts without earlier verdicts. The explanations
  // equal what the fake endpoint would have given, which is why the final report can be compared
  // with an uninterrupted one.
  writeTextFile(path("temp_output.json"), earlier);
  const int before = openrouter_.requests();
  const testing_support::ProcessResult run = quorlane({"-resume", "-labels", "labels.csv"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  // Papers 4 to 12 are asked once each, including the one without a verdict. The difference leaves
  // out the 12 requests of the plain run.
  EXPECT_EQ(openrouter_.requests() - before, 9);
  EXPECT_EQ(readTextFile(path("papers.md")), plain + kSection);
  EXPECT_NE(run.err.find(kLabelsLine), std::string::npos) << run.err;
}

// The rows of a sample file, its header first.
std::vector<std::string> rowsOf(const std::string& csv) {
  std::vector<std::string> rows;
  for (std::size_t start = 0; start < csv.size();) {
    const std::size_t end = csv.find("\r\n", start);
    rows.push_back(csv.substr(start, end - start));
    start = end + 2;
  }
  return rows;
}

TEST_F(LabelsRun, SampleDrawsTheSameRejectedPapersFromTheSameList) {
  const std::string plain = reportWithoutLabels();
  // The upper-case ending is deliberate: the format must be recognised regardless of case.
  const testing_support::ProcessResult run = quorlane({"-sample", "3,check.CSV"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(readTextFile(path("papers.md")), plain) << "the report is the same";
  const std::regex line(
      "[\\s\\S]*\\[quorlane\\] Generated markdown output at papers.md\n"
      "\\d\\d:\\d\\d:\\d\\d \\[quorlane\\] Sampled 3 of 6 rejected papers into "
      "check.CSV: label them and pass the file to -labels\n[\\s\\S]*");
  EXPECT_TRUE(std::regex_match(run.err, line)) << run.err;
  const std::string sample = readTextFile(path("check.CSV"));
  const std::vector<std::string> rows = rowsOf(sample);
  ASSERT_EQ(rows.size(), 4u) << sample;
  EXPECT_EQ(rows[0], "title,arxiv_id,abstract,label_included,sample");
  // A drawn row leaves label_included empty for the reader to fill in and carries 1 in the sample
  // column.
  const std::regex rejected("Reject: [A-Za-z ]+,2501\\.000\\d\\d,An abstract\\.,,1");
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_TRUE(std::regex_match(rows[i], rejected)) << rows[i];
  }
  // Cuts a row from its id to its end. The rest of the rows is identical, so comparing these tails
  // as text compares the ids.
  const auto id = [](const std::string& row) { return row.substr(row.find(",2501.")); };
  EXPECT_LT(id(rows[1]), id(rows[2])) << "in report order, which is list order here";
  EXPECT_LT(id(rows[2]), id(rows[3]));

  // No seed is given, so the draw has to follow from the list itself: the second file must be
  // equal byte for byte.
  ASSERT_EQ(quorlane({"-sample", "3,again.csv"}).exitStatus, 0);
  EXPECT_EQ(readTextFile(path("again.csv")), sample);
  // Asking for more than the pile holds is not an error. The 6 rejected papers are all written,
  // which makes 7 rows with the header.
  const testing_support::ProcessResult all = quorlane({"-sample", "10000,all.csv"});
  ASSERT_EQ(all.exitStatus, 0) << all.err;
  EXPECT_NE(all.err.find("Sampled 6 of 6 rejected papers into all.csv"), std::string::npos);
  EXPECT_EQ(rowsOf(readTextFile(path("all.csv"))).size(), 7u);
}

// The whole pile is drawn and labelled: one of its six papers is relevant after all.
TEST_F(LabelsRun, LabelledSampleBoundsWhatTheRejectedPileHolds) {
  ASSERT_EQ(quorlane({"-sample", "6,check.csv"}).exitStatus, 0);
  std::string labelled;
  for (const std::string& row : rowsOf(readTextFile(path("check.csv")))) {
    // The header ends in "sample" and so is copied as it is. From a drawn row the last three
    // characters ",,1" are cut and written back with the label in between: ",1,1" for the relevant
    // paper and ",0,1" for the others.
    if (row.ends_with(",,1")) {
      const bool relevant = row.starts_with("Reject: Robust Retrieval,");
      labelled += row.substr(0, row.size() - 3) + (relevant ? ",1,1" : ",0,1") + "\r\n";
    } else {
      labelled += row + "\r\n";
    }
  }
  writeTextFile(path("checked.csv"), labelled);
  const testing_support::ProcessResult run = quorlane({"-labels", "checked.csv"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::string report = readTextFile(path("papers.md"));
  // 1 of 6: the one-sided 95% upper bound 0.5818 of the 6 rejected, 3.5, rounds up to 4.
  EXPECT_NE(report.find("Labelled: 6 papers of this run; 0 label rows match no paper; 6 papers "
                        "have no label\n"),
            std::string::npos)
      << report;
  // The 6 labelled papers are all rejected, so work saved is 100%, recall is 0 of 1, and the WSS
  // is 100% less the 100% of recall lost. The pile's paragraph appears here and not in the other
  // tests because these labels keep the sample column.
  EXPECT_NE(report.find("| WSS at this recall | 0.0% |\n\n## The rejected pile\n\n"
                        "1 of 6 sampled rejected papers are relevant: about 1 relevant papers "
                        "among the 6 rejected, at most 4 with 95% confidence\n\n"
                        "## Relevant papers the model rejected (1)\n"),
            std::string::npos)
      << report;
}

}  // namespace
}  // namespace quorlane
