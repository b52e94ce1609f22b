// Runs of the real binary with a panel of models asked several times, against a fake endpoint
// whose verdict depends on the model, the vote and the paper.
#include "child_process.hpp"
#include "process.hpp"
#include "scoped.hpp"
#include "test_server.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <set>

namespace quorlane {
namespace {

using namespace std::chrono_literals;
using testing_support::fileExists;
using testing_support::readTextFile;
using testing_support::writeTextFile;

constexpr const char* kKey = "sk-or-test-KEY-panel";
constexpr const char* kAlpha = "x/alpha";
// The underscore is there on purpose: explanations in the Markdown report must show it escaped,
// while the table of setups shows the bare name.
constexpr const char* kBeta = "y/beta_2";
// The order of the names is the order in which the models vote within a round.
const std::string kPanel = fmt::format("{},{}", kAlpha, kBeta);

// x/alpha accepts Paper 1 and rejects Paper 2. y/beta_2 rejects Paper 1 at its first vote and
// accepts it later, and accepts Paper 2 only at its third vote.
std::string verdictOf(const std::string& title, const std::string& model, int round) {
  // A decision depends on its arguments alone, so a paper that is judged again from its first vote
  // gets the same answers.
  const bool accept =
      model == kAlpha ? title == "Paper 1" : (title == "Paper 1" ? round > 1 : round == 3);
  return accept ? "ACCEPT" : "REJECT";
}

using VerdictOf =
    std::function<std::string(const std::string& title, const std::string& model, int round)>;

// Notes every request as "TITLE MODEL ROUND", the round counted per paper and model. A held
// request gets no answer until the holds are released. Every reply may carry a cost.
class PanelOpenRouter {
 public:
  // Without a cost the replies carry no usage at all, and the run then reports 0 prompt tokens.
  // The verdict function can be replaced by a test that needs other votes.
  explicit PanelOpenRouter(std::optional<double> cost = std::nullopt,
                           VerdictOf decide = verdictOf) {
    server_.routes().Post(
        "/api/v1/chat/completions", [this, cost, decide](const auto& request, auto& response) {
          const auto body = boost::json::parse(request.body);
          const std::string model(body.at("model").as_string());
          const std::string prompt(body.at("messages").at(1).at("content").as_string());
          // "Paper Title: " is 13 characters long. The title runs from there to the end of its
          // line in the second message of the request.
          const std::size_t start = prompt.find("Paper Title: ") + 13;
          const std::string title = prompt.substr(start, prompt.find('\n', start) - start);
          int round = 0;
          {
            std::unique_lock lock(mutex_);
            // A pair seen for the first time starts at 0, so its first vote is round 1.
            round = ++rounds_[{title, model}];
            const std::string vote = fmt::format("{} {} {}", title, model, round);
            // The vote is noted before the wait below, so awaitAsked can see a request that is
            // still being held.
            asked_.push_back(vote);
            changed_.notify_all();
            // A vote that is not held passes straight through. The wait gives up the mutex, so
            // other requests are served meanwhile, and it ends after 30 seconds so that a failed
            // test cannot hang here.
            changed_.wait_for(lock, 30s, [&] { return !held_.contains(vote); });
          }
          const std::string verdict =
              fmt::format(R"({{"decision": "{}", "explanation": "{} vote {} on {}."}})",
                          decide(title, model, round), model, round, title);
          boost::json::object message{{"role", "assistant"}, {"content", verdict}};
          boost::json::object reply{
              {"choices", boost::json::array{boost::json::object{{"message", message}}}}};
          // Fixed token counts make the totals easy to check: two replies give 200 prompt and 20
          // completion tokens.
          if (cost) {
            reply["usage"] = {{"prompt_tokens", 100}, {"completion_tokens", 10}, {"cost", *cost}};
          }
          response.set_content(boost::json::serialize(reply), "application/json");
        });
    server_.start();
  }
  // The holds go first, so a waiting handler can finish instead of sitting out its 30 seconds. The
  // server is stopped here in the body, while the mutex and the containers that its handlers use
  // still exist.
  ~PanelOpenRouter() {
    release();
    server_.stop();
  }

  std::string url() const { return server_.url("/api/v1/chat/completions"); }
  // Takes the form in which requests are noted, such as "Paper 2 y/beta_2 1". It has to be called
  // before that request arrives, as a request already answered is not affected.
  void hold(std::string vote) {
    const std::lock_guard lock(mutex_);
    held_.insert(std::move(vote));
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      held_.clear();
    }
    // Woken after the lock is gone, so the waiting handlers can take the mutex at once.
    changed_.notify_all();
  }
  // True at once if the vote has already been asked, false if it does not come within 30 seconds.
  // It lets a test act while a request is known to be open.
  bool awaitAsked(const std::string& vote) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, 30s, [&] { return std::find(asked_.begin(), asked_.end(), vote) != asked_.end(); });
  }
  // The votes asked about `title`, in order.
  std::vector<std::string> asked(const std::string& title) const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& vote : asked_) {
      // The space after the title keeps "Paper 1" from also matching "Paper 10". The title and the
      // space are then cut, which leaves entries such as "x/alpha 1", the form that rounds()
      // builds.
      if (vote.starts_with(title + " ")) {
        out.push_back(vote.substr(title.size() + 1));
      }
    }
    return out;
  }
  std::size_t requests() const {
    const std::lock_guard lock(mutex_);
    return asked_.size();
  }
  // Clears the round counts along with the notes. If they stayed, the next run's first vote would
  // count as a later round and could get another verdict. Holds are not touched.
  void forget() {
    const std::lock_guard lock(mutex_);
    asked_.clear();
    rounds_.clear();
  }

 private:
  testing_support::TestServer server_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, int> rounds_;
  std::set<std::string> held_;
  std::vector<std::string> asked_;
};

// "x/alpha 1 y/beta_2 1 ..." for the votes of `rounds` rounds, cut to `count` votes.
std::vector<std::string> rounds(std::size_t count) {
  std::vector<std::string> out;
  for (int round = 1; out.size() < count; ++round) {
    for (const char* model : {kAlpha, kBeta}) {
      // The count can run out in the middle of a round: rounds(3) gives x/alpha 1, y/beta_2 1,
      // x/alpha 2.
      if (out.size() < count) {
        out.push_back(fmt::format("{} {}", model, round));
      }
    }
  }
  return out;
}

class PanelRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeTextFile(dir_.file("criteria.txt"), "Accept papers on panels.\n");
    writeTextFile(dir_.file("in.json"),
                  R"([{"title":"Paper 1","abstract":"One.","arxiv_id":"2501.00001"},)"
                  R"({"title":"Paper 2","abstract":"Two.","arxiv_id":"2501.00002"}])");
  }

  // Asks for the address at each call, so a run started after openrouter_ was replaced reaches the
  // new server.
  testing_support::ProcessOptions options() const {
    testing_support::ProcessOptions options;
    options.workingDirectory = dir_.path();
    options.environment = {{"OPENROUTER_API_KEY", kKey},
                           {"QUORLANE_OPENROUTER_URL", openrouter_->url()}};
    options.unset = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
    return options;
  }
  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> all = {"-input-json",  "in.json", "-criteria",
                                    "criteria.txt", "-output", "out.md"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  testing_support::ProcessResult quorlane(std::vector<std::string> extra) {
    return testing_support::runProcess(QUORLANE_BINARY, args(std::move(extra)), options());
  }
  std::string report() const { return readTextFile(dir_.file("out.md")); }
  // Reads the file in which a run keeps its finished verdicts. The tests call it after a run that
  // was stopped early.
  boost::json::value results() const {
    return boost::json::parse(readTextFile(dir_.file("temp_output.json")));
  }

  testing_support::ScopedTempDir dir_{"panel"};
  // Held by pointer so that a test can put in an endpoint with a cost or with other votes before
  // its first run.
  std::unique_ptr<PanelOpenRouter> openrouter_ = std::make_unique<PanelOpenRouter>();
};

// The expected report entry of one paper. The explanation goes in as given, so callers write it
// with its Markdown escapes.
std::string section(const std::string& title, const std::string& id, const std::string& abstract,
                    const std::string& explanation) {
  return fmt::format(
      "## [{}](https://arxiv.org/abs/{})\n**arXiv ID:** {}\n\n**Abstract:**\n> {}\n\n"
      "**Decision Explanation:**\n{}\n\n---\n\n",
      title, id, id, abstract, explanation);
}

// One rule for accepting, and how far each paper gets under it. Paper 1 is accepted under each of
// the rules tried, so a flag is needed for Paper 2 alone.
struct RuleCase {
  std::vector<std::string> flags;
  std::size_t paper1Votes;
  std::size_t paper2Votes;
  std::string paper1Explanation;
  std::string paper2Explanation;
  bool paper2Accepted;
};

class PanelRuleTest : public PanelRunTest, public ::testing::WithParamInterface<RuleCase> {};

// With k ACCEPT votes needed of n, a paper is settled at its k-th ACCEPT or at its REJECT number n
// - k + 1, after which k can't be reached. Here n is 2 models times 3 votes = 6, so Paper 2 goes
// out after 5 REJECTs for k = 2 and after 3 for k = 4. Paper 1 gets A R A A A and reaches its
// fourth ACCEPT at vote 5.
TEST_P(PanelRuleTest, AsksVotesInRoundsUntilTheRuleIsSettled) {
  const RuleCase& c = GetParam();
  std::vector<std::string> flags = {"-model", kPanel, "-votes", "3", "-concurrency", "2"};
  flags.insert(flags.end(), c.flags.begin(), c.flags.end());
  const auto result = quorlane(flags);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // Checked per paper, because two papers are judged at once and their requests may mix. Within a
  // paper the order is exact: a vote is asked after the one before it was answered.
  EXPECT_EQ(openrouter_->asked("Paper 1"), rounds(c.paper1Votes));
  EXPECT_EQ(openrouter_->asked("Paper 2"), rounds(c.paper2Votes));
  EXPECT_NE(result.err.find("[quorlane] Initialized LLM processor with model x/alpha,y/beta_2\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(fmt::format("[quorlane] Usage: {} requests, 0 prompt tokens",
                                        c.paper1Votes + c.paper2Votes)),
            std::string::npos)
      << result.err;
  const std::string first = section("Paper 1", "2501.00001", "One.", c.paper1Explanation);
  const std::string second = section("Paper 2", "2501.00002", "Two.", c.paper2Explanation);
  // The whole report is compared, so a heading without papers under it must still be written.
  EXPECT_EQ(report(), c.paper2Accepted
                          ? "# Accepted Papers\n\n" + first + second + "# Rejected Papers\n\n"
                          : "# Accepted Papers\n\n" + first + "# Rejected Papers\n\n" + second);
}

// The flag is tried as two arguments and with an equals sign, and the last case leaves it out. The
// explanation that leads a record comes from the first vote that agrees with the outcome: for
// Paper 2 under "any accept" that is the sixth vote, as the five before it say REJECT.
INSTANTIATE_TEST_SUITE_P(
    Rules, PanelRuleTest,
    ::testing::Values(
        // Any accept: Paper 1 is in at once; Paper 2 takes all six votes, the last accepting.
        RuleCase{{"-accept-votes", "1"},
                 1,
                 6,
                 "Original decision: ACCEPT\nx/alpha vote 1 on Paper 1.\nVotes: 1 of 1 accept "
                 "(x/alpha ACCEPT)",
                 "Original decision: ACCEPT\ny/beta\\_2 vote 3 on Paper 2.\nVotes: 1 of 6 accept "
                 "(x/alpha REJECT, "
                 "y/beta\\_2 REJECT, x/alpha REJECT, y/beta\\_2 REJECT, x/alpha REJECT, "
                 "y/beta\\_2 ACCEPT)",
                 true},
        // Two of six: Paper 2 is out at its fifth REJECT.
        RuleCase{{"-accept-votes=2"},
                 3,
                 5,
                 "Original decision: ACCEPT\nx/alpha vote 1 on Paper 1.\nVotes: 2 of 3 accept "
                 "(x/alpha ACCEPT, y/beta\\_2 "
                 "REJECT, x/alpha ACCEPT)",
                 "Original decision: REJECT\nx/alpha vote 1 on Paper 2.\nVotes: 0 of 5 accept "
                 "(x/alpha REJECT, y/beta\\_2 "
                 "REJECT, x/alpha REJECT, y/beta\\_2 REJECT, x/alpha REJECT)",
                 false},
        // The default majority, four of six: Paper 2 is out at its third REJECT.
        RuleCase{{},
                 5,
                 3,
                 "Original decision: ACCEPT\nx/alpha vote 1 on Paper 1.\nVotes: 4 of 5 accept "
                 "(x/alpha ACCEPT, y/beta\\_2 "
                 "REJECT, x/alpha ACCEPT, y/beta\\_2 ACCEPT, x/alpha ACCEPT)",
                 "Original decision: REJECT\nx/alpha vote 1 on Paper 2.\nVotes: 0 of 3 accept "
                 "(x/alpha REJECT, y/beta\\_2 "
                 "REJECT, x/alpha REJECT)",
                 false}));

// Two models twice each, three ACCEPT votes needed: Paper 1 is decided after four votes and
// filed whole; the run is stopped while Paper 2's second vote waits.
TEST_F(PanelRunTest, ResumeKeepsWholeRecordsAndJudgesAnInterruptedPaperFromItsFirstVote) {
  const std::vector<std::string> flags = {"-model", kPanel, "-votes", "2"};
  // Set before the run starts, so the request cannot slip through. Without -concurrency the papers
  // are judged one after the other, so Paper 1 is finished by the time this vote of Paper 2
  // arrives.
  openrouter_->hold("Paper 2 y/beta_2 1");
  {
    testing_support::ChildProcess child(QUORLANE_BINARY, args(flags), options());
    ASSERT_TRUE(openrouter_->awaitAsked("Paper 2 y/beta_2 1")) << child.errSoFar();
    // Sent while the request is known to be open. The exit status 130 is the usual 128 plus the
    // number of SIGINT, 2.
    child.signal(SIGINT);
    const auto stopped = child.wait();
    ASSERT_EQ(stopped.exitStatus, 130) << stopped.err;
    EXPECT_NE(stopped.err.find("Interrupted: 1 of 2 papers judged"), std::string::npos);
  }
  const auto filed = results();
  // Paper 2 already has one vote, a REJECT, but it is not filed anywhere: a paper is kept with its
  // outcome or not at all.
  ASSERT_EQ(filed.at("accepted").as_array().size(), 1u);
  EXPECT_TRUE(filed.at("rejected").as_array().empty());
  const auto& record = filed.at("accepted").at(0);
  EXPECT_EQ(record.at("explanation"),
            "Original decision: ACCEPT\nx/alpha vote 1 on Paper 1.\nVotes: 3 of 4 accept (x/alpha "
            "ACCEPT, y/beta\\_2 REJECT, "
            "x/alpha ACCEPT, y/beta\\_2 ACCEPT)");
  // Builds a vote as it is filed. Each vote keeps its own decision line and explanation, besides
  // the summary in the record.
  const auto vote = [](const char* model, const char* decision, const char* said) {
    return boost::json::object{
        {"model", model},
        {"decision", decision},
        {"explanation", fmt::format("Original decision: {}\n{}", decision, said)}};
  };
  const boost::json::array votes = {vote(kAlpha, "ACCEPT", "x/alpha vote 1 on Paper 1."),
                                    vote(kBeta, "REJECT", "y/beta\\_2 vote 1 on Paper 1."),
                                    vote(kAlpha, "ACCEPT", "x/alpha vote 2 on Paper 1."),
                                    vote(kBeta, "ACCEPT", "y/beta\\_2 vote 2 on Paper 1.")};
  // The order of the votes counts in this comparison, the order of the keys inside a vote does
  // not.
  EXPECT_EQ(record.at("votes"), votes);

  openrouter_->release();
  // Resets the rounds as well, so the resumed run meets vote 1 of Paper 2 again.
  openrouter_->forget();
  std::vector<std::string> again = flags;
  again.push_back("-resume");
  const auto resumed = quorlane(again);
  ASSERT_EQ(resumed.exitStatus, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("Resuming: 1 of 2 papers already judged"), std::string::npos);
  EXPECT_TRUE(openrouter_->asked("Paper 1").empty());
  // Three ACCEPTs of four are needed, and after two REJECTs no more than two are possible.
  EXPECT_EQ(openrouter_->asked("Paper 2"), rounds(2)) << "two REJECTs of four settle it";
  EXPECT_NE(report().find("# Rejected Papers\n\n## [Paper 2]"), std::string::npos) << report();
  // This text can come from the filed record alone, since Paper 1 was not asked again. The resumed
  // report must keep its line of votes.
  EXPECT_NE(report().find("x/alpha vote 1 on Paper 1.\nVotes: 3 of 4 accept"), std::string::npos)
      << report();
}

// Each reply costs 0.001: the cap of 0.0015 is reached by Paper 1's second vote, which leaves
// it undecided, so no third vote is asked and nothing is filed.
TEST_F(PanelRunTest, SpendingCapStopsBetweenVotesAndLeavesAnUndecidedPaperUnfiled) {
  openrouter_ = std::make_unique<PanelOpenRouter>(0.001);
  const std::vector<std::string> flags = {"-model", kPanel, "-votes", "2"};
  std::vector<std::string> capped = flags;
  // After the first reply 0.001 is spent, below the cap, so the second vote is asked. It brings
  // the sum to 0.002, and the run stops there. The last reply can thus carry the spending past the
  // cap, as the expected message shows.
  capped.insert(capped.end(), {"-max-cost", "0.0015"});
  const auto stopped = quorlane(capped);
  // A status of its own tells a run stopped by its budget from a failed one, 1, and an interrupted
  // one, 130.
  ASSERT_EQ(stopped.exitStatus, 3) << stopped.err;
  EXPECT_EQ(openrouter_->asked("Paper 1"), rounds(2));
  EXPECT_TRUE(openrouter_->asked("Paper 2").empty());
  EXPECT_NE(stopped.err.find("[quorlane] Usage: 2 requests, 200 prompt tokens, 20 completion "
                             "tokens, 0.002000 credits\n"),
            std::string::npos)
      << stopped.err;
  EXPECT_NE(stopped.err.find("Budget reached: 0.002000 of 0.001500 credits spent; 0 of 2 papers "
                             "judged"),
            std::string::npos)
      << stopped.err;
  // The file of verdicts exists and is readable though nothing was decided: Paper 1 stood at one
  // ACCEPT and one REJECT when the money ran out.
  EXPECT_TRUE(results().at("accepted").as_array().empty());
  EXPECT_TRUE(results().at("rejected").as_array().empty());
  // No report is written for an unfinished run, so a partial list can't be taken for the result.
  EXPECT_FALSE(fileExists(dir_.file("out.md")));

  openrouter_->forget();
  std::vector<std::string> again = flags;
  again.push_back("-resume");
  // Runs without the cap. Paper 1 then needs its four votes, and Paper 2 is settled after two.
  const auto resumed = quorlane(again);
  ASSERT_EQ(resumed.exitStatus, 0) << resumed.err;
  EXPECT_EQ(openrouter_->asked("Paper 1"), rounds(4)) << "judged again from its first vote";
  EXPECT_EQ(openrouter_->asked("Paper 2"), rounds(2));
}

// Four labelled papers, each reply costing 0.001; the votes of x/alpha and y/beta_2 per paper
// in their rounds:
//   Paper 1 (relevant)      A A | R A   panel ACCEPT after 4 votes
//   Paper 2 (relevant)      A R | A A   panel ACCEPT after 4
//   Paper 3 (not relevant)  R R | R R   panel REJECT after 2
//   Paper 4 (not relevant)  A A | R R   panel REJECT after 4
// The rule is 3 of 4, so each model's two votes run as 2 of 2: x/alpha asks 2, 2, 1 and 2
// votes, y/beta_2 1, 2, 1 and 1. The panel's other rules: 1 of 4 asks 1, 1, 4 and 1 votes and
// accepts all but Paper 3, as does 2 of 4 after 3, 2, 3 and 3; 4 of 4 rejects all four after
// 2, 3, 1 and 2. By 2 of 2, x/alpha says A R R A and y/beta_2 R A R R: observed agreement 1/4,
// chance 1/2 * 1/4 + 1/2 * 3/4 = 1/2, kappa (1/4 - 1/2) / (1/2) = -0.50.
TEST_F(PanelRunTest, LabelsAskEveryVoteAndMeasureEachModelBesideThePanel) {
  // The first string of a pair holds the votes of x/alpha, the second those of y/beta_2, one
  // letter per round.
  const std::map<std::string, std::pair<std::string, std::string>> votes = {
      {"Paper 1", {"AA", "RA"}},
      {"Paper 2", {"AR", "AA"}},
      {"Paper 3", {"RR", "RR"}},
      {"Paper 4", {"AA", "RR"}}};
  openrouter_ = std::make_unique<PanelOpenRouter>(
      0.001, [&](const std::string& title, const std::string& model, int round) {
        const auto& [alpha, beta] = votes.at(title);
        // Rounds count from 1 and letters from 0. A third vote by one model would be out of range
        // and throw, so the table also limits how often a model may be asked.
        const char vote = (model == kAlpha ? alpha : beta).at(static_cast<std::size_t>(round - 1));
        return std::string(vote == 'A' ? "ACCEPT" : "REJECT");
      });
  std::string list = "[";
  for (int i = 1; i <= 4; ++i) {
    list +=
        fmt::format(R"({}{{"title":"Paper {}","abstract":"About {}.","arxiv_id":"2501.0000{}"}})",
                    i > 1 ? "," : "", i, i, i);
  }
  // Replaces the two papers that SetUp wrote, before the run reads the file.
  writeTextFile(dir_.file("in.json"), list + "]");
  writeTextFile(dir_.file("labels.csv"),
                "arxiv_id,label_included\n2501.00001,1\n2501.00002,1\n2501.00003,0\n"
                "2501.00004,0\n");
  const auto result =
      quorlane({"-model", kPanel, "-votes", "2", "-concurrency", "4", "-labels", "labels.csv"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // With labels the votes go on after a paper is settled, as the other rules can't be worked out
  // without them. Paper 3 is out after two REJECTs and is still asked four times.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(openrouter_->asked(fmt::format("Paper {}", i)), rounds(4)) << "every vote is asked";
  }
  EXPECT_NE(result.err.find("[quorlane] Labels: 4 of 4 papers labelled; recall 100.0% (2 of 2 "
                            "relevant papers accepted), specificity 100.0%, precision 100.0%, "
                            "work saved 50.0%\n"),
            std::string::npos)
      << result.err;
  // The call needs this->, because the new variable hides the method of the same name.
  const std::string report = this->report();
  const std::size_t section = report.find("# Screening against labels\n");
  ASSERT_NE(section, std::string::npos) << report;
  // The requests column says what a setup would have cost on its own. This run sent 16 requests,
  // yet its row counts 4 + 4 + 2 + 4 = 14, the votes up to each decision, at 0.001 each. x/alpha's
  // first votes accept Papers 1, 2 and 4: recall 2/2, specificity 1/2, precision 2/3, one paper of
  // four saved, and kappa (3/4 - 1/2) / (1/2) = 0.50. Under 4 of 4 nothing is accepted, so
  // precision would be 0/0 and is shown as n/a.
  EXPECT_EQ(
      report.substr(section),
      "# Screening against labels\n\n"
      "Labelled: 4 papers of this run; 0 label rows match no paper; 0 papers have no label\n\n"
      "| setup | requests | credits | recall | specificity | precision | work saved | kappa |\n"
      "|---|---|---|---|---|---|---|---|\n"
      "| x/alpha, vote 1 | 4 | 0.004000 | 100.0% | 50.0% | 66.7% | 25.0% | 0.50 |\n"
      "| x/alpha, 2 votes, 2 of 2 | 7 | 0.007000 | 50.0% | 50.0% | 50.0% | 50.0% | 0.00 |\n"
      "| y/beta_2, vote 1 | 4 | 0.004000 | 50.0% | 100.0% | 100.0% | 75.0% | 0.50 |\n"
      "| y/beta_2, 2 votes, 2 of 2 | 5 | 0.005000 | 50.0% | 100.0% | 100.0% | 75.0% | 0.50 |\n"
      "| panel: 1 of 4 | 7 | 0.007000 | 100.0% | 50.0% | 66.7% | 25.0% | 0.50 |\n"
      "| panel: 2 of 4 | 11 | 0.011000 | 100.0% | 50.0% | 66.7% | 25.0% | 0.50 |\n"
      "| panel: 3 of 4 (this run) | 14 | 0.014000 | 100.0% | 100.0% | 100.0% | 50.0% | 1.00 |\n"
      "| panel: 4 of 4 | 8 | 0.008000 | 0.0% | 100.0% | n/a | 100.0% | 0.00 |\n"
      "\n"
      "Agreement between models (Cohen's kappa): x/alpha–y/beta_2 -0.50\n"
      "\n"
      "| | relevant | not relevant |\n|---|---|---|\n"
      "| accepted | 2 | 0 |\n| rejected | 0 | 2 |\n| not judged | 0 | 0 |\n\n"
      "| measure | value |\n|---|---|\n"
      "| recall | 100.0% |\n| specificity | 100.0% |\n| precision | 100.0% |\n"
      "| F1 | 1.000 |\n| MCC | 1.000 |\n| Cohen's kappa | 1.00 |\n| work saved | 50.0% |\n"
      "| WSS at this recall | 50.0% |\n\n"
      "## Relevant papers the model rejected (0)\n\n"
      "## Relevant papers without a verdict (0)\n\n");
  EXPECT_NE(report.find("Votes: 2 of 4 accept (x/alpha ACCEPT, y/beta\\_2 REJECT, x/alpha "
                        "ACCEPT, y/beta\\_2 REJECT)"),
            std::string::npos)
      << "the record of Paper 4 lists all four votes";
}

// One model asked once is a run as it always was: the same requests, files and report.
TEST_F(PanelRunTest, OneModelOnceIsTheRunWithoutAPanel) {
  const auto plain = quorlane({"-model", kAlpha});
  ASSERT_EQ(plain.exitStatus, 0) << plain.err;
  const std::string plainReport = report();
  EXPECT_EQ(openrouter_->requests(), 2u);
  // Starts the rounds afresh, so both runs receive "vote 1" explanations and their reports can be
  // equal.
  openrouter_->forget();
  const auto explicitOnce = quorlane({"-model", kAlpha, "-votes", "1", "-accept-votes", "1"});
  ASSERT_EQ(explicitOnce.exitStatus, 0) << explicitOnce.err;
  EXPECT_EQ(report(), plainReport);
  // A single vote needs no tally, so the line of votes is left out even when -votes and
  // -accept-votes are given.
  EXPECT_EQ(plainReport.find("Votes:"), std::string::npos);
  EXPECT_NE(plainReport.find("**Decision Explanation:**\nOriginal decision: ACCEPT\nx/alpha vote 1 "
                             "on Paper 1.\n\n---"),
            std::string::npos)
      << plainReport;
  // Two papers, one request each: naming the defaults must not add a vote.
  EXPECT_EQ(openrouter_->requests(), 2u);
}

}  // namespace
}  // namespace quorlane
