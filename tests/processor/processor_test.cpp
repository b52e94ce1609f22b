#include "processor/processor.hpp"

#include "process.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace quorlane::processor {
namespace {

using namespace std::chrono_literals;

using testing_support::readTextFile;
using testing_support::writeTextFile;

std::string paperList(int count) {
  std::string list = "[";
  for (int i = 1; i <= count; ++i) {
    list += fmt::format(R"({}{{"title":"Paper {}","abstract":"About {}","arxiv_id":"2401.{:05}"}})",
                        i > 1 ? "," : "", i, i, i);
  }
  return list + "]";
}

// One scripted reply per call: a text, or an error when the text starts with "!".
class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/processor-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    writeTextFile(criteria(), "Accept papers about testing.");
  }

  std::string input() const { return dir_ + "/temp_input.json"; }
  std::string output() const { return dir_ + "/temp_output.json"; }
  std::string criteria() const { return dir_ + "/criteria.txt"; }

  Processor make(Evaluate evaluate, int batchSize = 32) {
    return Processor("test/model", batchSize, std::move(evaluate),
                     [this](std::string_view line) { printed_ += line; });
  }

  Status run(Processor& processor, int papers, Duration delay = 0s) {
    writeTextFile(input(), paperList(papers));
    return processor.ProcessPapers(Context::background(clock_), input(), output(), criteria(),
                                   delay);
  }

  Evaluate scripted(std::vector<std::string> replies) {
    auto queue = std::make_shared<std::vector<std::string>>(std::move(replies));
    auto next = std::make_shared<std::size_t>(0);
    return [queue, next, this](const Context::Ptr&, const models::Paper&, std::string_view criteria,
                               std::string_view model) -> quorlane::Result<std::string> {
      EXPECT_EQ(criteria, "Accept papers about testing.");
      EXPECT_EQ(model, "test/model");
      ++calls_;
      const std::string reply = (*queue)[std::min(*next, queue->size() - 1)];
      ++*next;
      if (reply.starts_with("!")) {
        return Error(reply.substr(1));
      }
      return reply;
    };
  }

  boost::json::value results() const { return boost::json::parse(readTextFile(output())); }
  static std::string field(const boost::json::value& results, const char* list, std::size_t i,
                           const char* key) {
    return std::string(results.at(list).at(i).at(key).as_string());
  }

  FakeClock clock_;
  std::string dir_;
  std::string printed_;
  int calls_ = 0;
};

TEST_F(ProcessorTest, OneFailureThenSuccessPausesOneSecond) {
  auto processor =
      make(scripted({"!attempt 5: boom", R"({"decision":"ACCEPT","explanation":"Fits"})"}));
  ASSERT_TRUE(run(processor, 1).ok());
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(clock_.sleeps(), std::vector<Duration>{1s});
  const auto r = results();
  EXPECT_EQ(field(r, "accepted", 0, "explanation"), "Fits");
  EXPECT_EQ(field(r, "accepted", 0, "decision"), "ACCEPT");
}

TEST_F(ProcessorTest, ThreeFailuresFileTheFailureText) {
  auto processor = make(scripted({"!max retries (5) exceeded: attempt 5: no choices in response"}));
  ASSERT_TRUE(run(processor, 1, 1s).ok());
  EXPECT_EQ(calls_, 3);
  EXPECT_EQ(clock_.sleeps(), (std::vector<Duration>{1s, 2s, 3s, 1s}));
  const auto r = results();
  EXPECT_EQ(field(r, "errors", 0, "decision"), "ERROR");
  EXPECT_EQ(field(r, "errors", 0, "explanation"),
            "Failed to evaluate paper after 3 attempts: max retries (5) exceeded: attempt 5: no "
            "choices in response");
}

TEST_F(ProcessorTest, FailureTextWithQuotesStaysValid) {
  auto processor = make(scripted(
      {R"(!attempt 5: openrouter request failed: 400 Bad Request - {"error":{"message":"bad \"model\""}})"}));
  ASSERT_TRUE(run(processor, 1).ok());
  EXPECT_EQ(
      field(results(), "errors", 0, "explanation"),
      R"(Failed to evaluate paper after 3 attempts: attempt 5: openrouter request failed: 400 Bad Request - {"error":{"message":"bad \"model\""}})");
}

TEST_F(ProcessorTest, EvaluationTextsAreReadRepairedAndEscaped) {
  auto processor = make(scripted({
      R"({"decision":"accept","explanation":"lower case"})",
      R"(not json "decision":"REJECT" at all)",
      "{\"decision\":\"REJECT\",\"explanation\":\"```\\n{\\\"explanation\\\": \\\"Inner "
      "*why*\\\"}\\n```\"}",
      "{\"decision\":\"ACCEPT\",\"explanation\":\"```json\\n{\\\"explanation\\\": "
      "\\\"x\\\"}\\n```\"}",
  }));
  ASSERT_TRUE(run(processor, 4).ok());
  const auto r = results();
  EXPECT_EQ(field(r, "errors", 0, "decision"), "accept");
  EXPECT_EQ(field(r, "rejected", 0, "explanation"), R"(not json "decision":"REJECT" at all)");
  EXPECT_EQ(field(r, "rejected", 1, "explanation"), "Inner \\*why\\*");
  EXPECT_EQ(field(r, "accepted", 0, "explanation"), "json\n{\"explanation\": \"x\"}\n");
}

TEST_F(ProcessorTest, BatchesOf32CountProgressPerBatch) {
  auto processor = make(scripted({R"({"decision":"REJECT","explanation":"no"})"}));
  ASSERT_TRUE(run(processor, 70, 1s).ok());
  EXPECT_EQ(calls_, 70);
  EXPECT_EQ(results().at("rejected").as_array().size(), 70u);
  for (const char* line : {"Processed paper 1/32 (Paper 1) - Total runtime: 0.00 seconds\n",
                           "Processed paper 32/32 (Paper 32) - Total runtime: 31.00 seconds\n",
                           "Processed paper 1/32 (Paper 33) - Total runtime: 32.00 seconds\n",
                           "Processed paper 6/6 (Paper 70) - Total runtime: 69.00 seconds\n"}) {
    EXPECT_NE(printed_.find(line), std::string::npos) << line;
  }
  EXPECT_NE(printed_.find("Saving result for paper \"Paper 1\" to " + output() +
                          "\nSuccessfully saved result for paper \"Paper 1\"\n"),
            std::string::npos);
}

TEST_F(ProcessorTest, CriteriaRemovedBetweenBatchesEndsTheStage) {
  auto reply = scripted({R"({"decision":"ACCEPT","explanation":"ok"})"});
  auto processor = make(
      [&, reply](const Context::Ptr& ctx, const models::Paper& paper, std::string_view criteria,
                 std::string_view model) {
        if (paper.Title == "Paper 2") {
          std::filesystem::remove(this->criteria());
        }
        return reply(ctx, paper, criteria, model);
      },
      2);
  const auto status = run(processor, 5);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(
      status.error().message(),
      "failed to process batch: failed to load criteria: failed to read criteria file: open " +
          criteria() + ": no such file or directory");
  EXPECT_EQ(results().at("accepted").as_array().size(), 2u);
}

TEST_F(ProcessorTest, PapersAfterTheStageDeadlineAreFiledAsErrors) {
  auto processor = make([this](const Context::Ptr& ctx, const models::Paper&, std::string_view,
                               std::string_view) -> quorlane::Result<std::string> {
    if (auto err = ctx->err()) {
      return *err;
    }
    clock_.advance(40min);
    return std::string(R"({"decision":"ACCEPT","explanation":"in time"})");
  });
  ASSERT_TRUE(run(processor, 4).ok());
  const auto r = results();
  EXPECT_EQ(r.at("accepted").as_array().size(), 2u);
  ASSERT_EQ(r.at("errors").as_array().size(), 2u);
  EXPECT_EQ(field(r, "errors", 1, "explanation"),
            "Failed to evaluate paper after 3 attempts: context deadline exceeded");
}

TEST_F(ProcessorTest, NoPapersWritesTheEmptyDocumentAndNeverReadsCriteria) {
  std::filesystem::remove(criteria());
  auto processor = make(scripted({"unused"}));
  ASSERT_TRUE(run(processor, 0).ok());
  EXPECT_EQ(readTextFile(output()),
            "{\n  \"accepted\": [],\n  \"rejected\": [],\n  \"errors\": []\n}\n");
  EXPECT_EQ(printed_, "");
}

TEST_F(ProcessorTest, UnreadablePaperListLeavesResultsUntouched) {
  auto processor = make(scripted({"unused"}));
  const auto status = processor.ProcessPapers(Context::background(clock_), dir_ + "/missing.json",
                                              output(), criteria(), 0s);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(
      status.error().message().starts_with("failed to load papers: failed to read papers file: "));
  EXPECT_FALSE(std::filesystem::exists(output()));
}

}  // namespace
}  // namespace quorlane::processor
