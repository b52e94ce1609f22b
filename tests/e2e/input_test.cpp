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

// The shared pointer keeps the temporary directory in place until the last copy of the run is
// gone, because the tests read files under it after runWithInput has returned. dir is initialised
// from temp, so temp has to stay declared before it.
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
  // Without the key, a run whose list loads well still ends with exit status 1, at the key check
  // after the listing. The tests therefore need no endpoint, and have to look at more than the
  // status.
  options.unset = {"OPENROUTER_API_KEY"};
  run.result =
      runProcess(QUORLANE_BINARY, {"-input-json", "in.json", "-criteria", "c.txt"}, options);
  return run;
}

// The cases of the format are the paper-list decoder's and encoder's; this shows the run
// hands on the list as decoded.
TEST(InputMode, PaperListIsHandedOnInItsExactForm) {
  const auto run = runWithInput(
      R"([{"TITLE":"Up","Abstract":"a","ARXIV_ID":"1","published":"2024","authors":["x","y"]}])");
  EXPECT_EQ(run.result.exitStatus, 1);
  // Keys are matched whatever their case, and published is dropped from the handed-on form.
  EXPECT_EQ(readTextFile(run.dir + "/temp_input.json"),
            R"([{"title":"Up","abstract":"a","arxiv_id":"1","authors":["x","y"]}])");
}

TEST(InputMode, LogsTheLoadAndTheNumberedListing) {
  const auto run = runWithInput(R"([{"title":"First"},{"title":"Two\nlines"}])");
  const std::string t = "\\d\\d:\\d\\d:\\d\\d \\[quorlane\\] ";
  // regex_match has to cover the whole of stderr, so one extra or missing line fails the test. The
  // escape in the second title decodes to a real line break that is logged as it stands, so
  // "lines" begins a line with no time before it.
  const std::regex expected(
      t + "Loading papers from in.json\n" + t + "Loaded 2 papers from JSON\n" + t +
      "Processing papers:\n" + t + "  1. First\n" + t + "  2. Two\nlines\n" + t +
      "Starting LLM processing\n" + t + "OPENROUTER_API_KEY environment variable is required\n");
  EXPECT_TRUE(std::regex_match(run.result.err, expected)) << run.result.err;
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(run.result.exitStatus, 1);
}

TEST(InputMode, UnreadableListStopsTheRunAndWritesNothing) {
  const auto run = runWithInput(R"([{"title":5}])");
  EXPECT_EQ(run.result.exitStatus, 1);
  EXPECT_NE(run.result.err.find("[quorlane] Failed to parse input JSON: "), std::string::npos)
      << run.result.err;
  // The list is decoded in full before it is handed on, so a failed decode leaves no file.
  EXPECT_FALSE(fileExists(run.dir + "/temp_input.json"));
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
