// Runs of the real binary whose standard output and error are a terminal: the status line.
#include "process.hpp"
#include "scoped.hpp"
#include "screen.hpp"
#include "test_server.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace quorlane {
namespace {

using testing_support::screenText;
using testing_support::writeTextFile;

// Odd papers are accepted and even ones rejected, paper 7 gets a reply without a verdict; every
// reply costs 0.0001 credits.
class FakeOpenRouter {
 public:
  // The route is registered before the server starts, so the first request already finds its
  // handler. The paper's number comes out of the prompt itself, which makes the answer independent
  // of the order in which requests arrive.
  FakeOpenRouter() {
    server_.routes().Post("/api/v1/chat/completions", [](const auto& request, auto& response) {
      const auto body = boost::json::parse(request.body);
      const std::string prompt(body.at("messages").at(1).at("content").as_string());
      // The searched text is 19 characters long, so the substring starts at the number. stoi stops
      // at the first character that is not a digit, so the rest of the prompt does no harm.
      const int number = std::stoi(prompt.substr(prompt.find("Paper Title: Paper ") + 19));
      // The content is itself JSON held in a string, except for paper 7, whose plain sentence
      // cannot be parsed as a decision. Doubled braces are how fmt writes a literal one.
      const std::string verdict =
          number == 7 ? "No idea."
                      : fmt::format(R"({{"decision": "{}", "explanation": "Paper {}"}})",
                                    number % 2 == 1 ? "ACCEPT" : "REJECT", number);
      boost::json::object message{{"role", "assistant"}, {"content", verdict}};
      boost::json::object choice{{"index", 0}, {"message", message}};
      // Paper 7 has a cost too, so nine papers add up to 0.000900 credits although one of them
      // ends as an error.
      boost::json::object usage{{"prompt_tokens", 10}, {"completion_tokens", 2}, {"cost", 0.0001}};
      boost::json::object reply{{"choices", boost::json::array{choice}}, {"usage", usage}};
      response.set_content(boost::json::serialize(reply), "application/json");
    });
    server_.start();
  }
  std::string url() const { return server_.url("/api/v1/chat/completions"); }

 private:
  testing_support::TestServer server_;
};

class TerminalTest : public ::testing::Test {
 protected:
  // Writes the two input files that run() names on the command line, so it has to be called first.
  // Titles count from 1 and carry the number the fake server reads back; paper 3 gets the
  // identifier 2501.00003.
  void prepare(int papers) {
    std::string list = "[";
    for (int i = 1; i <= papers; ++i) {
      list +=
          fmt::format(R"({}{{"title":"Paper {}","abstract":"About {}.","arxiv_id":"2501.{:05}"}})",
                      i > 1 ? "," : "", i, i, i);
    }
    writeTextFile(dir_ + "/in.json", list + "]");
    writeTextFile(dir_ + "/criteria.txt", "Accept odd papers.\n");
  }

  // A run in the terminal (or, without `columns`, with both streams on one pipe) with TERM set
  // to `term`, or unset.
  testing_support::ProcessResult run(std::optional<int> columns,
                                     std::optional<std::string> term = "xterm-256color",
                                     std::vector<std::string> extra = {}) {
    // Each call builds its options afresh, so several runs in one test share the directory but not
    // TERM or the width.
    testing_support::ProcessOptions options;
    options.workingDirectory = dir_;
    options.environment = {{"OPENROUTER_API_KEY", "sk-or-test"},
                           {"QUORLANE_OPENROUTER_URL", server_.url()}};
    // A proxy setting inherited from the machine running the tests could divert the requests meant
    // for the test server.
    options.unset = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
    if (term) {
      // An empty string still sets TERM, to nothing, which is a different case from removing it
      // below.
      options.environment["TERM"] = *term;
    } else {
      options.unset.push_back("TERM");
    }
    options.terminalColumns = columns;
    // With both streams in one text, the tests can compare status line and log lines in the order
    // they were written.
    options.errorsToOutput = true;
    std::vector<std::string> args = {"-input-json",  "in.json", "-criteria",
                                     "criteria.txt", "-output", "out.md"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing_support::runProcess(QUORLANE_BINARY, args, options);
  }

  FakeOpenRouter server_;
  testing_support::ScopedTempDir tempDir_{"terminal"};
  // Initialised from tempDir_, so it must stay declared after it.
  std::string dir_ = tempDir_.path();
};

// The lines with their times of day and durations masked, which differ from run to run.
std::string masked(std::string text) {
  // Static, so the patterns are compiled once. The bare time of day is masked just at the start of
  // a line; the line break it matches is put back through $1.
  static const std::vector<std::pair<std::regex, std::string>> kMasks = {
      {std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)"), "DATE TIME"},
      {std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"), "RFC3339"},
      {std::regex(R"((^|\n)\d\d:\d\d:\d\d )"), "$1TIME "},
      {std::regex(R"(Total runtime: \d+\.\d\d seconds)"), "Total runtime: S seconds"},
      {std::regex(R"(Total time: \S+)"), "Total time: T"},
  };
  for (const auto& [pattern, replacement] : kMasks) {
    text = std::regex_replace(text, pattern, replacement);
  }
  return text;
}

TEST_F(TerminalTest, StatusLineCountsToTheTotalsAndLeavesTheLinesOfARunWithoutIt) {
  // Of nine papers, 1, 3, 5 and 9 are accepted, 2, 4, 6 and 8 rejected, and 7 is an error. That
  // gives the 4, 4 and 1 expected in the last drawing.
  prepare(9);
  const auto inTerminal = run(200);
  ASSERT_EQ(inTerminal.exitStatus, 0) << inTerminal.out;
  const auto onPipe = run(std::nullopt);
  ASSERT_EQ(onPipe.exitStatus, 0) << onPipe.out;

  const std::string& drawn = inTerminal.out;
  // A drawing starts with a carriage return and ends with the sequence that erases the rest of the
  // line, so a shorter text leaves nothing of a longer one behind. Before the first reply there is
  // neither a rate nor a cost to show.
  EXPECT_NE(drawn.find("\r0/9 judged · 0 accepted · 0 rejected · 0 errors\x1b[K"),
            std::string::npos);
  EXPECT_NE(drawn.find("\r1/9 judged · 1 accepted · 0 rejected · 0 errors · 0.000100 credits"),
            std::string::npos);
  // The rate depends on how fast the run went, so this drawing is matched by pattern; the other
  // fields are fixed.
  EXPECT_TRUE(std::regex_search(
      drawn, std::regex("\r9/9 judged · 4 accepted · 4 rejected · 1 errors · \\d+\\.\\d "
                        "papers/min · about 0s left · 0\\.000900 credits\x1b\\[K")));
  // Once the status line is erased, the terminal shows every line whole, as a pipe gets them.
  std::string screen = screenText(drawn);
  EXPECT_EQ(masked(screen), masked(onPipe.out));
  // A pipe must get neither carriage returns nor escape sequences, otherwise the comparison above
  // could hold while redirected logs were cluttered.
  EXPECT_EQ(onPipe.out.find_first_of("\r\x1b"), std::string::npos);
}

TEST_F(TerminalTest, NarrowTerminalsKeepTheMostImportantFieldsAndNoneBelowTwentyColumns) {
  prepare(9);
  struct Case {
    int columns;
    std::vector<std::string> extra;
    std::optional<std::string> last;  // the drawing once every paper is judged; none drawn
  };
  // Shared by the cases wide enough for all fields; they differ in how the credits are written.
  const std::string rest =
      "4 accepted · 4 rejected · 1 errors · \\d+\\.\\d papers/min · about 0s left";
  // Fields go as the width shrinks. At 80 columns the text expected takes 71, and " · 1 errors"
  // would bring it to 82. At 40 the 26 columns of count and time left fit, but the credits would
  // make 45. At 20 just the count of 10 columns remains, and 19 is below the limit.
  const std::vector<Case> cases = {
      {80, {}, "9/9 judged · 4 accepted · 4 rejected · about 0s left · 0\\.000900 credits"},
      {40, {}, "9/9 judged · about 0s left"},
      {20, {}, "9/9 judged"},
      {19, {}, std::nullopt},
      {0, {}, std::nullopt},
      {200, {"-max-cost", "1"}, "9/9 judged · " + rest + " · 0\\.000900 of 1\\.000000 credits"},
      // The lines go to debug.log; the console's lines and the status line stay.
      {200, {"-quiet"}, "9/9 judged · " + rest + " · 0\\.000900 credits"},
  };
  for (const Case& c : cases) {
    // Nine papers at once may finish in any order, so the loop looks at the final drawing, whose
    // totals do not depend on it.
    std::vector<std::string> extra = {"-concurrency", "9"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    const auto result = run(c.columns, "xterm", extra);
    ASSERT_EQ(result.exitStatus, 0) << result.out;
    if (c.last) {
      // The carriage return in front and the erase sequence behind make the pattern cover a whole
      // drawing. Without them "9/9 judged" would also match the start of a wider one.
      EXPECT_TRUE(std::regex_search(result.out, std::regex("\r" + *c.last + "\x1b\\[K")))
          << c.columns << "\n"
          << result.out;
    } else {
      EXPECT_EQ(result.out.find("\x1b"), std::string::npos) << c.columns;
      EXPECT_EQ(result.out.find(" judged"), std::string::npos) << c.columns;
    }
    const bool quiet = !c.extra.empty() && c.extra.front() == "-quiet";
    // Compares two truth values: the lines about single papers must be missing when quiet is set
    // and present when it is not.
    EXPECT_EQ(screenText(result.out).find("Processed paper") == std::string::npos, quiet);
    EXPECT_NE(screenText(result.out).find("[quorlane] Process complete."), std::string::npos);
  }
}

TEST_F(TerminalTest, ResumedPapersCountAsJudgedFromTheFirstDrawing) {
  prepare(3);
  writeTextFile(dir_ + "/temp_output.json",
                R"({"accepted": [{"paper": {"title": "Paper 1", "abstract": "About 1.", )"
                R"("arxiv_id": "2501.00001"}, "decision": "ACCEPT", "explanation": "kept"}], )"
                R"("rejected": [{"paper": {"title": "Paper 2", "abstract": "About 2.", )"
                R"("arxiv_id": "2501.00002"}, "decision": "REJECT", "explanation": "kept"}], )"
                R"("errors": []})");
  // Papers 1 and 2 have their verdicts in the file above, so paper 3 alone is sent to the server,
  // at a cost of 0.000100.
  const auto result = run(200, "xterm", {"-resume"});
  ASSERT_EQ(result.exitStatus, 0) << result.out;
  const std::string first = "\r2/3 judged · 1 accepted · 1 rejected · 0 errors\x1b[K";
  EXPECT_NE(result.out.find(first), std::string::npos);
  // The first " judged ·" in the output must belong to this drawing. It starts 4 bytes in, after
  // the carriage return and "2/3".
  EXPECT_EQ(result.out.find(" judged ·"), result.out.find(first) + 4) << "nothing drawn before";
  // Of the credits, those of this run: the kept verdicts cost nothing now.
  EXPECT_NE(result.out.find("\r3/3 judged · 2 accepted · 1 rejected · 0 errors · 0.000100 credits "
                            "this run\x1b[K"),
            std::string::npos)
      << result.out;
}

TEST_F(TerminalTest, NoStatusLineWithoutAUsableTerm) {
  prepare(1);
  // TERM is "dumb", then unset, then empty.
  for (const std::optional<std::string>& term :
       {std::optional<std::string>("dumb"), std::optional<std::string>(),
        std::optional<std::string>("")}) {
    // 200 columns are plenty, so a missing status line can be due to TERM alone.
    const auto result = run(200, term);
    ASSERT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_EQ(result.out.find_first_of("\x1b"), std::string::npos) << term.value_or("(unset)");
    EXPECT_EQ(result.out.find("judged ·"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorlane
