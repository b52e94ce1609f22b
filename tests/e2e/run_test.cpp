// Complete runs of the real binary against fake arXiv and OpenRouter servers on 127.0.0.1.
#include "process.hpp"
#include "scoped.hpp"
#include "test_server.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <regex>

namespace quorlane {
namespace {

using testing_support::fileExists;
using testing_support::readTextFile;
using testing_support::writeTextFile;

// The value is distinctive enough that finding it in a stream or in debug.log can only mean the
// binary printed it. quorlane() searches both output streams of every run for it.
constexpr const char* kKey = "sk-or-test-KEY-that-must-never-show";

// Answers every chat completion with a verdict chosen from the paper's title in the prompt.
class FakeOpenRouter {
 public:
  // The handler runs on the server's side while the test thread waits for the child process, so
  // the fields it shares with the accessors are guarded by mutex_.
  FakeOpenRouter() {
    server_.routes().Post("/api/v1/chat/completions", [this](const auto& request, auto& response) {
      // Held for the whole handler, so concurrent requests are answered one at a time and the
      // count stays in step with the list of headers.
      std::lock_guard lock(mutex_);
      ++requests_;
      authorizations_.push_back(request.get_header_value("Authorization"));
      const auto body = boost::json::parse(request.body);
      // The paper is described in the second message, index 1. A request with fewer messages makes
      // at() throw instead of being answered with a verdict.
      const std::string prompt(body.at("messages").at(1).at("content").as_string());
      boost::json::object message{{"role", "assistant"}, {"content", verdictFor(prompt)}};
      boost::json::object choice{{"index", 0}, {"message", message}};
      // The reply carries choices and no usage block, which is why the summary expected below
      // reads 0 prompt tokens, 0 completion tokens and cost not reported.
      boost::json::object reply{{"choices", boost::json::array{choice}}};
      response.set_content(boost::json::serialize(reply), "application/json");
    });
    // The route is registered first, so no request can arrive before there is a handler for it.
    server_.start();
  }

  std::string url() const { return server_.url("/api/v1/chat/completions"); }
  int requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Returns a copy taken under the lock, so a caller can loop over it without holding the mutex.
  std::vector<std::string> authorizations() const {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }

 private:
  // Chooses by the start of the title and covers three shapes of reply: prose without a verdict, a
  // bare JSON object, and JSON inside a Markdown code fence. "Sparse Kernels" is rejected,
  // "Undecidable Thing" gets no verdict, and a title matching neither prefix is accepted.
  static std::string verdictFor(const std::string& prompt) {
    if (prompt.find("Paper Title: Undecidable") != std::string::npos) {
      return "I cannot decide on this one.";
    }
    if (prompt.find("Paper Title: Sparse") != std::string::npos) {
      // The asterisks are there to be escaped: the report must show them as \*reliability\*, not
      // as emphasis.
      return R"({"decision": "REJECT", "explanation": "Architecture only, no *reliability* angle."})";
    }
    return "```json\n{\"decision\": \"ACCEPT\", \"explanation\": \"Meets criterion 1.\"}\n```";
  }

  testing_support::TestServer server_;
  mutable std::mutex mutex_;
  int requests_ = 0;
  std::vector<std::string> authorizations_;
};

// Runs the binary in a temporary directory against a fake OpenRouter. GoogleTest builds a new
// fixture for each test, so request counts and files start afresh, while several runs inside one
// test share both.
class RunTest : public ::testing::Test {
 protected:
  // Written into the child's working directory, so tests can pass the bare name criteria.txt.
  void SetUp() override {
    writeTextFile(dir_ + "/criteria.txt", "Accept papers that make models more reliable.\n");
  }

  // Runs the binary to its end and returns its exit status and output. Entries in env win over the
  // defaults, which is how arxivRun() replaces the key and adds the arXiv address.
  testing_support::ProcessResult quorlane(std::vector<std::string> args,
                                          std::map<std::string, std::string> env = {}) {
    testing_support::ProcessOptions options;
    options.workingDirectory = dir_;
    options.environment = {{"OPENROUTER_API_KEY", kKey},
                           {"QUORLANE_OPENROUTER_URL", openrouter_.url()}};
    // Assignment through operator[] replaces a default of the same name; insert() would keep the
    // default.
    for (auto& [name, value] : env) {
      options.environment[name] = value;
    }
    // Proxy settings inherited from the developer's shell or a build machine could divert the
    // requests from the local servers.
    options.unset = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
    auto result = testing_support::runProcess(QUORLANE_BINARY, args, options);
    // Checked here so that each run is covered, whatever the test is about. EXPECT rather than
    // ASSERT, because this function has to return a value.
    EXPECT_EQ(result.out.find(kKey), std::string::npos);
    EXPECT_EQ(result.err.find(kKey), std::string::npos);
    return result;
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  FakeOpenRouter openrouter_;
  testing_support::ScopedTempDir tempDir_{"run"};
  // Must stay below tempDir_: members are initialized in the order of declaration, and this one
  // reads the path of the directory created there.
  std::string dir_ = tempDir_.path();
};

// In these raw strings \n is the JSON escape, decoded when the list is parsed. The first paper has
// brackets in its title and an abstract with outer spaces, a line break and a blank line; the
// second has no authors.
const std::string kTwoPapers =
    R"([{"title":"Grounded [Citations] for QA","abstract":"  We study X.\nWe prove Y.\n\nResults follow.  ","arxiv_id":"2501.00001","authors":["A. Author"]},)"
    R"({"title":"Sparse Kernels","abstract":"Faster training.","arxiv_id":"2501.00002"}])";

// The whole report for kTwoPapers, compared byte for byte. Brackets and asterisks are escaped, the
// abstract loses its outer spaces, and its blank line becomes a lone ">" so that the quotation is
// not split in two.
const std::string kTwoPapersReport =
    "# Accepted Papers\n\n"
    "## [Grounded \\[Citations\\] for QA](https://arxiv.org/abs/2501.00001)\n"
    "**arXiv ID:** 2501.00001\n\n"
    "**Abstract:**\n"
    "> We study X.\n"
    "> We prove Y.\n"
    ">\n"
    "> Results follow.\n"
    "\n"
    "**Decision Explanation:**\n"
    "Original decision: ACCEPT\nMeets criterion 1.\n\n"
    "---\n\n"
    "# Rejected Papers\n\n"
    "## [Sparse Kernels](https://arxiv.org/abs/2501.00002)\n"
    "**arXiv ID:** 2501.00002\n\n"
    "**Abstract:**\n"
    "> Faster training.\n"
    "\n"
    "**Decision Explanation:**\n"
    "Original decision: REJECT\nArchitecture only, no \\*reliability\\* angle.\n\n"
    "---\n\n";

// Follows a successful run through everything it leaves behind: report, temporary files, requests,
// both streams and the log. A second run then shows what is appended and what is written anew.
TEST_F(RunTest, InputModeRunWritesTheReportAndCleansUp) {
  writeTextFile(path("papers-in.json"), kTwoPapers);
  const auto result =
      quorlane({"-input-json", "papers-in.json", "-criteria", "criteria.txt", "-output", "out.md"});
  // ASSERT, because the checks after it would only add noise if the run had failed; the child's
  // stderr is printed as the reason.
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(readTextFile(path("out.md")), kTwoPapersReport);
  // Both temporary files go only after success; the failing runs further down expect them to
  // remain.
  EXPECT_FALSE(fileExists(path("temp_input.json")));
  EXPECT_FALSE(fileExists(path("temp_output.json")));
  EXPECT_EQ(openrouter_.requests(), 2);
  for (const auto& header : openrouter_.authorizations()) {
    EXPECT_EQ(header, std::string("Bearer ") + kKey);
  }

  // The time and tag that open each status line, as a regex: it matches "12:34:56 [quorlane] ".
  const std::string t = "\\d\\d:\\d\\d:\\d\\d \\[quorlane\\] ";
  // regex_match has to cover all of stderr, so these must be the last lines, in this order, with
  // nothing after them. [\s\S]* skips what comes earlier, since a dot does not match a newline in
  // this regex grammar.
  const std::regex tail(
      "[\\s\\S]*" + t + "Starting LLM processing\n" + t +
      "Initialized LLM processor with model nvidia/llama-3.1-nemotron-70b-instruct\n" + t +
      "Processing papers with criteria from criteria.txt\n" + t +
      "LLM processing complete, results saved to temp_output.json\n" + t +
      "Generating markdown output\n" + t +
      "Usage: 2 requests, 0 prompt tokens, 0 completion tokens, cost not reported\n" + t +
      "Processed decisions: 1 accepted, 1 rejected\n" + t +
      "Generated markdown output at out.md\n" + t + "Cleaned up temporary files\n" + t +
      "Process complete. Results saved to out.md\n");
  EXPECT_TRUE(std::regex_match(result.err, tail)) << result.err;
  // Progress per paper goes to stdout, unlike the status lines above. The text stops before the
  // duration, which varies.
  EXPECT_NE(result.out.find("Processed paper 2/2 (Sparse Kernels) - Total runtime: "),
            std::string::npos);

  // A second run appends to debug.log.
  const std::string firstLog = readTextFile(path("debug.log"));
  EXPECT_NE(firstLog.find("Initializing OpenRouter client"), std::string::npos);
  EXPECT_EQ(firstLog.find(kKey), std::string::npos);
  // Without -output the report goes to papers.md, which is read at the end of the test.
  ASSERT_EQ(quorlane({"-input-json", "papers-in.json", "-criteria", "criteria.txt"}).exitStatus, 0);
  const std::string bothLogs = readTextFile(path("debug.log"));
  // The first log must survive as an unchanged prefix. That alone would also hold if the second
  // run wrote nothing, hence the comparison of sizes.
  EXPECT_TRUE(bothLogs.starts_with(firstLog));
  EXPECT_GT(bothLogs.size(), firstLog.size());
  EXPECT_EQ(readTextFile(path("papers.md")), kTwoPapersReport);
}

// The lines with their times of day and durations masked, which differ from run to run.
std::string masked(std::string text) {
  // Compiled once and kept for later calls. The third mask matches a time only at the start of a
  // line and puts the captured newline back through $1, so "12:34:56 [quorlane] x" becomes "TIME
  // [quorlane] x" and the lines stay separate.
  static const std::vector<std::pair<std::regex, std::string>> kMasks = {
      {std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)"), "DATE TIME"},
      {std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"), "RFC3339"},
      {std::regex(R"((^|\n)\d\d:\d\d:\d\d )"), "$1TIME "},
      {std::regex(R"(Total runtime: \d+\.\d\d seconds)"), "Total runtime: S seconds"},
      {std::regex(R"(Total time: \S+)"), "Total time: T"},
  };
  // Each mask works on the result of the one before it.
  for (const auto& [pattern, replacement] : kMasks) {
    text = std::regex_replace(text, pattern, replacement);
  }
  return text;
}

// The same input is run twice, first normally for reference and then with -quiet. What the first
// printed on stdout must turn up in the second's debug.log, with stderr and the report unchanged.
TEST_F(RunTest, QuietRunWritesWhatStandardOutputWouldGetToDebugLogInstead) {
  writeTextFile(path("in.json"), kTwoPapers);
  const std::vector<std::string> args = {"-input-json", "in.json", "-criteria", "criteria.txt"};
  const auto shown = quorlane(args);
  ASSERT_EQ(shown.exitStatus, 0) << shown.err;
  // Makes sure the reference really holds progress lines, so that the later comparison is not one
  // of near-empty texts.
  ASSERT_NE(shown.out.find("Processed paper 2/2 (Sparse Kernels)"), std::string::npos);
  const std::string report = readTextFile(path("papers.md"));
  // Runs append to debug.log, so the reference run's lines have to go before the quiet run's can
  // be compared alone.
  std::remove(path("debug.log").c_str());

  std::vector<std::string> quietArgs = args;
  quietArgs.push_back("-quiet");
  const auto quiet = quorlane(quietArgs);

  ASSERT_EQ(quiet.exitStatus, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  // Every line, the client's and the stage's, in the order standard output had them.
  EXPECT_EQ(masked(readTextFile(path("debug.log"))), masked(shown.out));
  EXPECT_EQ(masked(quiet.err), masked(shown.err));
  EXPECT_EQ(readTextFile(path("papers.md")), report);
}

// Of two papers one gets a reply without a verdict. It counts as neither accepted nor rejected,
// the run still exits with 0, and the warning accounts for the gap: 0 + 1 out of 2.
TEST_F(RunTest, PapersThatCouldNotBeJudgedAreReportedMissing) {
  writeTextFile(path("in.json"), R"([{"title":"Undecidable Thing","abstract":"?","arxiv_id":"1"},)"
                                 R"({"title":"Sparse Kernels","abstract":"x","arxiv_id":"2"}])");
  const auto result = quorlane({"-input-json", "in.json", "-criteria", "criteria.txt"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.err.find("[quorlane] Processed decisions: 0 accepted, 1 rejected\n"),
            std::string::npos);
  EXPECT_NE(result.err.find("[quorlane] WARNING: 1 of 2 papers could not be evaluated and are not "
                            "in the report\n"),
            std::string::npos)
      << result.err;
}

// With nothing to judge the run succeeds although the criteria file it names was never created,
// and no request is sent.
TEST_F(RunTest, ZeroPapersGiveTheTwoHeadingsOnly) {
  writeTextFile(path("in.json"), "[]");
  const auto result = quorlane({"-input-json", "in.json", "-criteria", "missing-criteria.txt"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(readTextFile(path("papers.md")), "# Accepted Papers\n\n# Rejected Papers\n\n");
  EXPECT_NE(result.err.find("Processed decisions: 0 accepted, 0 rejected"), std::string::npos);
  EXPECT_EQ(result.err.find("WARNING"), std::string::npos);
  EXPECT_EQ(openrouter_.requests(), 0);
}

TEST_F(RunTest, EmptyOrOversizedCriteriaStopTheEvaluationLikeMissingOnes) {
  writeTextFile(path("in.json"), kTwoPapers);
  // Whitespace alone counts as empty. The last case is 1048577 bytes, one more than 1 MiB, so it
  // sits just past the limit.
  const struct {
    std::string content;
    std::string cause;
  } cases[] = {
      {"", "criteria file ./crit.txt is empty"},
      {"  \n\t\n", "criteria file ./crit.txt is empty"},
      {std::string((std::size_t{1} << 20) + 1, 'c'),
       "criteria file ./crit.txt is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    writeTextFile(path("crit.txt"), c.content);
    const auto result = quorlane({"-input-json", "in.json", "-criteria", "./crit.txt"});
    EXPECT_EQ(result.exitStatus, 1);
    // The path appears as it was given, with its "./". The newline after the cause checks that the
    // message ends there.
    EXPECT_NE(result.err.find("[quorlane] LLM processing failed: failed to process batch: failed "
                              "to load criteria: " +
                              c.cause + "\n"),
              std::string::npos)
        << result.err;
  }
  // Counts over all the cases, as they share one server: the criteria are rejected before any
  // paper is sent.
  EXPECT_EQ(openrouter_.requests(), 0);
}

TEST_F(RunTest, MissingCriteriaStopsTheEvaluation) {
  writeTextFile(path("in.json"), kTwoPapers);
  const auto result = quorlane({"-input-json", "in.json", "-criteria", "nope.txt"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.err.find("[quorlane] LLM processing failed: failed to process batch: failed to "
                            "load criteria: failed to read criteria file: open nope.txt: no such "
                            "file or directory\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(openrouter_.requests(), 0);
  // A failed evaluation leaves both files in place, and temp_output.json exists even though no
  // paper was judged.
  EXPECT_TRUE(fileExists(path("temp_input.json")));
  EXPECT_TRUE(fileExists(path("temp_output.json")));
}

// Judging succeeds and only writing the report fails, so the decisions are counted on stderr
// before the fatal line, and the verdicts already obtained stay on disk in the temporary files.
TEST_F(RunTest, ReportInAMissingDirectoryIsFatalAndKeepsTheTemporaryFiles) {
  writeTextFile(path("in.json"), R"([{"title":"Sparse Kernels","abstract":"x","arxiv_id":"2"}])");
  const auto result =
      quorlane({"-input-json", "in.json", "-criteria", "criteria.txt", "-output", "no/such/r.md"});
  EXPECT_EQ(result.exitStatus, 1);
  // [^\n]* keeps the cause on one line, leaving room for wording around the path. Because the
  // whole text must match, that line is also the last.
  const std::regex fatal(
      "[\\s\\S]*Processed decisions: 0 accepted, 1 rejected\n[\\s\\S]*\\[quorlane\\] "
      "Markdown generation failed: error creating output file: [^\n]*no/such/"
      "r.md[^\n]*\n");
  EXPECT_TRUE(std::regex_match(result.err, fatal)) << result.err;
  EXPECT_TRUE(fileExists(path("temp_input.json")));
  EXPECT_TRUE(fileExists(path("temp_output.json")));
}

TEST_F(RunTest, DebugLogThatCannotBeOpenedIsTheLastLine) {
  writeTextFile(path("in.json"), kTwoPapers);
  // A directory of that name makes opening the log for writing fail for every user, root included,
  // which permission bits would not.
  ASSERT_EQ(::mkdir(path("debug.log").c_str(), 0755), 0);
  const auto result = quorlane({"-input-json", "in.json", "-criteria", "criteria.txt"});
  EXPECT_EQ(result.exitStatus, 1);
  const std::string t = "\\d\\d:\\d\\d:\\d\\d \\[quorlane\\] ";
  const std::regex tail("[\\s\\S]*\n" + t + "Starting LLM processing\n" + t +
                        "Failed to open debug.log: open debug.log: is a directory\n");
  EXPECT_TRUE(std::regex_match(result.err, tail)) << result.err;
  EXPECT_EQ(openrouter_.requests(), 0);
  // The input list was already saved when the log failed to open, and it is kept.
  EXPECT_TRUE(fileExists(path("temp_input.json")));
}

// Serves the captured feeds and counts the requests.
class FakeArxiv {
 public:
  FakeArxiv() {
    // The feed is read when a request arrives, so serve() can be called after the server has
    // started and again between two runs. It has to be called before the run that needs it.
    server_.routes().Get("/api/query", [this](const auto& request, auto& response) {
      ++requests_;
      // Path and query as they came over the wire, still percent-encoded, so a test can check the
      // encoding too.
      target_ = request.target;
      response.set_content(readTextFile(feed_), "application/atom+xml");
    });
    server_.start();
  }
  void serve(const std::string& fixture) {
    feed_ = testing_support::fixturePath("arxiv/" + fixture);
  }
  std::string url() const { return server_.url("/api/query"); }
  int requests() const { return requests_; }
  std::string target() const { return target_; }

 private:
  testing_support::TestServer server_;
  std::string feed_;
  // Atomic, because the handler increments it while the test thread may read it.
  std::atomic<int> requests_{0};
  std::string target_;
};

// Adds a fake arXiv to the fixture, so a run goes the whole way from search to report, with both
// services local.
class ArxivRunTest : public RunTest {
 protected:
  // The test's own flags follow the common ones. Without a key the run still fetches and saves the
  // papers, and stops only when it turns to judging.
  testing_support::ProcessResult arxivRun(std::vector<std::string> extra, bool withKey = true) {
    std::vector<std::string> args = {"-search", "cs.AI", "-criteria", "criteria.txt"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::map<std::string, std::string> env = {{"QUORLANE_ARXIV_API_URL", arxiv_.url()}};
    if (!withKey) {
      env["OPENROUTER_API_KEY"] = "";
    }
    return quorlane(args, env);
  }
  FakeArxiv arxiv_;
};

// Three papers are asked for and two come back, so the list is not full and "Retrieved" is
// followed directly by "Saving", with no warning between them.
TEST_F(ArxivRunTest, FetchedPapersAreSavedAndJudged) {
  arxiv_.serve("feed-2-entries-legacy-multiline-titles-2016.xml");
  const auto result = arxivRun({"-start", "20240101", "-end", "20240131", "-max-results", "3"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // The colon and brackets of the date range are encoded as %3A, %5B and %5D, and spaces as "+".
  EXPECT_EQ(arxiv_.target(),
            "/api/query?max_results=3&search_query=cs.AI+AND+submittedDate%3A%5B20240101+TO+"
            "20240131%5D&start=0");
  const std::string t = "\\d\\d:\\d\\d:\\d\\d \\[quorlane\\] ";
  // Anchored at the start of stderr, with the rest left open. The feed breaks this title over two
  // lines and the log keeps the break, whereas the report checked below joins it into one line.
  const std::regex head(
      t + "Fetching papers from arXiv for category \"cs.AI\" between 20240101 and 20240131\n" + t +
      "Executing arXiv query: \\{Category:cs.AI DateRange:20240101 TO 20240131 MaxResults:3 "
      "StartOffset:0\\}\n" +
      t + "Retrieved 2 papers from arXiv\n" + t + "Saving papers to papers.json\n" + t +
      "Successfully saved papers to papers.json\n" + t + "Processing papers:\n" + t +
      "  1. Quantum Criticality for Extended Nodes on a Bethe Lattice in the Large\n  "
      "Connectivity Limit\n[\\s\\S]*");
  EXPECT_TRUE(std::regex_match(result.err, head)) << result.err;
  const auto saved = boost::json::parse(readTextFile(path("papers.json")));
  ASSERT_EQ(saved.as_array().size(), 2u);
  // The saved id is the full http address from the feed. The report repeats it as the ID but links
  // to the https form.
  EXPECT_EQ(saved.at(0).at("arxiv_id").as_string(), "http://arxiv.org/abs/1111.2011v2");
  EXPECT_EQ(openrouter_.requests(), 2);
  const std::string report = readTextFile(path("papers.md"));
  EXPECT_NE(report.find("## [Quantum Criticality for Extended Nodes on a Bethe Lattice in the "
                        "Large Connectivity Limit](https://arxiv.org/abs/1111.2011v2)\n"
                        "**arXiv ID:** http://arxiv.org/abs/1111.2011v2\n"),
            std::string::npos)
      << report;
}

// Derives the expected links from the captured feed itself and compares them with those in the
// report, in order. With 16 papers judged at once, replies can finish out of turn, and the report
// must still follow the feed.
TEST_F(ArxivRunTest, EveryLinkOfTheReportOpensItsPaperOnTheWebHost) {
  for (const std::string feed :
       {"feed-10-entries-q-testing-2026.xml", "feed-2-entries-legacy-multiline-titles-2016.xml"}) {
    SCOPED_TRACE(feed);
    arxiv_.serve(feed);
    const auto result = arxivRun(
        {"-start", "20240101", "-end", "20240131", "-max-results", "50", "-concurrency", "16"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;

    const std::string captured = readTextFile(testing_support::fixturePath("arxiv/" + feed));
    const std::regex entryId("<id>http://arxiv\\.org/abs/([^<]+)</id>");
    std::vector<std::string> expected;
    for (auto it = std::sregex_iterator(captured.begin(), captured.end(), entryId);
         it != std::sregex_iterator(); ++it) {
      expected.push_back("https://arxiv.org/abs/" + (*it)[1].str());
    }
    const std::string report = readTextFile(path("papers.md"));
    // Requiring the arXiv ID line right below keeps a "## " line elsewhere from counting as a
    // heading. The address may not contain parentheses, so the match ends at the link's own
    // closing one.
    const std::regex heading("^## \\[([^\n]*)\\]\\(([^()\n]*)\\)$\n\\*\\*arXiv ID",
                             std::regex::multiline);
    std::vector<std::string> linked;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), heading);
         it != std::sregex_iterator(); ++it) {
      linked.push_back((*it)[2].str());
    }
    EXPECT_EQ(linked, expected) << report;
  }
}

// Two papers for a limit of two means there may be more, hence the warning. The missing key then
// ends the run with 1, after papers.json and temp_input.json have been written with the same
// bytes.
TEST_F(ArxivRunTest, AFullPageWarnsAndPaperListsMatch) {
  arxiv_.serve("feed-2-entries-legacy-multiline-titles-2016.xml");
  const auto result =
      arxivRun({"-start", "20240101", "-end", "20240131", "-max-results", "2"}, false);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.err.find("Retrieved 2 papers from arXiv\n"), std::string::npos);
  EXPECT_NE(result.err.find("[quorlane] WARNING: Retrieved maximum number of papers (2). There may "
                            "be more papers available.\n"),
            std::string::npos);
  EXPECT_NE(result.err.find("[quorlane] Use --max-results flag to retrieve more papers (up to "
                            "2000)\n"),
            std::string::npos);
  EXPECT_NE(result.err.find("OPENROUTER_API_KEY environment variable is required"),
            std::string::npos);
  const std::string papers = readTextFile(path("papers.json"));
  EXPECT_EQ(papers, readTextFile(path("temp_input.json")));
  EXPECT_TRUE(papers.ends_with("]"));
}

// Zero papers stay below the limit of one, so there is no warning, and the saved file is an empty
// JSON array rather than absent.
TEST_F(ArxivRunTest, NoEntriesGiveAnEmptyListWithoutWarning) {
  arxiv_.serve("feed-0-entries-id-list-0000.0000-2026.xml");
  const auto result =
      arxivRun({"-start", "20240101", "-end", "20240131", "-max-results", "1"}, false);
  EXPECT_NE(result.err.find("Retrieved 0 papers from arXiv\n"), std::string::npos);
  EXPECT_EQ(result.err.find("WARNING"), std::string::npos);
  EXPECT_EQ(readTextFile(path("papers.json")), "[]");
}

// 2023 is not a leap year, so 29 February has the right eight digits but is no date. The check
// comes before the request and before papers.json is written.
TEST_F(ArxivRunTest, InvalidDateMakesNoRequest) {
  arxiv_.serve("feed-2-entries-legacy-multiline-titles-2016.xml");
  const auto result = arxivRun({"-start", "20240101", "-end", "20230229"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.err.find("[quorlane] Invalid date \"20230229\": "), std::string::npos);
  EXPECT_EQ(arxiv_.requests(), 0);
  EXPECT_FALSE(fileExists(path("papers.json")));
}

TEST_F(ArxivRunTest, ServerErrorIsFatal) {
  arxiv_.serve("no-such-file.xml");
  const auto result = arxivRun({"-start", "20240101", "-end", "20240131"});
  EXPECT_EQ(result.exitStatus, 1);
  // What the server sends for this name is reported at the parsing step. The detail after the
  // colon is left open, and stderr is printed if the text is not found.
  EXPECT_NE(result.err.find("[quorlane] arXiv fetch failed: failed to parse response: "),
            std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace quorlane
