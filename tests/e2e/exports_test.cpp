// Runs with -export: the files a run leaves for reference managers, scripts and readers.
#include "chat.hpp"
#include "process.hpp"
#include "scoped.hpp"
#include "test_server.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <csv.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace quorlane {
namespace {

using testing_support::fileExists;
using testing_support::readTextFile;
using testing_support::writeTextFile;

// Replies with the verdict registered for the first word of the paper's title.
class VerdictServer {
 public:
  explicit VerdictServer(std::map<std::string, std::string> replies)
      : replies_(std::move(replies)) {
    // Handler threads read replies_ without a lock, which holds only as long as the map stays
    // const.
    server_.routes().Post("/api/v1/chat/completions", [this](const auto& request, auto& response) {
      const std::string title = testing_support::promptTitle(request.body);
      // Plain prose instead of a JSON verdict, so a title nobody registered shows up as an error
      // and not as a decision.
      std::string content = "no verdict registered";
      // The loop does not stop at a match, so the last matching key in map order would win. The
      // keys used here begin with different characters, so at most one fits. They are prefixes,
      // not whole words: "=" fits "=HYPERLINK(...)".
      for (const auto& [word, reply] : replies_) {
        if (title.starts_with(word)) {
          content = reply;
        }
      }
      response.set_content(testing_support::chatReply(content), "application/json");
    });
    server_.start();
  }
  std::string url() const { return server_.url("/api/v1/chat/completions"); }

 private:
  // Declared before server_ and so destroyed after it: the map outlives the server whose handler
  // reads it.
  const std::map<std::string, std::string> replies_;
  testing_support::TestServer server_;
};

// GoogleTest builds a new fixture for each test, so every test has its own server and folder. A
// test writes in.json, calls quorlane() and then reads the files left in the folder.
class ExportRun : public ::testing::Test {
 protected:
  void SetUp() override { writeTextFile(dir_.file("criteria.txt"), "Accept reliable models.\n"); }

  // Runs the binary inside the test's folder with `args` after the common ones. Four papers are
  // judged at once, so verdicts may arrive in any order while the exports are still expected in
  // list order.
  testing_support::ProcessResult quorlane(const std::vector<std::string>& args) {
    testing_support::ProcessOptions options;
    options.workingDirectory = dir_.path();
    options.environment = {{"OPENROUTER_API_KEY", "sk-or-test"},
                           {"QUORLANE_OPENROUTER_URL", server_.url()}};
    options.unset = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
    std::vector<std::string> all = {"-input-json", "in.json", "-criteria",    "criteria.txt",
                                    "-output",     "out.md",  "-concurrency", "4"};
    all.insert(all.end(), args.begin(), args.end());
    return testing_support::runProcess(QUORLANE_BINARY, all, options);
  }
  std::string read(const std::string& name) const { return readTextFile(dir_.file(name)); }

  // The outer braces call the constructor, the inner ones build the map. Inside the raw strings \n
  // and \" are JSON escapes, so they reach the explanation as a real line break and a real quote.
  VerdictServer server_{{
      {"Commas",
       R"({"decision": "ACCEPT", "explanation": "Fits, \"mostly\"; 100% & {sure} *x*."})"},
      {"Old", R"({"decision": "REJECT", "explanation": "Line one\nline two"})"},
      {"Undecidable", "I cannot decide."},
      {"N\u00e9", R"({"decision": "ACCEPT", "explanation": "ok"})"},
      {"Deep", R"({"decision": "ACCEPT", "explanation": "fits"})"},
      {"=", R"({"decision": "REJECT", "explanation": "-1 for this"})"},
  }};
  testing_support::ScopedTempDir dir_{"exports"};
};

// Commas, quotes, line breaks, braces, %, &, _, non-ASCII; an empty author list and one that is
// absent; a new-style id as a URL with its version, an old-style one, none; a paper without a
// verdict.
const std::string kHostilePapers =
    R"([{"title":"Commas, \"quotes\" and {braces}","abstract":"50% & more_of it,\nsecond line",)"
    R"("arxiv_id":"http://arxiv.org/abs/2401.00001v2","authors":["Ana N\u00fa\u00f1ez","Bo Li"]},)"
    R"({"title":"Old } style","abstract":"CRLF\r\nline","arxiv_id":"hep-th/9901001","authors":[]},)"
    R"({"title":"Undecidable","abstract":"","arxiv_id":"cs/0112017v1"},)"
    R"({"title":"N\u00e9 ~ ^ $ #","abstract":"a\\b","arxiv_id":"","authors":["X and Y Lab"]}])";

TEST_F(ExportRun, WritesAllFourFormatsAfterTheReport) {
  writeTextFile(dir_.file("in.json"), kHostilePapers);
  // The upper-case extension checks that the format is recognised whatever the case, and that the
  // file keeps the name as typed.
  const auto result = quorlane({"-export", "v.csv,v.RIS,v.bib,v.jsonl"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;

  // A field is quoted only if it holds a comma, a quote or a line break, and quotes inside are
  // doubled. Line breaks within a text stay as they were, while records end in CRLF. The id given
  // as a URL is cut down to 2401.00001v2 and the link rebuilt from it. The year column stays empty
  // because the input has no year, although the next two formats derive one from the id.
  EXPECT_EQ(read("v.csv"),
            "decision,title,authors,arxiv_id,url,abstract,explanation,record_id,doi,year\r\n"
            "ACCEPT,\"Commas, \"\"quotes\"\" and {braces}\",Ana N\u00fa\u00f1ez; Bo Li,"
            "2401.00001v2,https://arxiv.org/abs/2401.00001v2,\"50% & more_of it,\nsecond line\","
            "\"Original decision: ACCEPT\nFits, \"\"mostly\"\"; 100% & {sure} \\*x\\*.\",,,\r\n"
            "REJECT,Old } style,,hep-th/9901001,https://arxiv.org/abs/hep-th/9901001,"
            "\"CRLF\r\nline\",\"Original decision: REJECT\nLine one\nline two\",,,\r\n"
            "ERROR,Undecidable,,cs/0112017v1,https://arxiv.org/abs/cs/0112017v1,,Original "
            "response: I cannot decide.,,,\r\n"
            "ACCEPT,N\u00e9 ~ ^ $ #,X and Y Lab,,,a\\b,\"Original decision: ACCEPT\nok\",,,\r\n");
  // RIS is read line by line, so each break in a text becomes one space, CRLF included. The year
  // comes from the id's first two digits: 2401 gives 2024, 9901 gives 1999, 0112 gives 2001.
  // Without an id the type is GEN instead of UNPB, and UR and PY are left out. An empty abstract
  // still gets its AB line, but no authors means no AU line.
  EXPECT_EQ(read("v.RIS"),
            "TY  - UNPB\r\n"
            "TI  - Commas, \"quotes\" and {braces}\r\n"
            "AU  - Ana N\u00fa\u00f1ez\r\n"
            "AU  - Bo Li\r\n"
            "AB  - 50% & more_of it, second line\r\n"
            "UR  - https://arxiv.org/abs/2401.00001v2\r\n"
            "PY  - 2024\r\n"
            "KW  - quorlane:accept\r\n"
            "N1  - quorlane ACCEPT: Original decision: ACCEPT Fits, \"mostly\"; 100% & {sure} "
            "\\*x\\*.\r\n"
            "ER  - \r\n"
            "TY  - UNPB\r\n"
            "TI  - Old } style\r\n"
            "AB  - CRLF line\r\n"
            "UR  - https://arxiv.org/abs/hep-th/9901001\r\n"
            "PY  - 1999\r\n"
            "KW  - quorlane:reject\r\n"
            "N1  - quorlane REJECT: Original decision: REJECT Line one line two\r\n"
            "ER  - \r\n"
            "TY  - UNPB\r\n"
            "TI  - Undecidable\r\n"
            "AB  - \r\n"
            "UR  - https://arxiv.org/abs/cs/0112017v1\r\n"
            "PY  - 2001\r\n"
            "KW  - quorlane:error\r\n"
            "N1  - quorlane ERROR: Original response: I cannot decide.\r\n"
            "ER  - \r\n"
            "TY  - GEN\r\n"
            "TI  - N\u00e9 ~ ^ $ #\r\n"
            "AU  - X and Y Lab\r\n"
            "AB  - a\\b\r\n"
            "KW  - quorlane:accept\r\n"
            "N1  - quorlane ACCEPT: Original decision: ACCEPT ok\r\n"
            "ER  - \r\n");
  // The key is the id without its version and with the slash replaced, so hep-th/9901001 becomes
  // hep-th_9901001; a paper without an id is named by its place in the list, paper4. The eprint
  // field keeps the version. The {} after a command such as \textbraceleft ends its name, so the
  // letters that follow do not run into it. The second pair of braces around "X and Y Lab" keeps
  // BibTeX from reading two authors.
  EXPECT_EQ(read("v.bib"),
            "@misc{2401.00001,\n"
            "  title = {Commas, \"quotes\" and \\textbraceleft{}braces\\textbraceright{}},\n"
            "  author = {Ana N\u00fa\u00f1ez and Bo Li},\n"
            "  year = {2024},\n"
            "  eprint = {2401.00001v2},\n"
            "  archivePrefix = {arXiv},\n"
            "  url = {https://arxiv.org/abs/2401.00001v2},\n"
            "  abstract = {50\\% \\& more\\_of it,\nsecond line},\n"
            "  keywords = {quorlane:accept},\n"
            "  note = {quorlane ACCEPT: Original decision: ACCEPT\nFits, \"mostly\"; 100\\% \\& "
            "\\textbraceleft{}sure\\textbraceright{} \\textbackslash{}*x\\textbackslash{}*.}\n"
            "}\n"
            "\n"
            "@misc{hep-th_9901001,\n"
            "  title = {Old \\textbraceright{} style},\n"
            "  year = {1999},\n"
            "  eprint = {hep-th/9901001},\n"
            "  archivePrefix = {arXiv},\n"
            "  url = {https://arxiv.org/abs/hep-th/9901001},\n"
            "  abstract = {CRLF\r\nline},\n"
            "  keywords = {quorlane:reject},\n"
            "  note = {quorlane REJECT: Original decision: REJECT\nLine one\nline two}\n"
            "}\n"
            "\n"
            "@misc{cs_0112017,\n"
            "  title = {Undecidable},\n"
            "  year = {2001},\n"
            "  eprint = {cs/0112017v1},\n"
            "  archivePrefix = {arXiv},\n"
            "  url = {https://arxiv.org/abs/cs/0112017v1},\n"
            "  abstract = {},\n"
            "  keywords = {quorlane:error},\n"
            "  note = {quorlane ERROR: Original response: I cannot decide.}\n"
            "}\n"
            "\n"
            "@misc{paper4,\n"
            "  title = {N\u00e9 \\textasciitilde{} \\textasciicircum{} \\$ \\#},\n"
            "  author = {{X and Y Lab}},\n"
            "  abstract = {a\\textbackslash{}b},\n"
            "  keywords = {quorlane:accept},\n"
            "  note = {quorlane ACCEPT: Original decision: ACCEPT\nok}\n"
            "}\n");
  EXPECT_EQ(
      read("v.jsonl"),
      R"({"decision":"ACCEPT","title":"Commas, \"quotes\" and {braces}","authors":["Ana )"
      "N\u00fa\u00f1ez"
      R"(","Bo Li"],"arxiv_id":"2401.00001v2","url":"https://arxiv.org/abs/2401.00001v2",)"
      R"("abstract":"50% \u0026 more_of it,\nsecond line","explanation":"Original decision: )"
      R"(ACCEPT\nFits, \"mostly\"; 100% \u0026 {sure} \\*x\\*.","record_id":"","doi":"",)"
      R"("year":null})"
      "\n"
      R"({"decision":"REJECT","title":"Old } style","authors":[],"arxiv_id":"hep-th/9901001",)"
      R"("url":"https://arxiv.org/abs/hep-th/9901001","abstract":"CRLF\r\nline",)"
      R"("explanation":"Original decision: REJECT\nLine one\nline two","record_id":"","doi":"",)"
      R"("year":null})"
      "\n"
      R"({"decision":"ERROR","title":"Undecidable","authors":[],"arxiv_id":"cs/0112017v1",)"
      R"("url":"https://arxiv.org/abs/cs/0112017v1","abstract":"","explanation":"Original response: I cannot decide.",)"
      R"("record_id":"","doi":"","year":null})"
      "\n"
      R"({"decision":"ACCEPT","title":"N)"
      "\u00e9"
      R"( ~ ^ $ #","authors":["X and Y Lab"],"arxiv_id":"","url":"","abstract":"a\\b",)"
      R"("explanation":"Original decision: ACCEPT\nok","record_id":"","doi":"","year":null})"
      "\n");

  const std::string console = result.err;
  const auto report = console.find("[quorlane] Generated markdown output at out.md\n");
  ASSERT_NE(report, std::string::npos) << console;
  // Each search starts where the last line was found, so the four lines must follow the report
  // line in the order given to -export. A missing line sets `at` to npos, which makes the later
  // checks fail too.
  std::size_t at = report;
  for (const std::string name : {"v.csv", "v.RIS", "v.bib", "v.jsonl"}) {
    const std::string line = "[quorlane] Exported 4 papers to " + name + "\n";
    const std::size_t found = console.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << console;
    at = found;
  }
  EXPECT_LT(at, console.find("[quorlane] Cleaned up temporary files")) << console;
  // The word struct is needed because stat is also the name of the function called below.
  struct stat info {};
  ASSERT_EQ(::stat(dir_.file("v.csv").c_str(), &info), 0);
  // 0022 masks the write bits of group and others.
  EXPECT_EQ(info.st_mode & 0022, 0) << "0644 before the umask, not the report's 0666";
}

TEST_F(ExportRun, LabelsJoinTheCsvAndJsonLines) {
  writeTextFile(dir_.file("in.json"), kHostilePapers);
  // The label for v1 must reach the paper listed as v2, so versions do not count in the match.
  // "no" is read as 0 and "Include" as 1. The last row has no id and is matched by its title;
  // "Undecidable" has no row at all.
  writeTextFile(dir_.file("labels.csv"),
                "arxiv_id,title,label_included\r\n"
                "2401.00001v1,,1\r\n"
                "hep-th/9901001,,no\r\n"
                ",\"N\u00e9 ~ ^ $ #\",Include\r\n");
  const auto result = quorlane({"-labels", "labels.csv", "-export", "v.csv,v.jsonl,v.ris"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;

  const std::string csv = read("v.csv");
  EXPECT_TRUE(
      csv.starts_with("decision,title,authors,arxiv_id,url,abstract,explanation,record_id,doi,year,"
                      "label_included\r\n"))
      << csv;
  // Each record's last field, the label: 1, 0, empty for the unlabelled paper, 1 by title.
  for (const std::string tail :
       {"\",,,,1\r\nREJECT,", "\",,,,0\r\nERROR,", "decide.,,,,\r\nACCEPT,"}) {
    // Each piece runs from the end of one record into the decision of the next, which ties the
    // label to its paper. The commas enclose the empty record_id, doi and year.
    EXPECT_NE(csv.find(tail), std::string::npos) << tail << csv;
  }
  EXPECT_TRUE(csv.ends_with("ok\",,,,1\r\n")) << csv;

  std::vector<std::string> labels;
  std::istringstream lines(read("v.jsonl"));
  // Splitting at line breaks is enough, since JSON escapes those inside the texts.
  for (std::string line; std::getline(lines, line);) {
    // Serialized again, a number gives 1 while a string would give "1" with its quotes, so the
    // comparison also checks the type.
    labels.push_back(boost::json::serialize(boost::json::parse(line).at("label_included")));
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"1", "0", "null", "1"}));
  EXPECT_EQ(read("v.ris").find("label"), std::string::npos) << "RIS has no label field";
}

TEST_F(ExportRun, TheReportPageTellsTheRunAndLeavesTheMarkdownReportAsItWas) {
  writeTextFile(dir_.file("in.json"), kHostilePapers);
  writeTextFile(dir_.file("labels.csv"), "arxiv_id,label_included\r\nhep-th/9901001,1\r\n");
  // The run to compare with. It passes the same labels, so that -export is the only difference
  // between the two.
  ASSERT_EQ(quorlane({"-labels", "labels.csv"}).exitStatus, 0);
  // Kept in memory because the next run writes out.md again.
  const std::string report = read("out.md");
  const auto result = quorlane({"-labels", "labels.csv", "-export", "day.HTML,v.csv"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(read("out.md"), report);
  EXPECT_NE(result.err.find("[quorlane] Exported 4 papers to day.HTML\n"), std::string::npos);

  const std::string page = read("day.HTML");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << page;
  // Two accepted and one rejected make three judged; the paper without a verdict counts only as an
  // error. The one labelled paper, hep-th/9901001, is relevant by its label but rejected by the
  // model, hence the (1) in the list of missed papers.
  for (const std::string shown :
       {"<span id=\"judged\">3</span>", "<span id=\"accepted\">2</span>",
        "<span id=\"rejected\">1</span>", "<span id=\"errors\">1</span>",
        "<span id=\"credits\">not reported</span>", "model nvidia/llama-3.1-nemotron-70b-instruct",
        "criteria criteria.txt", "<h2>Screening against labels</h2>",
        "Relevant papers the model rejected (1)"}) {
    EXPECT_NE(page.find(shown), std::string::npos) << shown;
  }
  // Only the shape of the date is checked, as its value changes from day to day.
  EXPECT_TRUE(std::regex_search(page, std::regex("<p class=\"run\">\\d{4}-\\d\\d-\\d\\d · ")));
  EXPECT_LT(page.find("id=\"screening\""), page.find("<article class=\"paper\""));
}

TEST_F(ExportRun, APanelsVoteTallyTravelsWithTheExplanation) {
  writeTextFile(dir_.file("in.json"), kHostilePapers);
  const auto result = quorlane({"-votes", "3", "-export", "v.ris"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // The tally has two votes although three were asked for: two REJECTs already are a majority of
  // three, and a third vote could not change the outcome.
  EXPECT_NE(read("v.ris").find("N1  - quorlane REJECT: Original decision: REJECT Line one line two "
                               "Votes: 0 of 2 accept (nvidia/llama-3.1-nemotron-70b-instruct "
                               "REJECT, nvidia/llama-3.1-nemotron-70b-instruct REJECT)\r\n"),
            std::string::npos)
      << read("v.ris");
}

// The records of a CSV text as a strict RFC 4180 reader sees them.
std::vector<std::vector<std::string>> readCsvStrictly(const std::string& text) {
  // Starts with one empty record, so that the first field has a place to go.
  struct Collected {
    std::vector<std::vector<std::string>> records{{}};
  } collected;
  csv_parser parser{};
  // CSV_STRICT makes a misplaced quote an error instead of guessing its meaning, and
  // CSV_STRICT_FINI does the same for a quoted field still open at the end of the text.
  EXPECT_EQ(csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI), 0);
  // libcsv trims blanks around unquoted fields. With no character counted as a space the fields
  // come through unchanged, so stray blanks would show in the comparison.
  csv_set_space_func(&parser, [](unsigned char) { return 0; });
  // The lambdas capture nothing, because libcsv takes plain function pointers; the collector
  // travels through the void pointer. The size is passed on so that a NUL inside a field would not
  // cut it short.
  const auto onField = [](void* field, std::size_t size, void* data) {
    static_cast<Collected*>(data)->records.back().emplace_back(static_cast<char*>(field), size);
  };
  // The end of a record opens the next one, which leaves an empty record after the last row.
  const auto onRecord = [](int, void* data) {
    static_cast<Collected*>(data)->records.emplace_back();
  };
  // csv_parse returns the number of bytes it took in, so a smaller number means that it stopped at
  // an error.
  EXPECT_EQ(csv_parse(&parser, text.data(), text.size(), onField, onRecord, &collected),
            text.size());
  EXPECT_EQ(csv_fini(&parser, onField, onRecord, &collected), 0);
  csv_free(&parser);
  // Drops the empty record opened after the last line end: a header and two rows make four entries
  // here, three after this.
  collected.records.pop_back();
  return collected.records;
}

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t found = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++found;
  }
  return found;
}

TEST_F(ExportRun, EveryExportLoadsWholeInAReferenceReaderAndOpensSafelyInASpreadsheet) {
  // A NUL and a bell in the texts, names BibTeX would split, cells a spreadsheet would run.
  writeTextFile(dir_.file("in.json"),
                R"([{"title":"Deep\u0000Learning for Parsing","abstract":"Text\u0007 with a bell",)"
                R"("arxiv_id":"2401.00001","authors":["Ada and","and Sons","Bo Li"]},)"
                R"j({"title":"=HYPERLINK(\"http://x.example\")","abstract":"@SUM(A1)",)j"
                R"("arxiv_id":"2401.00002","authors":["-Bob","+Carol"],"record_id":"+ID-7"}])");
  const auto result = quorlane({"-export", "v.csv,v.ris,v.bib"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;

  // Debian's bibutils, the reference readers: both records whole, every author kept.
  for (const auto& [reader, file] :
       {std::pair{"/usr/bin/ris2xml", "v.ris"}, std::pair{"/usr/bin/bib2xml", "v.bib"}}) {
    const auto xml = testing_support::runProcess(reader, {dir_.file(file)});
    ASSERT_EQ(xml.exitStatus, 0) << reader << xml.err;
    // The space after the tag name keeps the enclosing modsCollection element out of the count.
    EXPECT_EQ(count(xml.out, "<mods "), 2u) << reader << xml.out;
    // Three authors and two make five. Both forms are counted because the tag may carry
    // attributes, and neither matches namePart. A name such as "Ada and" split at its "and" would
    // change the sum.
    EXPECT_EQ(count(xml.out, "<name>") + count(xml.out, "<name "), 5u) << reader << xml.out;
    // The NUL between the two words must come out as a space, not join them or end the title
    // there.
    EXPECT_NE(xml.out.find("<title>Deep Learning for Parsing</title>"), std::string::npos)
        << reader << xml.out;
    // The bell and the space after it leave a single space.
    EXPECT_NE(xml.out.find("Text with a bell"), std::string::npos) << reader << xml.out;
    EXPECT_NE(xml.out.find("HYPERLINK"), std::string::npos) << reader << xml.out;
  }

  const auto records = readCsvStrictly(read("v.csv"));
  ASSERT_EQ(records.size(), 3u);
  // Picked by its decision, so this check does not depend on the order of the rows.
  const std::vector<std::string>& formulas = records[1][0] == "REJECT" ? records[1] : records[2];
  // A cell that begins with =, +, - or @ gets a leading apostrophe, so a spreadsheet takes it as
  // text. It is added once per cell after the authors are joined, so +Carol in the middle has
  // none. The explanation needs none either: its -1 comes after "Original decision".
  EXPECT_EQ(formulas, (std::vector<std::string>{
                          "REJECT", "'=HYPERLINK(\"http://x.example\")", "'-Bob; +Carol",
                          "2401.00002", "https://arxiv.org/abs/2401.00002", "'@SUM(A1)",
                          "Original decision: REJECT\n-1 for this", "'+ID-7", "", ""}));
}

TEST_F(ExportRun, AFailedWriteStopsTheRunAfterTheReport) {
  writeTextFile(dir_.file("in.json"), kHostilePapers);
  // A folder under the export's name makes that write fail whatever the user's rights, which a
  // read-only file would not do for root.
  ASSERT_EQ(::mkdir(dir_.file("taken.bib").c_str(), 0755), 0);
  // The failing export stands in the middle: the one before it must be complete and the one after
  // it must not be started.
  const auto result = quorlane({"-export", "first.jsonl,taken.bib,never.csv"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.err.find("[quorlane] Exported 4 papers to first.jsonl\n"), std::string::npos)
      << result.err;
  const std::string fatal = "[quorlane] Export failed: ";
  const auto failed = result.err.find(fatal);
  ASSERT_NE(failed, std::string::npos) << result.err;
  // Searched from the failure message on, so that an earlier mention of the name does not count.
  EXPECT_NE(result.err.find("taken.bib", failed), std::string::npos) << result.err;
  EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
  // The first line break after the message is also the last character of the output, so nothing is
  // printed after the failure.
  EXPECT_EQ(result.err.find("\n", failed), result.err.size() - 1) << "the last line";
  EXPECT_TRUE(fileExists(dir_.file("out.md")));
  // Both temporary files stay after a failed export, unlike after a complete run, which reports
  // their cleanup.
  EXPECT_TRUE(fileExists(dir_.file("temp_input.json")));
  EXPECT_TRUE(fileExists(dir_.file("temp_output.json")));
  EXPECT_FALSE(fileExists(dir_.file("never.csv")));
  // No file with this prefix may remain, either from the export that succeeded or from the one
  // that failed.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".quorlane-")) << entry.path();
  }
}

}  // namespace
}  // namespace quorlane
