// Runs the real binary with argument vectors and checks what it writes and how it exits.
#include "main/options.hpp"
#include "process.hpp"
#include "scoped.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace quorlane {
namespace {

using testing_support::fileExists;
using testing_support::readTextFile;
using testing_support::runProcess;
using testing_support::writeTextFile;

// Also the name that the binary is started under, so the expected usage texts contain this same
// path.
const std::string kBinary = QUORLANE_BINARY;

// Paths in `args` are relative to `dir`, and files the run creates stay there. `env` adds
// variables on top of the inherited environment.
testing_support::ProcessResult runIn(const std::string& dir, std::vector<std::string> args,
                                     std::map<std::string, std::string> env = {}) {
  testing_support::ProcessOptions options;
  options.workingDirectory = dir;
  options.environment = std::move(env);
  // Removed so that a key set on the host cannot carry a run past the key check.
  // AcceptedFormsReachTheRun depends on stopping there.
  options.unset = {"OPENROUTER_API_KEY"};
  return runProcess(kBinary, args, options);
}

TEST(CommandLine, UsageTextIsExactAndNamesTheProgramAsInvoked) {
  const auto result = runProcess(kBinary, {"-h"});
  // Asking for help counts as success, yet the text goes to standard error and standard output
  // stays empty.
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "");
  // Written out in full instead of calling cli::usageText. The other tests compare with that
  // function's result, so this is the one place where a change in the wording itself is noticed.
  const std::string expected =
      "Usage: " + kBinary +
      " [options]\n\n"
      "A tool to fetch, filter, and process arXiv papers using LLM.\n\n"
      "Required flags:\n"
      "  -criteria string\n\tPath to filter criteria file\n\n"
      "Source flags (must use either arXiv query OR input JSON):\n"
      "  ArXiv query flags:\n"
      "    -start string\n\tStart date in YYYYMMDD format\n"
      "    -end string\n\tEnd date in YYYYMMDD format\n"
      "    -search string\n\tarXiv category/search query (e.g., 'cs.AI', 'physics.comp-ph')\n"
      "    -max-results int\n\tMaximum number of papers to retrieve (default: 100, max: 2000)\n"
      "    -new string\n\tJudge today's announcement of these categories (e.g. 'cs.AI+cs.LG'), as "
      "arXiv lists it\n"
      "    -new-replacements\n\tWith -new, also judge the replaced papers\n\n"
      "  OR\n\n"
      "  Input JSON flag:\n"
      "    -input-json string\n\tPath to input JSON file (bypasses arXiv fetch)\n"
      "    -input string\n\tPaper list in another format: .jsonl, .ris, .bib, .csv, .tsv, .nbib "
      "or .medline (bypasses arXiv fetch)\n\n"
      "Optional flags:\n"
      "  -output string\n\tOutput markdown file path (default: papers.md)\n"
      "  -model string\n\tLLM model to use, or up to 5 separated by commas (default: "
      "nvidia/llama-3.1-nemotron-70b-instruct)\n"
      "  -concurrency int\n\tPapers judged at once, 1 to 64 (default: 1)\n"
      "  -resume\n\tKeep the verdicts of an interrupted run and judge only the other papers\n"
      "  -max-cost float\n\tStop starting papers once this many credits are spent (default: 0, "
      "no limit)\n"
      "  -labels string\n\tCSV or JSON file of papers labelled by hand (label_included 1 or 0): "
      "measure the verdicts against it\n"
      "  -votes int\n\tVerdicts asked of each model for every paper, 1 to 15 (default: 1)\n"
      "  -accept-votes int\n\tACCEPT votes a paper needs (default: a majority of all votes)\n"
      "  -score\n\tScore every paper from 0 to 1 (token probabilities, else the share of ACCEPT "
      "votes) and rank the report by it\n"
      "  -accept-score float\n\tWith -score, ACCEPT the papers scoring at least this (default: 0, "
      "the vote rule)\n"
      "  -target-recall float\n\tWith -score and -labels, the recall the cut-off is set for "
      "(default: 0.95)\n"
      "  -sample string\n\tN,FILE: write N randomly drawn rejected papers to the .csv FILE for "
      "checking by hand\n"
      "  -cache string\n\tSQLite file that keeps every verdict, so the same question is never "
      "paid for twice\n"
      "  -export string\n\tAlso write the verdicts to these files, comma-separated: .csv, .ris, "
      ".bib, .jsonl or .html\n"
      "  -quiet\n\tWrite the per-paper lines to debug.log only\n"
      "  -version\n\tPrint the version and exit\n\n"
      "Environment variables:\n"
      "  OPENROUTER_API_KEY\tRequired for LLM processing\n\n"
      "Examples:\n"
      "  Fetch from arXiv:\n"
      "    " +
      kBinary +
      " -start 20240101 -end 20240131 -search cs.AI -criteria criteria.txt -output papers.md\n\n"
      "  Use existing JSON:\n"
      "    " +
      kBinary + " -input-json papers.json -criteria new-criteria.txt -output results.md\n";
  EXPECT_EQ(result.err, expected);
}

struct ArgsCase {
  std::vector<std::string> args;
  // 2 when the arguments cannot be parsed, such as an unknown flag or a malformed number; 1 when
  // they parse but do not make a valid run; 0 for a request for help.
  int status;
  std::string message;  // what stands before the usage text
};

// Parsing covers the whole command line before any value is checked, and validation stops at its
// first complaint. Several cases hold two mistakes on purpose: they fix which one is reported, so
// moving a check in the validation can break them even if each check is still right.
TEST(CommandLine, ParseAndValidationFailuresPrintTheirMessageThenUsage) {
  // The file does not exist in the test's folder. Validation has to reach its verdict without
  // opening it.
  const std::string input = "-input-json=papers.json";
  // Refused are an empty entry, a trailing comma, a space or a no-break space next to an id, and a
  // sixth id. The check comes after -max-cost and before -votes: "a,,b" with -max-cost -1 reports
  // the cost, while "a b,c" with -votes 0 reports the list.
  const std::string kModelList =
      "Error: -model must list 1 to 5 model ids, separated by commas\n\n";
  // Tried with 0 and 16, just outside the range. It precedes the -accept-votes check because that
  // limit is the number of models times the votes: two models with 3 votes allow up to 6, so 7 is
  // refused, and one model with one vote allows just 1.
  const std::string kVotes = "Error: votes must be between 1 and 15\n\n";
  // A single arXiv flag such as -end is enough to conflict. A missing -criteria is reported ahead
  // of this, and this ahead of the ordinary complaint about mixing sources.
  const std::string kNewAlone =
      "Error: -new cannot be used with -search, -start, -end, -input-json or -input\n\n";
  // Reported whatever the value is: -0.5 without -score gives this message and not the one about
  // the range.
  const std::string kNeedsScore = "Error: -accept-score needs -score\n\n";
  // The value nan is among the cases because it compares false with both limits; a check that
  // looks for values too small or too large would let it through. An -accept-votes mistake is
  // reported before this one.
  const std::string kAcceptScore = "Error: -accept-score must be greater than 0 and at most 1\n\n";
  // Checked even though these cases give neither -score nor -labels. 0.49 and 1.01 lie just
  // outside the range, and nan is refused as well.
  const std::string kTargetRecall = "Error: -target-recall must be from 0.5 to 1\n\n";
  // Covers a missing file name, counts of 0 and 10001, a space before the number, another
  // extension, and ".csv" with nothing in front of it. The format is checked before names are
  // compared, so a bad -sample wins over -output debug.log.
  const std::string kSample = "Error: -sample must be N,FILE.csv with N from 1 to 10000\n\n";
  // Some pairs show that a limit applies to one source alone: with -search a -max-results of 0 is
  // the error reported, with -new it is passed over and -concurrency is reported. The number
  // 12345678901234567890 exceeds a signed 64-bit integer, and 1e400 exceeds a double, so both are
  // "out of range" and not a parse error.
  const ArgsCase cases[] = {
      {{}, 1, "Error: Missing required parameter: -criteria\n\n"},
      {{"-criteria", "c.txt"},
       1,
       "Error: Must provide either --input-json or arXiv query flags\n\n"},
      {{"-criteria", "c.txt", input, "-start", "20240101"},
       1,
       "Error: Cannot use both --input-json and arXiv query flags\n\n"},
      {{"-criteria", "c.txt", "-search", "cs.AI"},
       1,
       "Error: Missing required arXiv parameters\n\n"},
      {{"-criteria", "c", "-search", "cs.AI", "-start", "1", "-end", "2", "-max-results", "0"},
       1,
       "Error: max-results must be between 1 and 2000\n\n"},
      {{"-criteria", "c", "-search", "s", "-start", "1", "-end", "2", "-max-results", "2001"},
       1,
       "Error: max-results must be between 1 and 2000\n\n"},
      {{"-criteria", "c", input, "-concurrency", "0"},
       1,
       "Error: concurrency must be between 1 and 64\n\n"},
      {{"-criteria", "c", "-search", "s", "-start", "1", "-end", "2", "-concurrency", "65"},
       1,
       "Error: concurrency must be between 1 and 64\n\n"},
      {{"-criteria", "c", input, "--concurrency=-1"},
       1,
       "Error: concurrency must be between 1 and 64\n\n"},
      {{"-criteria", "c", "-search", "s", "-start", "1", "-end", "2", "-max-results", "0",
        "-concurrency", "0"},
       1,
       "Error: max-results must be between 1 and 2000\n\n"},
      {{"-concurrency", "abc"}, 2, "invalid value \"abc\" for flag -concurrency: parse error\n"},
      {{"-criteria", "c", "-new", "cs.AI", "-search", "cs.AI"}, 1, kNewAlone},
      {{"-criteria", "c", "-new", "cs.AI", "-end", "20240101"}, 1, kNewAlone},
      {{"-criteria", "c", input, "--new=cs.AI", "-new-replacements"}, 1, kNewAlone},
      {{"-criteria", "c", "-new", "cs.AI", "-input", "list.ris"}, 1, kNewAlone},
      {{"-new", "cs.AI", "-search", "x"}, 1, "Error: Missing required parameter: -criteria\n\n"},
      {{"-criteria", "c", input, "-new-replacements"},
       1,
       "Error: -new-replacements needs -new\n\n"},
      {{"-criteria", "c", "-new=", "-new-replacements"},
       1,
       "Error: -new-replacements needs -new\n\n"},
      {{"-criteria", "c", "-new", "cs.AI", "-concurrency", "0", "-max-results", "0"},
       1,
       "Error: concurrency must be between 1 and 64\n\n"},
      {{"-criteria", "c", "-new", "cs.AI", "-output", "papers.json"},
       1,
       "Error: -output must not be papers.json\n\n"},
      {{"-criteria", "c", "-new", "cs.AI", "-output", "papers.json.previous.2"},
       1,
       "Error: -output must not be papers.json.previous.2\n\n"},
      {{"-new-replacements=maybe"},
       2,
       "invalid boolean value \"maybe\" for -new-replacements: parse error\n"},
      {{"-criteria", "c", "word", "-search", "s", "-start", "1", "-end", "2"},
       1,
       "Error: Must provide either --input-json or arXiv query flags\n\n"},
      {{"-criteria=", input}, 1, "Error: Missing required parameter: -criteria\n\n"},
      {{"-max-results", "abc"}, 2, "invalid value \"abc\" for flag -max-results: parse error\n"},
      {{"-max-results", "12345678901234567890"},
       2,
       "invalid value \"12345678901234567890\" for flag -max-results: value out of range\n"},
      {{"-criteria", "c", input, "-max-cost", "-1"}, 1, "Error: max-cost must be 0 or more\n\n"},
      {{"-criteria", "c", input, "-max-cost=nan"}, 1, "Error: max-cost must be 0 or more\n\n"},
      {{"-criteria", "c", "-max-cost", "-1"},
       1,
       "Error: Must provide either --input-json or arXiv query flags\n\n"},
      {{"-criteria", "c", input, "-model", "a,,b"}, 1, kModelList},
      {{"-criteria", "c", input, "-model", "a, b"}, 1, kModelList},
      {{"-criteria", "c", input, "-model", "a,b\u00a0"}, 1, kModelList},
      {{"-criteria", "c", input, "-model", "a,"}, 1, kModelList},
      {{"-criteria", "c", input, "-model", ","}, 1, kModelList},
      {{"-criteria", "c", input, "-model", "a,b,c,d,e,f"}, 1, kModelList},
      {{"-criteria", "c", input, "-model", "a,,b", "-max-cost", "-1"},
       1,
       "Error: max-cost must be 0 or more\n\n"},
      {{"-criteria", "c", input, "-votes", "0"}, 1, kVotes},
      {{"-criteria", "c", input, "-votes", "16"}, 1, kVotes},
      {{"-criteria", "c", input, "-model", "a b,c", "-votes", "0"}, 1, kModelList},
      {{"-votes", "x"}, 2, "invalid value \"x\" for flag -votes: parse error\n"},
      {{"-criteria", "c", input, "-accept-votes", "2"},
       1,
       "Error: accept-votes must be between 1 and 1\n\n"},
      {{"-criteria", "c", input, "-model", "a,b", "-votes", "3", "-accept-votes", "7"},
       1,
       "Error: accept-votes must be between 1 and 6\n\n"},
      {{"-criteria", "c", input, "-model", "a,b", "-votes", "0", "-accept-votes", "-1"}, 1, kVotes},
      {{"-criteria", "c", input, "--accept-votes=-1"},
       1,
       "Error: accept-votes must be between 1 and 1\n\n"},
      {{"-accept-votes", "1.5"}, 2, "invalid value \"1.5\" for flag -accept-votes: parse error\n"},
      {{"-max-cost", "abc"}, 2, "invalid value \"abc\" for flag -max-cost: parse error\n"},
      {{"--max-cost=1e400"}, 2, "invalid value \"1e400\" for flag -max-cost: value out of range\n"},
      {{"-criteria", "c", input, "-export", "a.csv,b.ris,c.bib,d.jsonl,e.html,f.csv"},
       1,
       "Error: -export names at most 5 files\n\n"},
      {{"-criteria", "c", input, "-export", "a.csv,b.txt,c"},
       1,
       "Error: -export file b.txt must end in .csv, .ris, .bib, .jsonl or .html\n\n"},
      {{"-criteria", "c", input, "-export", "a.csv,"},
       1,
       "Error: -export file  must end in .csv, .ris, .bib, .jsonl or .html\n\n"},
      {{"-criteria", "c", input, "-max-cost", "-1", "-export", "x.txt"},
       1,
       "Error: max-cost must be 0 or more\n\n"},
      {{"-criteria", "c", input, "-output", "debug.log", "-export", "x.txt"},
       1,
       "Error: -export file x.txt must end in .csv, .ris, .bib, .jsonl or .html\n\n"},
      {{"-criteria", "c.csv", input, "-output", "debug.log", "-export", "c.csv"},
       1,
       "Error: -output must not be debug.log\n\n"},
      {{"-criteria", "c", input, "-output", "./temp_output.json.journal"},
       1,
       "Error: -output must not be temp_output.json.journal\n\n"},
      {{"-criteria", "c.bib", input, "-export", "a.csv,./c.bib"},
       1,
       "Error: -export must not be c.bib\n\n"},
      {{"-criteria", "c", "-input-json", "list.JSONL", "-export", "sub/../list.JSONL"},
       1,
       "Error: -export must not be list.JSONL\n\n"},
      {{"-criteria", "c", input, "-labels", "labels.csv", "-export", "./labels.csv"},
       1,
       "Error: -export must not be labels.csv\n\n"},
      {{"-criteria", "c", input, "-output", "out.ris", "-export", "a.csv,out.ris"},
       1,
       "Error: -export must not be out.ris\n\n"},
      {{"-criteria", "c", input, "-export", "a.csv,b.ris,./a.csv"},
       1,
       "Error: -export must not be a.csv\n\n"},
      {{"-criteria", "c", input, "-accept-score", "0.5"}, 1, kNeedsScore},
      {{"-criteria", "c", input, "-accept-score", "-0.5"}, 1, kNeedsScore},
      {{"-criteria", "c", input, "-score", "-accept-score", "1.5"}, 1, kAcceptScore},
      {{"-criteria", "c", input, "-score", "-accept-score", "-0.1"}, 1, kAcceptScore},
      {{"-criteria", "c", input, "-score", "-accept-score=nan"}, 1, kAcceptScore},
      {{"-criteria", "c", input, "-target-recall", "0.49"}, 1, kTargetRecall},
      {{"-criteria", "c", input, "-target-recall", "1.01"}, 1, kTargetRecall},
      {{"-criteria", "c", input, "-target-recall", "nan"}, 1, kTargetRecall},
      {{"-criteria", "c", input, "-score", "-accept-votes", "2", "-accept-score", "2"},
       1,
       "Error: accept-votes must be between 1 and 1\n\n"},
      {{"-accept-score", "high"},
       2,
       "invalid value \"high\" for flag -accept-score: parse error\n"},
      {{"-score=maybe"}, 2, "invalid boolean value \"maybe\" for -score: parse error\n"},
      {{"-criteria", "c", input, "-sample", "200"}, 1, kSample},
      {{"-criteria", "c", input, "-sample", "0,a.csv"}, 1, kSample},
      {{"-criteria", "c", input, "-sample", "10001,a.csv"}, 1, kSample},
      {{"-criteria", "c", input, "-sample", " 5,a.csv"}, 1, kSample},
      {{"-criteria", "c", input, "-sample", "5,a.txt"}, 1, kSample},
      {{"-criteria", "c", input, "-sample", "5,"}, 1, kSample},
      {{"-criteria", "c", input, "-sample", "5,.csv"}, 1, kSample},
      {{"-criteria", "c", input, "-max-cost", "-1", "-sample", "x"},
       1,
       "Error: max-cost must be 0 or more\n\n"},
      {{"-criteria", "c", input, "-sample", "x", "-output", "debug.log"}, 1, kSample},
      {{"-criteria", "c.csv", input, "-sample", "1,./c.csv"},
       1,
       "Error: -sample must not be c.csv\n\n"},
      {{"-criteria", "c", input, "-labels", "check.csv", "-sample", "200,./check.csv"},
       1,
       "Error: -sample must not be check.csv\n\n"},
      {{"-criteria", "c", input, "-sample", "10000,temp_output.json.csv", "-output",
        "./temp_output.json.csv"},
       1,
       "Error: -output must not be temp_output.json.csv\n\n"},
      {{"-criteria", "c", input, "-sample", "1,s.csv", "-cache", "s.csv"},
       1,
       "Error: -cache must not be s.csv\n\n"},
      {{"-criteria", "c", input, "-sample", "1,s.csv", "-export", "a.ris,./s.csv"},
       1,
       "Error: -export must not be s.csv\n\n"},
      {{"-resume=yes"}, 2, "invalid boolean value \"yes\" for -resume: parse error\n"},
      {{"--resume="}, 2, "invalid boolean value \"\" for -resume: parse error\n"},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose\n"},
      {{"--verbose=1"}, 2, "flag provided but not defined: -verbose\n"},
      {{"-criteria"}, 2, "flag needs an argument: -criteria\n"},
      {{"---criteria", "x"}, 2, "bad flag syntax: ---criteria\n"},
      {{"-=x"}, 2, "bad flag syntax: -=x\n"},
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--h=anything"}, 0, ""},
  };
  // Taken from the program's own code, whose wording the first test pins down. The cases below
  // then need to state just what comes before it.
  const std::string usage = cli::usageText(kBinary);
  const testing_support::ScopedTempDir temp("cli");
  const std::string& dir = temp.path();
  // In the cases about file names the paths are normalised as text before comparison:
  // sub/../list.JSONL equals list.JSONL although there is no folder sub. When two flags name one
  // file, the message names the flag checked later, for instance -export when it repeats -output.
  for (const auto& c : cases) {
    const auto result = runIn(dir, c.args);
    // The arguments joined by spaces label a failure, since the table has no names for its rows.
    std::string joined;
    for (const auto& a : c.args) {
      joined += a + " ";
    }
    EXPECT_EQ(result.exitStatus, c.status) << joined;
    // The whole of standard error is compared, so an extra log line or a second complaint fails
    // the case. For help the message is empty and the usage text stands alone.
    EXPECT_EQ(result.err, c.message + usage) << joined;
    EXPECT_EQ(result.out, "") << joined;
  }
  // The cases share one folder, so a single look at the end covers them all.
  EXPECT_FALSE(fileExists(dir + "/temp_input.json")) << "nothing is written before validation";
}

// The flag acts between two steps: a command line that does not parse still fails with status 2,
// while one that parses but would be refused, such as -concurrency 0, prints the version and exits
// with 0.
TEST(CommandLine, VersionIsPrintedOnceTheOptionsParseAndBeforeTheyAreChecked) {
  const std::string version = std::string("quorlane ") + QUORLANE_VERSION + "\n";
  const std::string usage = cli::usageText(kBinary);
  struct VersionCase {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Position does not matter for -version, but the last value does: -version=false after -version
  // turns it off, and the run goes on to complain about -criteria. With -h present, help is shown
  // and the version is not.
  const VersionCase cases[] = {
      {{"-version"}, 0, version, ""},
      {{"--version=true"}, 0, version, ""},
      {{"-criteria", "c.txt", "-version", "-input-json", "p.json", "-search", "cs.AI"},
       0,
       version,
       ""},
      {{"-concurrency", "0", "-version"}, 0, version, ""},
      {{"-version", "-version=false"}, 1, "", "Error: Missing required parameter: -criteria\n\n"},
      {{"-version", "-h"}, 0, "", ""},
      {{"-version", "-verbose"}, 2, "", "flag provided but not defined: -verbose\n"},
      {{"-version", "-concurrency", "x"},
       2,
       "",
       "invalid value \"x\" for flag -concurrency: parse error\n"},
  };
  const testing_support::ScopedTempDir temp("cli-version");
  for (const auto& c : cases) {
    const auto result = runIn(temp.path(), c.args);
    EXPECT_EQ(result.exitStatus, c.status) << c.args.back();
    EXPECT_EQ(result.out, c.out) << c.args.back();
    // The usage text is expected exactly where no version was printed. A successful -version
    // leaves standard error empty.
    EXPECT_EQ(result.err, c.out.empty() ? c.err + usage : "") << c.args.back();
  }
  // Stricter than looking for one name: a log file opened before the version is printed would fail
  // this too.
  EXPECT_TRUE(std::filesystem::is_empty(temp.path())) << "-version writes no file";
}

TEST(CommandLine, AcceptedFormsReachTheRun) {
  // Each of these passes validation; with no key set the input-mode run stops at the key check.
  const testing_support::ScopedTempDir temp("cli-forms");
  const std::string& dir = temp.path();
  // An empty list, which is enough for the input to exist. The criteria files named below are not
  // created, and the runs still end with the complaint about the key.
  writeTextFile(dir + "/p.json", "[]");
  // Values that look wrong but must pass: -max-results 0 or -5, since the limit does not apply to
  // a JSON input; 75 for -accept-votes, as 5 models with 15 votes give 75; an empty -export, which
  // names no file; and x.txt when a later -export replaces it. Extensions match in either case.
  // After "--" or "-" parsing stops, so -bogus is not seen as a flag.
  const std::vector<std::vector<std::string>> accepted = {
      {"--criteria=c.txt", "--input-json", "p.json"},
      {"-criteria", "-search", "-input-json", "p.json"},  // the next argument is the value
      {"-criteria", "c", "-input-json", "p.json", "-max-results", "0"},
      {"-criteria", "c", "-input-json", "p.json", "-max-results", "-5"},
      {"-criteria", "c", "-input-json", "p.json", "-concurrency", "1"},
      {"-criteria", "c", "-input-json", "p.json", "--concurrency=0x40"},  // 64
      {"-criteria", "c", "-input-json", "p.json", "-max-cost", "0.25"},
      {"-criteria", "c", "-input-json", "p.json", "--max-cost=0"},
      {"-criteria", "c", "-input-json", "p.json", "-model", "a b"},  // no comma: taken as it is
      {"-criteria", "c", "-input-json", "p.json", "-model", "a,b,c,d,e", "-votes", "15",
       "-accept-votes", "75"},
      {"-criteria", "c", "-input-json", "p.json", "-model", "a/b:free,c", "-accept-votes", "0"},
      {"-criteria", "c", "-input-json", "p.json", "-export", "A.CSV,b.Ris,c.BIB,d.jsonl"},
      {"-criteria", "c", "-input-json", "p.json", "-export="},
      {"-criteria", "c", "-input-json", "p.json", "-export", "x.txt", "-export", "x.csv"},
      {"-criteria", "c", "-input-json", "x", "-input-json", "p.json"},  // the last value wins
      {"-criteria", "c", "-input-json", "p.json", "--", "-bogus"},
      {"-criteria", "c", "-input-json", "p.json", "-", "-bogus"},
  };
  for (const auto& args : accepted) {
    const auto result = runIn(dir, args);
    // The status is also 1 for a failed validation, so it does not tell the two apart. The message
    // checked next is what shows that the options were accepted.
    EXPECT_EQ(result.exitStatus, 1) << args[0];
    // Searched for and not compared whole, because the log line starts with the time of day.
    EXPECT_NE(result.err.find("[quorlane] OPENROUTER_API_KEY environment variable is required"),
              std::string::npos)
        << result.err;
  }
}

// The date's form is not checked with the other options: the run has begun and logged its first
// line when the date is refused. No key is set either, so the order shows that the date is looked
// at before the key is missed.
TEST(CommandLine, BadDateStopsAfterTheFirstArxivLine) {
  const testing_support::ScopedTempDir temp("cli-date");
  const std::string& dir = temp.path();
  // The arXiv address is pointed at the local machine, so that a run which wrongly accepted the
  // date would not send a request to the real service.
  const auto result =
      runIn(dir, {"-criteria", "c", "-search", "cs.AI", "-start", "2024-01-01", "-end", "20240131"},
            {{"QUORLANE_ARXIV_API_URL", "http://127.0.0.1:9/api/query"}});
  EXPECT_EQ(result.exitStatus, 1);
  // The times vary and are matched by their digits. The reason after the date may be any text that
  // stays on one line.
  const std::regex expected(
      "\\d\\d:\\d\\d:\\d\\d \\[quorlane\\] Fetching papers from arXiv for category \"cs.AI\" "
      "between 2024-01-01 and 20240131\n"
      "\\d\\d:\\d\\d:\\d\\d \\[quorlane\\] Invalid date \"2024-01-01\": [^\n]+\n");
  // regex_match has to cover the whole output, so a third line, such as a retry or a complaint
  // about the key, makes the test fail.
  EXPECT_TRUE(std::regex_match(result.err, expected)) << result.err;
}

}  // namespace
}  // namespace quorlane
