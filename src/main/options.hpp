#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::cli {

// What -sample asks for: this many rejected papers, drawn at random into this .csv file.
struct SampleRequest {
  std::int64_t size = 0;
  std::string file;
};

// The command's settings, as the user gave them.
struct Options {
  std::string start;
  std::string end;
  std::string search;
  std::string criteria;
  std::string output = "papers.md";
  bool outputGiven = false;  // -output was on the command line
  std::string model = "nvidia/llama-3.1-nemotron-70b-instruct";
  std::int64_t maxResults = 100;
  std::string inputJSON;
  std::string input;  // a paper list in the format its extension names
  // Today's announcement of these categories ("cs.AI+cs.LG") is the paper list.
  std::string newCategories;
  bool newReplacements = false;  // with -new, the replaced papers are judged too
  std::int64_t concurrency = 1;  // papers judged at once
  // Keep the verdicts of an interrupted run and judge only the other papers.
  bool resume = false;
  double maxCost = 0;            // credits; 0 for no cap
  std::string labels;            // papers labelled by hand, to measure the verdicts against
  std::int64_t votes = 1;        // verdicts asked of each model for every paper
  std::int64_t acceptVotes = 0;  // ACCEPT votes a paper needs; 0 for a majority of all votes
  bool score = false;            // score every paper from 0 to 1 and rank the report by it
  double acceptScore = 0;        // with `score`: the score an ACCEPT needs; 0 for the vote rule
  double targetRecall = 0.95;    // with `score` and labels: the recall the cut-off is set for
  std::string sample;            // -sample as given, "N,FILE"; none when empty
  std::string cache;             // the SQLite file of verdicts kept across runs; none when empty
  bool version = false;          // print the version and exit
  // Files that also get the verdicts, each in the format its extension names.
  std::vector<std::string> exports;
  // The lines of the client and of the stage go to debug.log instead of standard output.
  bool quiet = false;

  // arXiv mode: at least one of the query options was given.
  bool usingArxiv() const { return !start.empty() || !end.empty() || !search.empty(); }
  // The paper list read in input mode: the -input file, else the -input-json one.
  const std::string& inputFile() const { return input.empty() ? inputJSON : input; }
  // The day's announcement is the source: -new was given.
  bool usingAnnouncement() const { return !newCategories.empty(); }
  // The papers are fetched from arXiv (and saved in papers.json), by a query or the announcement.
  bool fetchesPapers() const { return usingArxiv() || usingAnnouncement(); }
  // The models of `model`: the value itself when it has no comma, else its comma-separated ids.
  std::vector<std::string> models() const;
  // -sample read: N from 1 to 10000 and a FILE ending in .csv in any case; none when -sample is
  // not given or does not read so.
  std::optional<SampleRequest> sampleRequest() const;
};

// What the command line asks for: a run with these options, or an exit with a status after
// `message` (then the usage text, when `showUsage`) has been written to standard error.
struct ParseOutcome {
  std::optional<Options> options;
  int exitStatus = 0;
  std::string message;
  bool showUsage = false;
  std::string standardOutput;  // written before the message, to standard output
};

// Reads the arguments after the program name, then runs the validation checks.
ParseOutcome parseCommandLine(const std::vector<std::string>& args);

// The usage text, naming the program as it was invoked.
std::string usageText(std::string_view program);

// A boolean as the command line writes it: 1, t, T, TRUE, true, True or their 0/f/F/FALSE/
// false/False opposites. The error is "parse error".
std::optional<std::string> parseBool(std::string_view text, bool& out);

// A signed 64-bit integer as the command line writes it: decimal, 0x/0o/0b prefixes, a leading
// 0 for octal, single underscores between digits. The error is "parse error" or
// "value out of range".
std::optional<std::string> parseInt64(std::string_view text, std::int64_t& out);

// A floating-point number as the command line writes it: decimal or 0x hexadecimal with a p
// exponent, underscores between digits, inf, infinity and nan in any case. The error is "parse
// error", or "value out of range" when the number is too large for a double.
std::optional<std::string> parseFloat64(std::string_view text, double& out);

}  // namespace quorlane::cli
