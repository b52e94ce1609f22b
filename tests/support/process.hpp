#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorlane::testing_support {

struct ProcessResult {
  int exitStatus = -1;
  std::string out;
  std::string err;
  long peakKilobytes = 0;  // the child's largest resident set
};

struct ProcessOptions {
  std::string workingDirectory;  // empty: the test's own
  // Set (or, with an empty value under `unset`, remove) these variables for the child.
  std::map<std::string, std::string> environment;
  std::vector<std::string> unset;
  // Runs in the child just before the program starts (resource limits, signal dispositions,
  // the user); only calls that are safe after a fork, so nothing that allocates.
  std::function<void()> inChild;
  // Standard output is closed after this many lines have been read from it, as `head` does.
  std::optional<std::size_t> closeOutputAfterLines;
  // Standard error goes where standard output goes, as `2>&1` does: into `out`.
  bool errorsToOutput = false;
  // Standard output and standard error are one pseudo-terminal of this many columns, whose
  // bytes are collected in `out`.
  std::optional<int> terminalColumns;
};

// Runs `program` with `args` (argv[0] is `program` as given), waits for it and collects its
// output. Standard input is /dev/null.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

std::string readTextFile(const std::string& path);
// The captured replies under tests/fixtures, named relative to it, e.g. "arxiv/feed.xml".
std::string fixturePath(const std::string& relative);
// Throws when the fixture is missing, so a test never runs against an empty capture.
std::string readFixture(const std::string& relative);
void writeTextFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);

}  // namespace quorlane::testing_support
