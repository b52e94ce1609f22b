// Runs of the real binary with -score: every paper scored from the log-probabilities of its
// votes' replies, the report ranked by the score, and the cut-off set on labels.
#include "chat.hpp"
#include "process.hpp"
#include "scoped.hpp"
#include "test_server.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <regex>

namespace quorlane {
namespace {

using testing_support::readTextFile;
using testing_support::writeTextFile;

// The probability of ACCEPT a title stands for: "S95 ..." is 0.9504.
double probabilityOf(const std::string& title) {
  // Takes the two digits after the "S", so the title must have them; stoi throws otherwise. The
  // extra 0.0004 shows in the four decimals of the explanation, 0.9504, and vanishes in the
  // report's three, 0.950.
  return std::stoi(title.substr(1, 2)) / 100.0 + 0.0004;
}

// Judges "Sdd ..." titles as ACCEPT from 0.5 on and, when the request asks for them, sends the
// token log-probabilities of that probability; any other title gets a reply with no verdict.
class ScoringOpenRouter {
 public:
  // Passing false gives an endpoint that ignores the request for log-probabilities and answers
  // with the verdict alone.
  explicit ScoringOpenRouter(bool logprobs = true) : logprobs_(logprobs) {
    server_.routes().Post("/api/v1/chat/completions", [this](const auto& request, auto& response) {
      const std::string title = testing_support::promptTitle(request.body);
      {
        // The lock covers only the recording of the body. Replies are built outside it from the
        // request alone, so the runs' four parallel requests do not wait for each other.
        const std::lock_guard lock(mutex_);
        bodies_.push_back(request.body);
      }
      // "Broken" takes this branch and never yields a verdict or a score.
      if (title[0] != 'S') {
        response.set_content(testing_support::chatReply("No idea."), "application/json");
        return;
      }
      response.set_content(reply(title, boost::json::parse(request.body).as_object()),
                           "application/json");
    });
    server_.start();
  }

  std::string url() const { return server_.url("/api/v1/chat/completions"); }
  // Hands over the recorded bodies and leaves the list empty, so each call covers only the
  // requests since the previous one. Tests with several runs rely on this to count them
  // separately.
  std::vector<std::string> takeBodies() {
    const std::lock_guard lock(mutex_);
    return std::exchange(bodies_, {});
  }

 private:
  // The verdict is the likelier side. For "S30 Thirty" p is 0.3004, so the reply says REJECT with
  // probability 0.6996, and the chance of ACCEPT has to be found among the alternatives to the
  // chosen token.
  std::string reply(const std::string& title, const boost::json::object& request) const {
    const double p = probabilityOf(title);
    const bool accept = p >= 0.5;
    const std::string content = fmt::format(
        R"({{"decision": "{}", "explanation": "Score {:.4f}."}})", accept ? "ACCEPT" : "REJECT", p);
    boost::json::object choice{
        {"index", 0},
        {"message", boost::json::object{{"role", "assistant"}, {"content", content}}}};
    // Both conditions matter: a request that does not ask gets no log-probabilities even from an
    // endpoint that has them.
    if (logprobs_ && request.contains("logprobs")) {
      const auto token = [](std::string text, double logprob, boost::json::array top) {
        return boost::json::object{{"token", text}, {"logprob", logprob}, {"top_logprobs", top}};
      };
      const double chosen = std::log(accept ? p : 1 - p);
      const double other = std::log(accept ? 1 - p : p);
      // The verdict is split into two tokens, so the alternatives show only the first pieces, "AC"
      // and "RE", and a reader has to recognize a verdict from its beginning.
      boost::json::array top{token(accept ? "AC" : "RE", chosen, {}),
                             token(accept ? "RE" : "AC", other, {})};
      // Joined together, the tokens spell the content exactly, the last one holding everything
      // after the verdict. A log-probability of 0 means certainty, so only the verdict's first
      // piece carries any doubt.
      choice["logprobs"] = boost::json::object{
          {"content",
           boost::json::array{token("{\"", 0, {}), token("decision", 0, {}), token("\": \"", 0, {}),
                              token(accept ? "AC" : "RE", chosen, top),
                              token(accept ? "CEPT" : "JECT", 0, {}),
                              token(content.substr(content.find("\", \"explanation")), 0, {})}}};
    }
    return boost::json::serialize(boost::json::object{{"choices", boost::json::array{choice}}});
  }

  const bool logprobs_;
  testing_support::TestServer server_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

// In list order; the labels and the scores are those of the hand-computed cut-off case.
const char* const kTitles[] = {
    "S30 Thirty", "S95 Ninety-five", "S60 Sixty",   "S10 Ten",    "S85 Eighty-five", "S40 Forty",
    "S90 Ninety", "S20 Twenty",      "S70 Seventy", "S80 Eighty", "S60 Tie",         "Broken",
};

// Labels the first ten papers, five of them relevant. "S60 Tie" and "Broken", the eleventh and
// twelfth, have no label and so stay out of the figures computed from labels.
const std::string kLabels =
    "arxiv_id,label_included\n"
    "2501.00001,0\n2501.00002,1\n2501.00003,0\n2501.00004,0\n2501.00005,0\n"
    "2501.00006,1\n2501.00007,1\n2501.00008,0\n2501.00009,1\n2501.00010,1\n";

// Numbers the papers from 1 in list order, giving 2501.00001 to 2501.00012, which is what ties the
// titles to the ids in kLabels.
std::string paperList() {
  boost::json::array papers;
  for (std::size_t i = 0; i < std::size(kTitles); ++i) {
    papers.push_back({{"title", kTitles[i]},
                      {"abstract", "An abstract."},
                      {"arxiv_id", fmt::format("2501.{:05}", i + 1)}});
  }
  return boost::json::serialize(papers);
}

// The titles of each heading's sections, in report order, as "A|B / C|D".
std::string headingOrder(const std::string& report) {
  // Group 2 matches only for a paper's heading. The accepted heading therefore adds nothing, the
  // rejected one adds " /", and each title brings its own leading space, so the expected strings
  // start with a space.
  const std::regex heading(R"((# Accepted Papers|# Rejected Papers|\n## \[([^\]]+)\]))");
  std::string order;
  for (std::sregex_iterator it(report.begin(), report.end(), heading), end; it != end; ++it) {
    if ((*it)[1] == "# Rejected Papers") {
      order += " /";
    } else if ((*it)[2].matched) {
      order += ' ';
      order += (*it)[2].str();
    }
  }
  return order;
}

// Runs the binary on the twelve titles in a temporary directory with criteria and labels at hand.
// The tests differ in their flags and, in one case, in the endpoint.
class ScoreRun : public testing::Test {
 protected:
  void SetUp() override {
    writeTextFile(dir_.file("criteria.txt"), "Accept papers that make models more reliable.\n");
    writeTextFile(dir_.file("papers.json"), paperList());
    writeTextFile(dir_.file("labels.csv"), kLabels);
  }

  // Takes the server as a parameter so that a test can bring its own; the overload below uses the
  // fixture's.
  testing_support::ProcessResult quorlane(std::vector<std::string> args,
                                          const ScoringOpenRouter& openrouter) {
    testing_support::ProcessOptions options;
    options.workingDirectory = dir_.path();
    options.environment = {{"OPENROUTER_API_KEY", "sk-or-test-score"},
                           {"QUORLANE_OPENROUTER_URL", openrouter.url()}};
    options.unset = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
    // The common flags go in front, and those of the test follow them.
    args.insert(args.begin(),
                {"-input-json", "papers.json", "-criteria", "criteria.txt", "-concurrency", "4"});
    return testing_support::runProcess(QUORLANE_BINARY, args, options);
  }
  testing_support::ProcessResult quorlane(std::vector<std::string> args) {
    return quorlane(std::move(args), openrouter_);
  }

  std::string report(const std::string& name = "papers.md") const {
    return readTextFile(dir_.file(name));
  }

  ScoringOpenRouter openrouter_;
  testing_support::ScopedTempDir dir_{"score"};
};

TEST_F(ScoreRun, ScoresRankTheReportAndGoIntoTheExports) {
  const auto run = quorlane({"-score", "-export", "out.csv,out.jsonl,out.ris"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::string text = report();
  EXPECT_EQ(headingOrder(text),
            " S95 Ninety-five S90 Ninety S85 Eighty-five S80 Eighty S70 Seventy S60 Sixty S60 Tie "
            "/ S40 Forty S30 Thirty S20 Twenty S10 Ten");
  EXPECT_NE(text.find("**arXiv ID:** 2501.00002\n\n**Score:** 0.950\n\n**Abstract:**\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("**arXiv ID:** 2501.00004\n\n**Score:** 0.100\n\n**Abstract:**\n"),
            std::string::npos);
  // Every request must ask for log-probabilities, with these two keys closing the body.
  for (const std::string& body : openrouter_.takeBodies()) {
    EXPECT_TRUE(body.ends_with(R"(}],"logprobs":true,"top_logprobs":5})")) << body;
  }
  EXPECT_EQ(run.err.find("log-probabilities"), std::string::npos) << run.err;

  const std::string csv = readTextFile(dir_.file("out.csv"));
  EXPECT_NE(csv.find(",year,score\r\n"), std::string::npos);
  EXPECT_NE(csv.find("S95 Ninety-five"), std::string::npos);
  // The score is computed back from logarithms, so further digits after 0.950 are allowed. It is
  // the last field of the row.
  EXPECT_TRUE(std::regex_search(csv, std::regex(R"(Score 0\.9504\.\",,,,0\.950[0-9]*\r\n)")))
      << csv;
  // A paper without a verdict keeps its row with the score field empty; in JSON Lines the same
  // case is null. The dot does not match a line end, so the match stays within that row.
  EXPECT_TRUE(std::regex_search(csv, std::regex("ERROR,Broken,.*,\r\n"))) << csv;
  const std::string jsonl = readTextFile(dir_.file("out.jsonl"));
  EXPECT_TRUE(std::regex_search(jsonl, std::regex(R"("title":"S10 Ten".*"score":0\.100[0-9]*\})")))
      << jsonl;
  EXPECT_NE(jsonl.find(R"("score":null)"), std::string::npos);
  EXPECT_NE(readTextFile(dir_.file("out.ris")).find("N1  - score 0.850\r\n"), std::string::npos);
}

// The counterpart of the test above: papers stay in list order under each heading, and neither the
// report, the CSV nor the requests mention scores.
TEST_F(ScoreRun, WithoutScoreNothingChanges) {
  const auto run = quorlane({"-export", "out.csv"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::string text = report();
  EXPECT_EQ(headingOrder(text),
            " S95 Ninety-five S60 Sixty S85 Eighty-five S90 Ninety S70 Seventy S80 Eighty S60 Tie "
            "/ S30 Thirty S10 Ten S40 Forty S20 Twenty");
  EXPECT_EQ(text.find("Score:"), std::string::npos);
  EXPECT_EQ(readTextFile(dir_.file("out.csv")).find("score"), std::string::npos);
  for (const std::string& body : openrouter_.takeBodies()) {
    EXPECT_EQ(body.find("logprobs"), std::string::npos) << body;
  }
}

// The cut-off of 0.65 lies between 0.6004 and 0.7004, so both S60 papers move to the rejected side
// although their votes said ACCEPT.
TEST_F(ScoreRun, AcceptScoreDecidesInPlaceOfTheVoteRule) {
  const auto run = quorlane({"-score", "-accept-score", "0.65"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::string text = report();
  EXPECT_EQ(
      headingOrder(text),
      " S95 Ninety-five S90 Ninety S85 Eighty-five S80 Eighty S70 Seventy / S60 Sixty S60 Tie "
      "S40 Forty S30 Thirty S20 Twenty S10 Ten");
  // The vote said ACCEPT; the score rejects the paper and the vote still explains it.
  EXPECT_NE(text.find("**Score:** 0.600\n\n**Abstract:**\n> An abstract.\n\n"
                      "**Decision Explanation:**\nOriginal decision: ACCEPT\nScore 0.6004.\n"),
            std::string::npos)
      << text;
}

TEST_F(ScoreRun, EveryVoteIsAskedAndTheScoreIsTheirMean) {
  // One ACCEPT settles a paper under -accept-votes 1, unless every vote is asked for the score.
  const auto plain = quorlane({"-votes", "3", "-accept-votes", "1", "-output", "plain.md"});
  ASSERT_EQ(plain.exitStatus, 0) << plain.err;
  // Seven titles are settled by their first ACCEPT. The four rejected ones and "Broken" use all
  // three votes, which makes 7 + 15 = 22 requests.
  EXPECT_EQ(openrouter_.takeBodies().size(), 7u + 3 * 5);
  const auto scored = quorlane({"-votes", "3", "-accept-votes", "1", "-score"});
  ASSERT_EQ(scored.exitStatus, 0) << scored.err;
  // With -score no paper stops early: 3 votes for each of 12 titles, 36 requests. The votes of a
  // paper are identical here, so their mean equals the single value.
  EXPECT_EQ(openrouter_.takeBodies().size(), 3u * std::size(kTitles));
  EXPECT_NE(report().find("**arXiv ID:** 2501.00010\n\n**Score:** 0.800\n"), std::string::npos);
}

// By falling score the labels run 1 1 0 1 1 0 1 0 0 0. The top five hold 4 of 5 relevant papers,
// so 80% recall is met at 0.700. Anything higher needs S40 as well, which means 7 of 10 papers
// read and 30% saved. The bound of 54.9% is the fifth root of 0.05, for 5 found out of 5.
TEST_F(ScoreRun, CutOffIsSetOnTheLabelsWithItsPicture) {
  const auto run = quorlane({"-score", "-labels", "labels.csv", "-output", "review.md"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::string text = report("review.md");
  // The figures of the hand-computed case of the cut-off's unit test.
  const std::string section =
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
      "![Recall against papers read](review.recall.svg)\n"
      "\n"
      "| | relevant | not relevant |\n";
  EXPECT_NE(text.find(section), std::string::npos) << text;
  const std::string svg = readTextFile(dir_.file("review.recall.svg"));
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << svg;
  // One point for each number of papers read, from 0 to 10, moving 40 to the right each time. The
  // line rises by 80 for a relevant paper and stays level for another: the third, S85, is not
  // relevant, so y remains 260.
  EXPECT_NE(svg.find("points=\"60.0,420.0 100.0,340.0 140.0,260.0 180.0,260.0 220.0,180.0 "
                     "260.0,100.0 300.0,100.0 340.0,20.0 380.0,20.0 420.0,20.0 460.0,20.0\""),
            std::string::npos)
      << svg;

  // The cut-off applied: every paper at or above it is accepted.
  const auto applied = quorlane(
      {"-score", "-labels", "labels.csv", "-accept-score", "0.400", "-target-recall", "0.975"});
  ASSERT_EQ(applied.exitStatus, 0) << applied.err;
  // S40 scores 0.4004 and just passes. "S60 Tie" is accepted too but has no label, so the table
  // counts only the ten labelled papers: 5 + 2 accepted and 0 + 3 rejected.
  EXPECT_NE(report().find("| accepted | 5 | 2 |\n| rejected | 0 | 3 |\n"), std::string::npos);
  EXPECT_NE(report().find("For 97.5% recall, accept papers scoring at least 0.400"),
            std::string::npos);
}

// The fallback score is the number of ACCEPT votes divided by the votes: 2 of 2 gives 1.000 for
// S95 and 0 of 2 gives 0.000 for S40, so the finer ranking is lost.
TEST_F(ScoreRun, AnEndpointWithoutLogProbabilitiesScoresByTheShareOfAcceptVotes) {
  ScoringOpenRouter plain(false);
  const auto run = quorlane({"-score", "-votes", "2"}, plain);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::string warning =
      "[quorlane] WARNING: the endpoint returned no log-probabilities; scores are the share of "
      "ACCEPT votes\n";
  const auto at = run.err.find(warning);
  ASSERT_NE(at, std::string::npos) << run.err;
  // The search resumes one character after the first hit, so a second copy of the warning would be
  // found, although every reply lacks the log-probabilities.
  EXPECT_EQ(run.err.find(warning, at + 1), std::string::npos) << "said once";
  EXPECT_LT(at, run.err.find("LLM processing complete"));
  EXPECT_NE(report().find("**arXiv ID:** 2501.00002\n\n**Score:** 1.000\n"), std::string::npos);
  EXPECT_NE(report().find("**arXiv ID:** 2501.00006\n\n**Score:** 0.000\n"), std::string::npos);
}

TEST_F(ScoreRun, ResumeAndTheCacheKeepScores) {
  // The stored result contradicts what the server would say for S30, 0.99 against 0.3004. Its
  // place at the top of the report therefore proves that the resumed run kept it instead of asking
  // again.
  writeTextFile(
      dir_.file("temp_output.json"),
      R"({"accepted":[{"paper":{"title":"S30 Thirty","abstract":"An abstract.","arxiv_id":"2501.00001"},)"
      R"("decision":"ACCEPT","explanation":"Kept.","score":0.99}],"rejected":[],"errors":[]})");
  const auto resumed = quorlane({"-score", "-resume", "-cache", "votes.db"});
  ASSERT_EQ(resumed.exitStatus, 0) << resumed.err;
  // Eleven requests: all the titles except the one already in temp_output.json.
  EXPECT_EQ(openrouter_.takeBodies().size(), std::size(kTitles) - 1);
  const std::string first = report();
  EXPECT_TRUE(first.starts_with("# Accepted Papers\n\n## [S30 Thirty]")) << first;
  EXPECT_NE(first.find("**Score:** 0.990\n"), std::string::npos);

  // From the cache alone, the same scores: its answers keep the probability of ACCEPT.
  const auto again = quorlane({"-score", "-cache", "votes.db", "-output", "again.md"});
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(openrouter_.takeBodies().size(), 2u);  // "S30 Thirty", and "Broken", never stored
  EXPECT_NE(report("again.md").find("**arXiv ID:** 2501.00002\n\n**Score:** 0.950\n"),
            std::string::npos);
  // Answers from the cache do not count as lacking log-probabilities, so the fallback warning must
  // not appear.
  EXPECT_EQ(again.err.find("log-probabilities"), std::string::npos) << again.err;
  // A run without -score asks its own questions.
  const auto plain = quorlane({"-cache", "votes.db", "-output", "plain.md"});
  ASSERT_EQ(plain.exitStatus, 0) << plain.err;
  // All twelve titles are asked again, so votes stored by the runs with -score are not reused for
  // a run without it.
  EXPECT_EQ(openrouter_.takeBodies().size(), std::size(kTitles));
}

}  // namespace
}  // namespace quorlane
