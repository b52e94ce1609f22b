// Input mode of the real binary: how the -input-json file is read and handed on.
#include "process.hpp"
#include "scoped.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <regex>

namespace quorlane {
namespace {

using testing_support::fileExists;
using testing_support::readTextFile;
using testing_support::runProcess;
using testing_support::writeTextFile;

struct InputRun {
  testing_support::ProcessResult result;
  std::shared_ptr<const testing_support::ScopedTempDir> temp =
      std::make_shared<testing_support::ScopedTempDir>("input");
  std::string dir = temp->path();
};

InputRun runWithInput(const std::string& content) {
  InputRun run;
  writeTextFile(run.dir + "/in.json", content);
  testing_support::ProcessOptions options;
  options.workingDirectory = run.dir;
  options.unset = {"OPENROUTER_API_KEY"};
  run.result =
      runProcess(QUORLANE_BINARY, {"-input-json", "in.json", "-criteria", "c.txt"}, options);
  return run;
}

TEST(InputMode, PaperListIsRewrittenInItsExactForm) {
  struct Case {
    std::string input;
    std::string written;
  };
  const Case cases[] = {
      {"[]", "[]"},
      {" null\n", "null"},
      {R"([{"TITLE":"Up","Abstract":"a","ARXIV_ID":"1","published":"2024","authors":["x","y"]}])",
       R"([{"title":"Up","abstract":"a","arxiv_id":"1","authors":["x","y"]}])"},
      {R"([{"title":"t"},{"title":"u","authors":[]},null])",
       R"([{"title":"t","abstract":"","arxiv_id":"","authors":null},)"
       R"({"title":"u","abstract":"","arxiv_id":"","authors":[]},)"
       R"({"title":"","abstract":"","arxiv_id":"","authors":null}])"},
      {"[{\"title\":\"<b> & \xE2\x80\xA8 \\u0001\\t\\\"q\\\" \\/ \xC3\xA9\"}]",
       "[{\"title\":\"\\u003cb\\u003e \\u0026 \\u2028 \\u0001\\t\\\"q\\\" / \xC3\xA9\","
       "\"abstract\":\"\",\"arxiv_id\":\"\",\"authors\":null}]"},
      {"[{\"title\":\"bad \xFF byte\"}]",
       "[{\"title\":\"bad \xEF\xBF\xBD "
       "byte\",\"abstract\":\"\",\"arxiv_id\":\"\",\"authors\":null}]"},
  };
  for (const auto& c : cases) {
    const auto run = runWithInput(c.input);
    EXPECT_EQ(run.result.exitStatus, 1) << c.input;
    EXPECT_EQ(readTextFile(run.dir + "/temp_input.json"), c.written) << c.input;
  }
}

TEST(InputMode, LogsTheLoadAndTheNumberedListing) {
  const auto run = runWithInput(R"([{"title":"First"},{"title":"Two\nlines"}])");
  const std::string t = "\\d\\d:\\d\\d:\\d\\d \\[quorlane\\] ";
  const std::regex expected(
      t + "Loading papers from in.json\n" + t + "Loaded 2 papers from JSON\n" + t +
      "Processing papers:\n" + t + "  1. First\n" + t + "  2. Two\nlines\n" + t +
      "Starting LLM processing\n" + t + "OPENROUTER_API_KEY environment variable is required\n");
  EXPECT_TRUE(std::regex_match(run.result.err, expected)) << run.result.err;
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(run.result.exitStatus, 1);
}

TEST(InputMode, UnreadableListsStopTheRunAndWriteNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"title":5}])", "Failed to parse input JSON: "},
      {R"({"title":"one object"})", "Failed to parse input JSON: "},
      {R"([{"title":"x"}] trailing)", "Failed to parse input JSON: "},
      {R"([{"authors":[1]}])", "Failed to parse input JSON: "},
      {"", "Failed to parse input JSON: unexpected end of JSON input"},
      {"[1]", "Failed to parse input JSON: "},
  };
  for (const auto& [input, message] : cases) {
    const auto run = runWithInput(input);
    EXPECT_EQ(run.result.exitStatus, 1) << input;
    EXPECT_NE(run.result.err.find("[quorlane] " + message), std::string::npos) << run.result.err;
    EXPECT_FALSE(fileExists(run.dir + "/temp_input.json")) << input;
  }
}

TEST(InputMode, MissingFileNamesThePath) {
  const testing_support::ScopedTempDir temp("input-missing");
  const std::string& dir = temp.path();
  testing_support::ProcessOptions options;
  options.workingDirectory = dir;
  const auto result =
      runProcess(QUORLANE_BINARY, {"-input-json", "nope.json", "-criteria", "c"}, options);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.err.find("[quorlane] Failed to read input JSON: open nope.json: no such file or "
                            "directory\n"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(fileExists(dir + "/temp_input.json"));
}

}  // namespace
}  // namespace quorlane
