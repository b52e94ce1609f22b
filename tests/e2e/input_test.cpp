// Input mode of the real binary: how the -input-json file is read and handed on.
#include "process.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace quorlane {
namespace {

using testing_support::file_exists;
using testing_support::make_temp_dir;
using testing_support::read_text_file;
using testing_support::run_process;
using testing_support::write_text_file;

struct InputRun {
  testing_support::ProcessResult result;
  std::string dir;
};

InputRun run_with_input(const std::string& content) {
  InputRun run{{}, make_temp_dir("input")};
  write_text_file(run.dir + "/in.json", content);
  testing_support::ProcessOptions options;
  options.working_directory = run.dir;
  options.unset = {"OPENROUTER_API_KEY"};
  run.result =
      run_process(QUORLANE_BINARY, {"-input-json", "in.json", "-criteria", "c.txt"}, options);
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
    const auto run = run_with_input(c.input);
    EXPECT_EQ(run.result.exit_status, 1) << c.input;
    EXPECT_EQ(read_text_file(run.dir + "/temp_input.json"), c.written) << c.input;
  }
}

TEST(InputMode, LogsTheLoadAndTheNumberedListing) {
  const auto run = run_with_input(R"([{"title":"First"},{"title":"Two\nlines"}])");
  const std::string t = "\\d\\d:\\d\\d:\\d\\d \\[quorlane\\] ";
  const std::regex expected(
      t + "Loading papers from in.json\n" + t + "Loaded 2 papers from JSON\n" + t +
      "Processing papers:\n" + t + "  1. First\n" + t + "  2. Two\nlines\n" + t +
      "Starting LLM processing\n" + t + "OPENROUTER_API_KEY environment variable is required\n");
  EXPECT_TRUE(std::regex_match(run.result.err, expected)) << run.result.err;
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(run.result.exit_status, 1);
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
    const auto run = run_with_input(input);
    EXPECT_EQ(run.result.exit_status, 1) << input;
    EXPECT_NE(run.result.err.find("[quorlane] " + message), std::string::npos) << run.result.err;
    EXPECT_FALSE(file_exists(run.dir + "/temp_input.json")) << input;
  }
}

TEST(InputMode, MissingFileNamesThePath) {
  const std::string dir = make_temp_dir("input-missing");
  testing_support::ProcessOptions options;
  options.working_directory = dir;
  const auto result =
      run_process(QUORLANE_BINARY, {"-input-json", "nope.json", "-criteria", "c"}, options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("[quorlane] Failed to read input JSON: open nope.json: no such file or "
                            "directory\n"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(file_exists(dir + "/temp_input.json"));
}

}  // namespace
}  // namespace quorlane
