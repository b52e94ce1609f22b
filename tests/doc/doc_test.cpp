// The manual page and the bash completion: they format cleanly, name every option of the
// command, complete file names where options take files, and are installed with the command.
#include "main/options.hpp"
#include "process.hpp"
#include "scoped.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

namespace quorlane {
namespace {

using testing_support::fileExists;
using testing_support::readTextFile;
using testing_support::runProcess;
using testing_support::writeTextFile;

// The options the usage text describes, without their dash.
std::set<std::string> usageOptions() {
  const std::string usage = cli::usageText("quorlane");
  // An option counts only if its line holds leading spaces, the dashed name and at most one
  // lowercase argument word, with a tab opening the next line. A usage line in another shape is
  // not collected.
  const std::regex option("^ +-([a-z-]+)( [a-z]+)?\n\t", std::regex::multiline);
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option);
       it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1].str());
  }
  return names;
}

// What the completion offers for the last of `words`, in `directory`.
std::vector<std::string> complete(const std::vector<std::string>& words,
                                  const std::string& directory = "") {
  // Sets up by hand what bash provides when Tab is pressed, then calls the completion function
  // directly. Words are put in single quotes, so none of them may contain one.
  std::string script = std::string("source '") + QUORLANE_COMPLETION + "'; COMP_WORDS=(";
  for (const std::string& word : words) {
    script += "'" + word + "' ";
  }
  // The index points at the last word: for "quorlane" and "-" it is 1. Offers are printed one per
  // line, which keeps a file name with a space whole.
  script +=
      "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _quorlane;"
      " printf '%s\\n' \"${COMPREPLY[@]}\"";
  testing_support::ProcessOptions options;
  options.workingDirectory = directory;
  const auto result = runProcess(QUORLANE_BASH, {"--norc", "-c", script}, options);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  std::vector<std::string> offered;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    // With nothing to offer, printf still prints one blank line, which must not count as an offer.
    if (!line.empty()) {
      offered.push_back(line);
    }
  }
  // Sorted so that callers can compare lists whatever order the script offers them in.
  std::sort(offered.begin(), offered.end());
  return offered;
}

TEST(Manual, FormatsWithoutAWarning) {
  // groff can warn and still exit with 0, so the empty error output is the real check. -ww turns
  // on all warnings and -z drops the formatted page.
  const auto result = runProcess(QUORLANE_GROFF, {"-ww", "-z", "-man", QUORLANE_MANUAL});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
}

TEST(Completion, ScriptParses) {
  // With -n bash reads the script for syntax without running it.
  const auto result = runProcess(QUORLANE_BASH, {"-n", QUORLANE_COMPLETION});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
}

TEST(Manual, NamesEveryOptionOfTheCommand) {
  const std::string manual = readTextFile(QUORLANE_MANUAL);
  for (std::string name : usageOptions()) {
    SCOPED_TRACE(name);
    // In roff a dash is written \-; each option heads an item of its own.
    const std::string escaped = std::regex_replace(name, std::regex("-"), "\\\\-");
    // The ending keeps one option from standing in for a longer one: an item for -new-replacements
    // does not satisfy -new, since a space and quote or a line end must follow the name.
    const std::regex item("\\.TP\n\\.BI? \\\\-" + escaped + "( \"|\n)");
    EXPECT_TRUE(std::regex_search(manual, item));
  }
  EXPECT_NE(manual.find(std::string("\"quorlane ") + QUORLANE_VERSION + "\""), std::string::npos)
      << "the page is stamped with the version";
}

TEST(Completion, OffersEveryOptionOfTheCommandAndHelp) {
  std::set<std::string> expected;
  for (const std::string& name : usageOptions()) {
    expected.insert("-" + name);
  }
  expected.insert({"-h", "-help"});
  const std::vector<std::string> offered = complete({"quorlane", "-"});
  EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()), expected);
  // An option typed with two dashes is completed with two, though the usage text shows one.
  EXPECT_EQ(complete({"quorlane", "--max-r"}), std::vector<std::string>{"--max-results"});
  EXPECT_EQ(complete({"quorlane", "-criteria", "c", "-re"}), std::vector<std::string>{"-resume"});
}

TEST(Completion, OffersFileNamesAfterTheOptionsThatTakeFiles) {
  const testing_support::ScopedTempDir temp("completion");
  writeTextFile(temp.path() + "/criteria.txt", "x");
  writeTextFile(temp.path() + "/cr space.json", "[]");
  writeTextFile(temp.path() + "/other.txt", "x");
  // In the sorted order of complete(), where a space comes before a letter. other.txt is there to
  // be left out.
  const std::vector<std::string> both = {"cr space.json", "criteria.txt"};
  for (const char* option :
       {"-criteria", "-input-json", "-output", "-labels", "-cache", "-export", "--criteria"}) {
    EXPECT_EQ(complete({"quorlane", option, "cr"}, temp.path()), both) << option;
  }
  // bash breaks words at "=" by default, so the completion sees -labels=cr as three words.
  EXPECT_EQ(complete({"quorlane", "-labels", "=", "cr"}, temp.path()), both) << "-labels=cr";
  // An offer replaces the whole word, so the part up to the comma has to be repeated in each one.
  EXPECT_EQ(complete({"quorlane", "-export", "a.csv,cr"}, temp.path()),
            (std::vector<std::string>{"a.csv,cr space.json", "a.csv,criteria.txt"}));
  EXPECT_EQ(complete({"quorlane", "-sample", "200,cr"}, temp.path()),
            (std::vector<std::string>{"200,cr space.json", "200,criteria.txt"}));
  // Two files here begin with "cr", but a model is not a file, so nothing may be offered.
  EXPECT_EQ(complete({"quorlane", "-model", "cr"}, temp.path()), std::vector<std::string>{});
}

TEST(Install, PutsTheManualAndTheCompletionBesideTheCommand) {
  const testing_support::ScopedTempDir prefix("install");
  // Installs from the build directory into a temporary prefix, so the command must already be
  // built and the system's own folders stay untouched.
  const auto result =
      runProcess(QUORLANE_CMAKE, {"--install", QUORLANE_BUILD_DIR, "--prefix", prefix.path()});
  ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
  EXPECT_TRUE(fileExists(prefix.path() + "/bin/quorlane"));
  EXPECT_EQ(readTextFile(prefix.path() + "/share/man/man1/quorlane.1"),
            readTextFile(QUORLANE_MANUAL));
  EXPECT_EQ(readTextFile(prefix.path() + "/share/bash-completion/completions/quorlane"),
            readTextFile(QUORLANE_COMPLETION));
}

}  // namespace
}  // namespace quorlane
