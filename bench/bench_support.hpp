#pragma once

// What the benchmarks of the evaluation stage share: realistic papers and verdicts, the options
// of the plain benchmark programs, and the I/O floor of the results store.

#include "base/error.hpp"
#include "models/models.hpp"
#include "storage/results_file.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::bench {

// Ends the program with "NAME: what" on standard error and exit status 1.
[[noreturn]] void fail(std::string_view what);
void check(const Status& status, std::string_view what);

double millis(std::chrono::steady_clock::duration d);
double median(std::vector<double> values);
double sum(const std::vector<double>& values);

// Paper `i` of arXiv size (title 100 B, abstract 1.5 KB) with quotes, backslashes, < > &,
// non-ASCII letters and line breaks; its arxiv_id is "2401.NNNNN" with i in the digits.
models::Paper realisticPaper(int i);
// A paper list file (a JSON array of title, abstract and arxiv_id) of papers 0 to count - 1.
std::string paperList(int count);
// A 300-byte explanation with quotes, Markdown escapes, < > & and a line break.
std::string realisticExplanation(int i);

// --directory=DIR, --repetitions=N and --papers=N; options for Google Benchmark programs
// (--benchmark_*), which scripts/run-benchmarks may pass on, are ignored.
struct Options {
  std::string directory;
  int repetitions = 3;
  int papers = 0;  // --papers=N, for the benchmarks that take a list size; 0 for their own
};
Options parseOptions(int argc, char** argv);

// A working directory for the benchmark, and its removal with the named files in it.
class WorkDirectory {
 public:
  // `wanted`, or a new directory under $TMPDIR or /tmp when it is empty.
  explicit WorkDirectory(const std::string& wanted);
  ~WorkDirectory();
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;

  // The path of a file in the directory, removed with it.
  std::string file(std::string_view name);

 private:
  std::string path_;
  bool made_ = false;
  std::vector<std::string> files_;
};

// The floor of any results store: for each filed result, a raw read of the results file as it
// was and a raw write of the file as it becomes. The text is the store's own encoding, so the
// floor moves exactly the bytes the store does.
class RawResultsFile {
 public:
  // Writes the empty document at `path`.
  explicit RawResultsFile(std::string path);

  // Files the result at the end of its list, in memory only.
  void append(const models::Result& result);
  // Reads the file and writes the document over it; the milliseconds that took.
  double timeReadWrite();

  const std::string& text() const { return doc_.text; }

 private:
  std::string path_;
  storage::ResultsText doc_;
  std::string buffer_;
};

}  // namespace quorlane::bench
