/*
 * Checks how a failed run turns into its last line and exit status. endingFor maps an Error to an
 * Ending, and run returns its failure as a Status instead of exiting, so a test can pass that
 * error straight to endingFor.
 */
#include "main/run.hpp"

#include "scoped.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quorlane::cli {
namespace {

TEST(Ending, OrdinaryFailureIsItsOutermostMessageWithStatusOne) {
  const Error failure =
      Error::wrap("LLM processing failed", Error::wrap("failed to load papers", Error("gone")));
  const Ending ending = endingFor(failure);
  EXPECT_EQ(ending.fatalLine, "LLM processing failed: failed to load papers: gone");
  EXPECT_EQ(ending.exitStatus, 1);
}

TEST(Ending, StopSpeaksForItselfThroughAnyWrapping) {
  struct Case {
    const char* name;
    Error failure;
    std::optional<std::string> line;
    int status;
  };
  // A stop replaces all text wrapped around it and brings its own status, so 130 survives two
  // wraps. A stop with an empty message leaves fatalLine unset rather than empty, which is why
  // line is optional.
  const Case cases[] = {
      {"bare", Error::stop("Budget reached", 3), "Budget reached", 3},
      {"wrapped twice",
       Error::wrap("LLM processing failed",
                   Error::wrap("failed to process batch", Error::stop("Interrupted", 130))),
       "Interrupted", 130},
      {"no line", Error::wrap("outer", Error::stop("", 1)), std::nullopt, 1},
      {"under an error with a message of its own",
       Error::wrap("x", Error("Outer text", Error::stop("Inner stop", 143))), "Inner stop", 143},
  };
  for (const Case& c : cases) {
    const Ending ending = endingFor(c.failure);
    EXPECT_EQ(ending.fatalLine, c.line) << c.name;
    EXPECT_EQ(ending.exitStatus, c.status) << c.name;
  }
}

TEST(Run, UnreadableInputFileIsReturnedAsTheFatalLine) {
  // A run takes the lock of its working directory, so it gets one of its own.
  const testing_support::ScopedTempDir dir("run");
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Options options;
  options.inputJSON = "no-such-directory/papers.json";
  const Status ran = run(options);
  // The working directory belongs to the whole process, so it is restored before the checks on the
  // result; a failing ASSERT returns at once and would leave later tests in the wrong directory.
  ASSERT_EQ(::chdir(previous), 0);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(endingFor(ran.error()).fatalLine,
            "Failed to read input JSON: open no-such-directory/papers.json: no such file or "
            "directory");
}

}  // namespace
}  // namespace quorlane::cli
