// What a run used, and the spending cap, against a fake endpoint whose replies carry usage.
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

using testing_support::fileExists;
using testing_support::readTextFile;
using testing_support::writeTextFile;

// Accepts every paper; the replies carry the `usages` given, one after the other and then
// from the first again.
class MeteredEndpoint {
 public:
  // One usage is a list of one, so each reply carries the same.
  explicit MeteredEndpoint(std::string usage) : MeteredEndpoint(std::vector{std::move(usage)}) {}
  explicit MeteredEndpoint(std::vector<std::string> usages) : usages_(std::move(usages)) {
    // The handler keeps a pointer to this object, which therefore has to stay in place while the
    // server runs.
    server_.routes().Post("/api/v1/chat/completions", [this](const auto&, auto& response) {
      std::string usage;
      {
        // Requests may arrive at the same time when papers are judged concurrently. The lock
        // covers the counter and the choice of usage, and is released before the reply is built.
        std::lock_guard lock(mutex_);
        // The counter is read before it grows: with two usages, requests 0 and 2 get the first and
        // requests 1 and 3 the second.
        usage = usages_[static_cast<std::size_t>(requests_++) % usages_.size()];
      }
      // The usage is pasted in as text instead of going through a JSON library, so spellings such
      // as -0.0 or a cost with 19 decimals reach the binary unchanged.
      response.set_content(
          R"({"choices":[{"message":{"role":"assistant","content":"{\"decision\":\"ACCEPT\"}"}}])"
          R"(,"usage":)" +
              usage + "}",
          "application/json");
    });
    server_.start();
  }

  std::string url() const { return server_.url("/api/v1/chat/completions"); }
  // Counts the requests that arrived, which shows whether a cap really stopped the run from asking
  // further. Locking in a const method is why the mutex is mutable.
  int requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  const std::vector<std::string> usages_;
  testing_support::TestServer server_;
  mutable std::mutex mutex_;
  int requests_ = 0;
};

// Builds the input list by hand: a count of 2 gives "Paper 1" and "Paper 2" with the identifiers
// "1" and "2", and 0 gives an empty array.
std::string paperList(int count) {
  std::string list = "[";
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    if (i > 1) {
      list += ',';
    }
    list += R"({"title":"Paper )";
    list += n;
    list += R"(","abstract":"A.","arxiv_id":")";
    list += n;
    list += R"("})";
  }
  return list + "]";
}

class UsageRunTest : public ::testing::Test {
 protected:
  void SetUp() override { writeTextFile(path("criteria.txt"), "Anything.\n"); }

  // Writes a new input list and runs the binary in the fixture's directory. A second call in the
  // same test finds the files of the first still there. No -output is given, so the tests look for
  // the result in papers.md.
  testing_support::ProcessResult judge(const MeteredEndpoint& endpoint, int papers,
                                       std::vector<std::string> extra = {}) {
    writeTextFile(path("in.json"), paperList(papers));
    std::vector<std::string> args = {"-input-json", "in.json", "-criteria", "criteria.txt"};
    args.insert(args.end(), extra.begin(), extra.end());
    testing_support::ProcessOptions options;
    options.workingDirectory = dir_.path();
    options.environment = {{"OPENROUTER_API_KEY", "sk-or-test"},
                           {"QUORLANE_OPENROUTER_URL", endpoint.url()}};
    return testing_support::runProcess(QUORLANE_BINARY, args, options);
  }

  std::string path(const std::string& name) const { return dir_.file(name); }

  static std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t found = 0;
    // The search resumes one character after each hit, so overlapping pieces would count
    // separately. The pieces used here are whole lines or single words, where this makes no
    // difference.
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
      ++found;
    }
    return found;
  }

  testing_support::ScopedTempDir dir_{"usage"};
};

// Start of a log line as a pattern: the time of day, then the program's name with its brackets
// escaped.
const std::string kT = "\\d\\d:\\d\\d:\\d\\d \\[quorlane\\] ";

// The sums are the same whether the papers are judged one by one or eight at a time.
class UsageSumTest : public UsageRunTest, public ::testing::WithParamInterface<int> {};

TEST_P(UsageSumTest, EveryReplyIsLoggedAndTheRunSaysWhatItUsed) {
  const int concurrency = GetParam();
  // Three papers for each one judged at a time: 3 in the first instance and 24 in the second, so
  // the concurrent run has to add up several rounds.
  const int papers = 3 * concurrency;
  const MeteredEndpoint endpoint(
      R"({"prompt_tokens":812,"completion_tokens":64,"total_tokens":876,"cost":0.000245})");

  const auto result = judge(endpoint, papers, {"-concurrency", std::to_string(concurrency)});

  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // The line break at the end matters: without it a cost with further digits would be counted as
  // well.
  const std::string line = "Usage: 812 prompt tokens, 64 completion tokens, cost 0.000245\n";
  EXPECT_EQ(count(readTextFile(path("debug.log")), line), static_cast<std::size_t>(papers));
  EXPECT_EQ(count(result.out, line), static_cast<std::size_t>(papers));
  // For 24 papers this is 19488 prompt tokens, 1536 completion tokens and 0.005880 credits; for 3
  // it is 2436, 192 and 0.000735.
  const std::string totals =
      fmt::format("Usage: {} requests, {} prompt tokens, {} completion tokens, {:.6f} credits\n",
                  papers, papers * 812, papers * 64, papers * 0.000245);
  // The three lines must follow each other with nothing in between. [\s\S]* stands for arbitrary
  // text because a dot does not match line breaks in these patterns, and regex_match has to cover
  // the whole of the error output.
  const std::regex tail("[\\s\\S]*\n" + kT + "Generating markdown output\n" + kT + totals + kT +
                        "Processed decisions: " + std::to_string(papers) +
                        " accepted, 0 rejected\n[\\s\\S]*");
  EXPECT_TRUE(std::regex_match(result.err, tail)) << result.err;
  EXPECT_EQ(result.err.find("WARNING"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Concurrency, UsageSumTest, ::testing::Values(1, 8));

TEST_F(UsageRunTest, CostsAreReadFromTheirTextExactly) {
  // The nearest double to this cost is not that of 0.001125.
  const MeteredEndpoint endpoint(
      R"({"prompt_tokens":812,"completion_tokens":64,"cost":0.0011250000000000001})");

  const auto result = judge(endpoint, 2);

  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // The log repeats the digits as the endpoint sent them. A cost turned into a double and printed
  // again could come out shorter.
  EXPECT_EQ(count(readTextFile(path("debug.log")),
                  "Usage: 812 prompt tokens, 64 completion tokens, cost 0.0011250000000000001\n"),
            2u);
  // Two papers at about 0.001125 each make 0.002250 at six decimals.
  EXPECT_NE(result.err.find("completion tokens, 0.002250 credits\n"), std::string::npos);

  // Minus zero is logged with its sign however it is written.
  const MeteredEndpoint minusZero(
      std::vector<std::string>{R"({"prompt_tokens":1,"completion_tokens":1,"cost":-0})",
                               R"({"prompt_tokens":1,"completion_tokens":1,"cost":-0.0})"});
  // Two papers, so each of the two spellings is served once.
  const auto signed0 = judge(minusZero, 2);
  ASSERT_EQ(signed0.exitStatus, 0) << signed0.err;
  EXPECT_EQ(count(readTextFile(path("debug.log")),
                  "Usage: 1 prompt tokens, 1 completion tokens, cost -0\n"),
            2u);
}

TEST_F(UsageRunTest, CapWithoutReportedCostsWarnsOnceAndRunsToTheEnd) {
  const MeteredEndpoint endpoint(R"({"prompt_tokens":10,"completion_tokens":2})");

  // The cap is so small that any cost counted would reach it. Ending with status 0 shows that it
  // had no effect.
  const auto result = judge(endpoint, 2, {"-max-cost", "0.000001"});

  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(count(result.err, "WARNING"), 1u) << result.err;
  // Said when the stage has ended, right before what it used.
  const std::regex said("[\\s\\S]*\n" + kT + "Generating markdown output\n" + kT +
                        "WARNING: the endpoint reports no cost; -max-cost has no effect\n" + kT +
                        "Usage: 2 requests, 20 prompt tokens, 4 completion tokens, cost not "
                        "reported\n[\\s\\S]*");
  EXPECT_TRUE(std::regex_match(result.err, said)) << result.err;
  EXPECT_EQ(count(readTextFile(path("debug.log")),
                  "Usage: 10 prompt tokens, 2 completion tokens, cost unknown\n"),
            2u);
  // The markdown file is written when a run gets to its end, unlike one stopped by the cap.
  EXPECT_TRUE(fileExists(path("papers.md")));
}

TEST_F(UsageRunTest, RepliesWithoutACostCountAtTheLargestCostSoTheCapHolds) {
  // Every other reply carries no cost: counted as 0.01 each, the cap of 0.035 is reached after
  // four papers, not after seven.
  const MeteredEndpoint endpoint(
      std::vector<std::string>{R"({"prompt_tokens":100,"completion_tokens":10,"cost":0.01})",
                               R"({"prompt_tokens":100,"completion_tokens":10})"});

  // The count goes 0.01 reported, 0.02 with the second reply assumed at the largest cost so far,
  // 0.03 reported, 0.04 assumed. That passes 0.035 after the fourth paper, so the other four are
  // not asked about.
  const auto result = judge(endpoint, 8, {"-max-cost", "0.035"});

  EXPECT_EQ(result.exitStatus, 3) << result.err;
  EXPECT_EQ(endpoint.requests(), 4);
  EXPECT_EQ(count(result.err, "WARNING"), 1u) << result.err;
  // Two sums are kept apart: the usage line gives the 0.020000 actually reported, the budget line
  // the 0.040000 counted against the cap. The pattern ends with the budget line, so nothing may
  // follow it.
  const std::regex tail(
      "[\\s\\S]*\n" + kT +
      "WARNING: a reply reported no cost; -max-cost counts it at 0.010000 credits, the largest "
      "cost "
      "seen\n[\\s\\S]*" +
      kT +
      "Usage: 4 requests, 400 prompt tokens, 40 completion tokens, 0.020000 credits \\(2 of the "
      "replies reported no cost\\)\n" +
      kT + "Budget reached: 0.040000 of 0.035000 credits spent; 4 of 8 papers judged\n");
  EXPECT_TRUE(std::regex_match(result.err, tail)) << result.err;
}

TEST_F(UsageRunTest, ReachedCapStartsNoNewPaperAndKeepsTheFiles) {
  const MeteredEndpoint endpoint(R"({"prompt_tokens":100,"completion_tokens":10,"cost":0.01})");

  // Two papers cost 0.02, still under the cap, so a third is started and brings the sum to 0.03.
  // The cap can thus be exceeded by a paper begun before it was reached.
  const auto result = judge(endpoint, 5, {"-max-cost", "0.025"});

  // Status 3 tells a reached budget from a run that completed, which gives 0.
  EXPECT_EQ(result.exitStatus, 3) << result.err;
  EXPECT_EQ(endpoint.requests(), 3);
  const std::regex tail("[\\s\\S]*\n" + kT +
                        "Usage: 3 requests, 300 prompt tokens, 30 completion tokens, 0.030000 "
                        "credits\n" +
                        kT +
                        "Budget reached: 0.030000 of 0.025000 credits spent; 3 of 5 papers "
                        "judged\n");
  EXPECT_TRUE(std::regex_match(result.err, tail)) << result.err;
  // Stopping at the cap must not be reported as an interruption or a failed stage.
  EXPECT_EQ(result.err.find("Interrupted"), std::string::npos);
  EXPECT_EQ(result.err.find("LLM processing failed"), std::string::npos);
  // The three verdicts already paid for are kept in the intermediate file, and the input stays
  // beside it. The markdown file is not written for a partial run.
  const auto filed = boost::json::parse(readTextFile(path("temp_output.json")));
  EXPECT_EQ(filed.at("accepted").as_array().size(), 3u);
  EXPECT_TRUE(fileExists(path("temp_input.json")));
  EXPECT_FALSE(fileExists(path("papers.md")));
}

}  // namespace
}  // namespace quorlane
