// Runs with -input: lists in the formats of reference managers and databases, through the
// binary to the report, the exports and the labels.
#include "chat.hpp"
#include "process.hpp"
#include "scoped.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlane {
namespace {

using testing_support::fileExists;
using testing_support::readTextFile;
using testing_support::writeTextFile;

// Accepts every paper whose title starts with "Kept", rejects the others.
class IntakeRun : public ::testing::Test {
 protected:
  // The handler is registered before the server starts, so a request can't arrive while the path
  // has no route.
  void SetUp() override {
    writeTextFile(dir_.file("criteria.txt"), "Accept what is kept.\n");
    server_.routes().Post("/api/v1/chat/completions", [](const auto& request, auto& response) {
      // The verdict hangs on the title found in the prompt, with case respected: "Kept by DOI"
      // gets ACCEPT, while "Second" and "Third" from the BibTeX list get REJECT.
      const bool keep = testing_support::promptTitle(request.body).starts_with("Kept");
      response.set_content(
          testing_support::chatReply(keep ? R"({"decision": "ACCEPT", "explanation": "yes"})"
                                          : R"({"decision": "REJECT", "explanation": "no"})"),
          "application/json");
    });
    server_.start();
  }

  // Runs the binary inside the temporary directory, so the bare file names in the arguments, the
  // report and the exports resolve there. The arguments of the test follow the fixed ones, so a
  // test can give -output a second time, and the last fault case relies on the later value being
  // used.
  testing_support::ProcessResult quorlane(const std::vector<std::string>& args) {
    testing_support::ProcessOptions options;
    options.workingDirectory = dir_.path();
    options.environment = {{"OPENROUTER_API_KEY", "sk-or-test"},
                           {"QUORLANE_OPENROUTER_URL", server_.url("/api/v1/chat/completions")}};
    // Proxy settings inherited from the machine could send the requests for the local server
    // elsewhere, so they are removed from the child's environment.
    options.unset = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
    std::vector<std::string> all = {"-criteria", "criteria.txt", "-output", "out.md"};
    all.insert(all.end(), args.begin(), args.end());
    return testing_support::runProcess(QUORLANE_BINARY, all, options);
  }
  std::string read(const std::string& name) const { return readTextFile(dir_.file(name)); }

  testing_support::TestServer server_;
  testing_support::ScopedTempDir dir_{"intake"};
};

// A DOI, an arXiv link, a plain link, none; a duplicate by DOI; a record without a title.
const std::string kRis =
    "TY  - JOUR\r\nTI  - Kept by DOI\r\nAU  - One, A\r\nPY  - 2021\r\nDO  - 10.1000/ABC\r\n"
    "ID  - r1\r\nAB  - First.\r\nER  - \r\n"
    "TY  - JOUR\r\nTI  - Kept on arXiv\r\nUR  - https://arxiv.org/abs/2401.00001v2\r\n"
    "ER  - \r\n"
    "TY  - JOUR\r\nTI  - Rejected [with] a link\r\nUR  - https://example.org/p?id=1\r\n"
    "ER  - \r\n"
    "TY  - JOUR\r\nTI  - Rejected without one\r\nER  - \r\n"
    "TY  - JOUR\r\nTI  - Kept by DOI again\r\nDO  - https://doi.org/10.1000/abc\r\n"
    "UR  - https://example.org/again\r\nER  - \r\n"
    "TY  - JOUR\r\nAB  - untitled\r\nER  - \r\n";

TEST_F(IntakeRun, RisToTheReportAndTheFourExports) {
  // Six records go in. One is merged by DOI and one is skipped for want of a title, which leaves
  // the 4 papers of the "Loaded" line.
  writeTextFile(dir_.file("list.ris"), kRis);
  const auto result = quorlane({"-input", "list.ris", "-export", "v.csv,v.ris,v.bib,v.jsonl"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // The duplicate gives its DOI as a resolver link in lower case, 10.1000/abc against 10.1000/ABC,
  // so the merge has to ignore both the prefix and the case. Each line is searched for on its own,
  // so their order is not checked.
  for (const std::string line :
       {"[quorlane] Loading papers from list.ris\n", "[quorlane] Loaded 4 papers from RIS\n",
        "[quorlane] Merged 1 duplicate records\n",
        "[quorlane] Skipped 1 records without a title\n"}) {
    EXPECT_NE(result.err.find(line), std::string::npos) << line << result.err;
  }
  const std::string report = read("out.md");
  // One heading for each kind of link: a DOI becomes a doi.org link, an arXiv address also yields
  // the id with its version, a plain link stands without an id line, and a paper with none has an
  // unlinked title. The brackets in a title are escaped so that they don't end the link text.
  for (const std::string part :
       {"## [Kept by DOI](https://doi.org/10.1000/ABC)\n**DOI:** 10.1000/ABC\n\n",
        "## [Kept on arXiv](https://arxiv.org/abs/2401.00001v2)\n**arXiv ID:** 2401.00001v2\n\n",
        "## [Rejected \\[with\\] a link](https://example.org/p?id=1)\n\n**Abstract:**",
        "## Rejected without one\n\n**Abstract:**"}) {
    EXPECT_NE(report.find(part), std::string::npos) << part << report;
  }
  // A paper without an arXiv id must have no id line at all, not one with an empty value.
  EXPECT_EQ(report.find("**arXiv ID:** \n"), std::string::npos) << report;

  const std::string csv = read("v.csv");
  // The link is built from the DOI, since the first record has no UR, and the UR of the merged
  // duplicate does not take its place. The author is quoted for its comma and the explanation for
  // its line break, which stays a bare \n while the row ends in \r\n.
  EXPECT_NE(csv.find("ACCEPT,Kept by DOI,\"One, A\",,https://doi.org/10.1000/ABC,First.,"
                     "\"Original decision: ACCEPT\nyes\",r1,10.1000/ABC,2021\r\n"),
            std::string::npos)
      << csv;
  const std::string ris = read("v.ris");
  EXPECT_NE(ris.find("TI  - Kept by DOI\r\nAU  - One, A\r\nAB  - First.\r\nID  - r1\r\n"
                     "DO  - 10.1000/ABC\r\nUR  - https://doi.org/10.1000/ABC\r\nPY  - 2021\r\n"),
            std::string::npos)
      << ris;
  const std::string bib = read("v.bib");
  // The ID of the RIS record serves as the entry key, so a key survives the change of format.
  EXPECT_NE(bib.find("@misc{r1,\n  title = {Kept by DOI},\n  author = {One, A},\n"
                     "  year = {2021},\n  doi = {10.1000/ABC},\n"
                     "  url = {https://doi.org/10.1000/ABC},\n"),
            std::string::npos)
      << bib;
  EXPECT_NE(bib.find("  url = {https://example.org/p?id=1},\n"), std::string::npos) << bib;
  const std::string jsonl = read("v.jsonl");
  // The year is written as a number, without quotes, although RIS holds it as text.
  EXPECT_NE(jsonl.find(R"("record_id":"r1","doi":"10.1000/ABC","year":2021})"), std::string::npos)
      << jsonl;
}

TEST_F(IntakeRun, BibtexKeysAndLabelsByRecordIdAndDoi) {
  // The accent is written as a TeX command inside braces. Reading must decode it and drop the
  // braces, so that the title still starts with "Kept" and is accepted.
  writeTextFile(dir_.file("list.bib"),
                "@article{smith2020,\n  title = {Kept {\\\"o}ne},\n"
                "  author = {Smith, J. and Doe, A.},\n  year = {2020},\n}\n"
                "@article{doe2021,\n  title = {Second},\n  doi = {10.5/XY},\n}\n"
                "@misc{third,\n  title = {Third},\n  url = {https://example.org/3},\n}\n");
  // The first row names its paper by record id alone, the second by DOI alone, with a "doi:"
  // prefix and in lower case, and must still find 10.5/XY. The third paper has no row, hence 2
  // labelled papers of 3.
  writeTextFile(dir_.file("labels.csv"),
                "record_id,doi,title,label_included\n"
                "smith2020,,,1\n"
                ",doi:10.5/xy,,0\n");
  const auto result = quorlane({"-input", "list.bib", "-labels", "labels.csv", "-export", "v.csv"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.err.find("[quorlane] Loaded 3 papers from BibTeX\n"), std::string::npos)
      << result.err;
  const std::string report = read("out.md");
  // \xC3\xB6 is the UTF-8 form of the decoded letter. This paper has neither DOI nor link, so its
  // heading is plain.
  EXPECT_NE(report.find("## Kept \xC3\xB6ne\n\n"), std::string::npos) << report;
  EXPECT_NE(report.find("## [Second](https://doi.org/10.5/XY)\n**DOI:** 10.5/XY\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("Labelled: 2 papers of this run"), std::string::npos) << report;
  const std::string csv = read("v.csv");
  // The "and" between BibTeX authors becomes "; ". The row ends with the record id, an empty DOI,
  // the year and the label 1.
  EXPECT_NE(csv.find("\"Smith, J.; Doe, A.\",,,,\"Original decision: ACCEPT\nyes\",smith2020,,"
                     "2020,1\r\n"),
            std::string::npos)
      << csv;
  EXPECT_NE(csv.find(",doe2021,10.5/XY,,0\r\n"), std::string::npos) << csv;
}

TEST_F(IntakeRun, OptionAndInputFaults) {
  // The record is never closed by an ER line. The message must name both the last line read, 2,
  // and the line where the record began, 1.
  writeTextFile(dir_.file("cut.ris"), "TY  - JOUR\nTI  - Kept\n");
  // This file exists, so the case that uses it fails on the pair of options and not on a missing
  // input.
  writeTextFile(dir_.file("in.json"), "[]");
  struct Fault {
    std::vector<std::string> args;
    int status;
    // Searched for as a part of the error output, so text before it, such as a time, does not
    // matter.
    std::string message;
  };
  // list.txt is never written: its ending has to be refused before anything tries to open it.
  const std::vector<Fault> faults = {
      {{"-input", "cut.ris"},
       1,
       "Failed to read input cut.ris: line 2: the file ends inside the record of line 1 (no ER "
       "line)\n"},
      {{"-input", "list.txt"},
       1,
       "Error: -input file list.txt must end in .json, .jsonl, .ris, .bib, .csv, .tsv, .nbib or "
       ".medline\n"},
      {{"-input", "cut.ris", "-input-json", "in.json"},
       1,
       "Error: -input and -input-json cannot be used together\n"},
      {{"-input", "cut.ris", "-search", "cs.AI"},
       1,
       "Error: Cannot use both -input and arXiv query flags\n"},
      {{"-input", "cut.ris", "-output", "cut.ris"}, 1, "Error: -output must not be cut.ris\n"},
  };
  for (const Fault& fault : faults) {
    std::vector<std::string> args = fault.args;
    const auto result = quorlane(args);
    EXPECT_EQ(result.exitStatus, fault.status) << result.err;
    EXPECT_NE(result.err.find(fault.message), std::string::npos) << result.err;
  }
  // None of the refused runs may leave this working file behind. One check after the loop is
  // enough, because the runs share the directory.
  EXPECT_FALSE(fileExists(dir_.file("temp_input.json")));
}

// A JSON list given by the general option must be recognised by its ending and loaded as JSON.
TEST_F(IntakeRun, JsonThroughInputIsTheJsonList) {
  const std::string list = R"([{"title":"Kept","abstract":"A","arxiv_id":"2401.00001"}])";
  writeTextFile(dir_.file("in.json"), list);
  const auto result = quorlane({"-input", "in.json"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.err.find("[quorlane] Loaded 1 papers from JSON\n"), std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace quorlane
