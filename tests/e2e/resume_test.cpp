// Runs of the real binary that are interrupted or killed part-way, and the runs that resume them.
#include "child_process.hpp"
#include "process.hpp"
#include "scoped.hpp"
#include "test_server.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace quorlane {
namespace {

using namespace std::chrono_literals;
using testing_support::fileExists;
using testing_support::readTextFile;
using testing_support::writeTextFile;

// Each test starts the quorlane binary as a child process in a temporary directory, with its model
// requests pointed at a server inside the test process. That server holds back answers for chosen
// titles, so a signal lands at a known point: the papers before the held one are filed, the held
// one is in flight. The tests then read the files left behind, run the binary again, and compare
// the titles it asked about, its messages and the headings of its report. Between two runs the
// server's holds and its record of asked titles must be reset, because both outlive a single run.
constexpr const char* kKey = "sk-or-test-KEY-resume";

// Judges by the title's last character: an even digit is rejected, anything else accepted.
// A request for a held title gets no answer until the holds are released, as a slow model's
// would, so a test can stop the run while it waits. Every wait is bounded.
class HoldingOpenRouter {
 public:
  HoldingOpenRouter() {
    server_.routes().Post("/api/v1/chat/completions", [this](const auto& request, auto& response) {
      const auto body = boost::json::parse(request.body);
      // The title is cut from the second message of the request: the marker is 13 characters long,
      // and the title runs from there to the end of its line.
      const std::string prompt(body.at("messages").at(1).at("content").as_string());
      const std::size_t start = prompt.find("Paper Title: ") + 13;
      const std::string title = prompt.substr(start, prompt.find('\n', start) - start);
      {
        std::unique_lock lock(mutex_);
        // The title is recorded before the wait, and the waiters are woken, so awaitHeld() can
        // count a request that has no answer yet. The wait gives up the mutex, which lets
        // release() and other requests in. After 30 seconds the answer goes out even if the title
        // is still held.
        asked_.push_back(title);
        changed_.notify_all();
        changed_.wait_for(lock, 30s, [&] { return !held_.contains(title); });
      }
      // "Paper 3" ends in 3 and is accepted, "Paper 10" ends in 0 and is rejected. A title that
      // ends in a letter is accepted, and so is an empty one.
      const bool reject =
          !title.empty() && std::string("02468").find(title.back()) != std::string::npos;
      const std::string verdict = fmt::format(R"({{"decision": "{}", "explanation": "About {}."}})",
                                              reject ? "REJECT" : "ACCEPT", title);
      boost::json::object message{{"role", "assistant"}, {"content", verdict}};
      boost::json::object choice{{"index", 0}, {"message", message}};
      // The reply carries no usage figures, which is why a run against this server reports zero
      // tokens and no cost.
      boost::json::object reply{{"choices", boost::json::array{choice}}};
      response.set_content(boost::json::serialize(reply), "application/json");
    });
    server_.start();
  }
  // The holds go first: a handler still waiting on a held title would otherwise stay blocked until
  // its 30 seconds are up. The server is stopped here, while the mutex, the condition variable and
  // the lists its handlers use still exist.
  ~HoldingOpenRouter() {
    release();
    server_.stop();
  }

  std::string url() const { return server_.url("/api/v1/chat/completions"); }
  // Replaces the earlier set instead of adding to it, and wakes nobody. Call it before the run
  // starts; to let waiting requests go, use release().
  void hold(std::set<std::string> titles) {
    const std::lock_guard lock(mutex_);
    held_ = std::move(titles);
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      held_.clear();
    }
    // Waiting handlers check their title again when woken, so without this call they would sleep
    // until their time limit.
    changed_.notify_all();
  }
  // Waits until `count` held requests are waiting.
  bool awaitHeld(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] {
      std::size_t waiting = 0;
      for (const auto& title : asked_) {
        waiting += held_.contains(title);
      }
      return waiting >= count;
    });
  }
  // A multiset leaves out the order, which is not fixed when requests run side by side, but keeps
  // duplicates, so a paper asked about twice fails a comparison with titles().
  std::multiset<std::string> asked() const {
    const std::lock_guard lock(mutex_);
    return {asked_.begin(), asked_.end()};
  }
  std::vector<std::string> askedInOrder() const {
    const std::lock_guard lock(mutex_);
    return asked_;
  }
  // Clears the record of asked titles and leaves the holds alone. Call it between two runs, so
  // that asked() speaks of the later run alone.
  void forget() {
    const std::lock_guard lock(mutex_);
    asked_.clear();
  }

 private:
  testing_support::TestServer server_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> held_;
  std::vector<std::string> asked_;
};

// Builds the JSON input list: paperList(2) gives "Paper 1" with id 2501.00001 and "Paper 2" with
// id 2501.00002. By the server's rule the odd numbers end up accepted and the even ones rejected.
std::string paperList(int count) {
  std::string list = "[";
  for (int i = 1; i <= count; ++i) {
    list += fmt::format(
        R"({}{{"title":"Paper {}","abstract":"About paper {}.","arxiv_id":"2501.{:05}"}})",
        i > 1 ? "," : "", i, i, i);
  }
  return list + "]";
}

// Both ends are included: titles(3, 5) holds "Paper 3", "Paper 4" and "Paper 5".
std::multiset<std::string> titles(int from, int to) {
  std::multiset<std::string> out;
  for (int i = from; i <= to; ++i) {
    out.insert(fmt::format("Paper {}", i));
  }
  return out;
}

// The section headings of a report, in order.
std::vector<std::string> headings(const std::string& report) {
  std::vector<std::string> out;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# ")) {
      out.push_back(line.substr(2));
    } else if (line.starts_with("## [")) {
      // In "## [Paper 1](" the title starts at 4 and "](" stands at 11, so 7 characters are taken.
      out.push_back(line.substr(4, line.find("](") - 4));
    }
  }
  return out;
}

// Leaves out one closing newline before it looks for the line's start. For "a\nbc\n" end is 4 and
// the newline before the line is at 1, so two characters from 2 on are returned: "bc". With a
// single line rfind gives npos, and npos + 1 wraps to 0, so the length is still right.
std::string lastLine(const std::string& text) {
  const std::size_t end = text.size() - (text.ends_with('\n') ? 1 : 0);
  const std::size_t start = text.rfind('\n', end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start + 1));
}

// Gives each test a fresh directory with a criteria file and five papers, and its own model
// server. Papers 1, 3 and 5 will be accepted, 2 and 4 rejected.
class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeTextFile(path("criteria.txt"), "Accept papers that make models more reliable.\n");
    writeTextFile(path("in.json"), paperList(5));
  }

  // The child works inside the temporary directory, so the relative file names in the arguments
  // and in its messages refer to that directory.
  testing_support::ProcessOptions options(std::map<std::string, std::string> env = {}) const {
    testing_support::ProcessOptions options;
    options.workingDirectory = dir_.path();
    options.environment = {{"OPENROUTER_API_KEY", kKey},
                           {"QUORLANE_OPENROUTER_URL", openrouter_.url()}};
    options.environment.merge(env);
    // Proxy settings of the machine that runs the tests could send the requests elsewhere than to
    // the test server.
    options.unset = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
    return options;
  }
  std::vector<std::string> inputArgs(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"-input-json",  "in.json", "-criteria",
                                     "criteria.txt", "-output", "out.md"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  testing_support::ProcessResult quorlane(const std::vector<std::string>& args,
                                          std::map<std::string, std::string> env = {}) {
    return testing_support::runProcess(QUORLANE_BINARY, args, options(std::move(env)));
  }
  // Starts a run, waits until `held` of its requests wait for an answer, then sends `signal`.
  testing_support::ProcessResult stopWhileWaiting(const std::vector<std::string>& args,
                                                  std::size_t held, int signal,
                                                  std::map<std::string, std::string> env = {}) {
    testing_support::ChildProcess child(QUORLANE_BINARY, args, options(std::move(env)));
    EXPECT_TRUE(openrouter_.awaitHeld(held)) << child.errSoFar();
    child.signal(signal);
    return child.wait();
  }

  std::string path(const std::string& name) const { return dir_.file(name); }
  boost::json::value results() const {
    return boost::json::parse(readTextFile(path("temp_output.json")));
  }
  // The titles filed in `list`: those of the results file, then those of its journal.
  std::vector<std::string> judged(const char* list) const {
    std::vector<std::string> out;
    const auto filed = results();
    for (const auto& record : filed.at(list).as_array()) {
      out.emplace_back(record.at("paper").at("title").as_string());
    }
    const std::string decision = std::string(list) == "accepted" ? "ACCEPT" : "REJECT";
    std::istringstream journal(readTextFile(path("temp_output.json.journal")));
    for (std::string line; std::getline(journal, line);) {
      const auto record = boost::json::parse(line);
      if (record.at("decision").as_string() == decision) {
        out.emplace_back(record.at("paper").at("title").as_string());
      }
    }
    return out;
  }
  // Looks for names starting with ".quorlane-" in the run's directory itself, not in directories
  // below it.
  bool leftTemporaryFiles() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with(".quorlane-")) {
        return true;
      }
    }
    return false;
  }

  testing_support::ScopedTempDir dir_{"resume"};
  HoldingOpenRouter openrouter_;
};

// The expected status is 128 plus the signal's number, as a shell reports it: SIGINT is 2 and
// gives 130, SIGTERM is 15 and gives 143.
struct StopCase {
  int signal;
  int exitStatus;
  // False for SIGKILL, which a process cannot catch, so it has no chance to print a last message.
  bool saysInterrupted;
};
std::ostream& operator<<(std::ostream& out, const StopCase& stop) {
  // sigabbrev_np returns the name without its prefix, "INT" for SIGINT, so the prefix is added
  // here for gtest's output.
  return out << "SIG" << sigabbrev_np(stop.signal);
}

class StoppedRunTest : public ResumeTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StoppedRunTest, KeepsEveryFiledVerdictAndResumeAsksOnlyForTheRest) {
  const StopCase stop = GetParam();
  // Papers 1 and 2 are answered at once and the run then waits on Paper 3, so the signal finds two
  // verdicts filed and one request in flight.
  openrouter_.hold({"Paper 3"});
  const auto stopped = stopWhileWaiting(inputArgs(), 1, stop.signal);
  EXPECT_EQ(stopped.exitStatus, stop.exitStatus) << stopped.err;
  if (stop.saysInterrupted) {
    // The first nine characters of the line, which stand before the "[quorlane]" tag, are left out
    // of the comparison.
    EXPECT_EQ(lastLine(stopped.err).substr(9),
              "[quorlane] Interrupted: 2 of 5 papers judged; their verdicts are kept in "
              "temp_output.json. Run the same command with -resume to judge the rest.")
        << stopped.err;
    EXPECT_EQ(stopped.out.find("Paper 3\""), std::string::npos)
        << "the paper in flight is not filed";
    // Its cancelled request is not tried again, and no line says it is.
    EXPECT_EQ(stopped.out.find("Attempt 2 started"), std::string::npos) << stopped.out;
    EXPECT_EQ(readTextFile(path("debug.log")).find("Attempt 2 started"), std::string::npos);
    // What the run used comes right before that last line; the request in flight counts.
    const std::string usage =
        "[quorlane] Usage: 3 requests, 0 prompt tokens, 0 completion tokens, cost not reported\n";
    ASSERT_NE(stopped.err.find(usage), std::string::npos) << stopped.err;
    // Usage line, nine leading characters, then the last tag in the output: if these positions
    // meet, no other line stands between the usage line and the final message. The ASSERT above
    // keeps npos out of this sum.
    EXPECT_EQ(stopped.err.find(usage) + usage.size() + 9, stopped.err.rfind("[quorlane] "));
  }
  EXPECT_EQ(judged("accepted"), std::vector<std::string>{"Paper 1"});
  EXPECT_EQ(judged("rejected"), std::vector<std::string>{"Paper 2"});
  // The cancelled request must not be filed as an error either.
  EXPECT_TRUE(results().at("errors").as_array().empty());
  // A stopped run writes no report, but leaves its input copy and its results; the resumed run
  // below removes both once it has finished.
  EXPECT_FALSE(fileExists(path("out.md")));
  EXPECT_TRUE(fileExists(path("temp_input.json")));
  EXPECT_FALSE(leftTemporaryFiles());

  // Without the release Paper 3 would be held again, and without forget() the requests of the
  // stopped run would be counted with those of the resumed one.
  openrouter_.release();
  openrouter_.forget();
  const auto resumed = quorlane(inputArgs({"-resume"}));
  ASSERT_EQ(resumed.exitStatus, 0) << resumed.err;
  // Paper 3 was in flight when the run stopped, so it is asked about again along with 4 and 5.
  EXPECT_EQ(openrouter_.asked(), titles(3, 5));
  EXPECT_NE(resumed.err.find("[quorlane] Resuming: 2 of 5 papers already judged\n"),
            std::string::npos)
      << resumed.err;
  EXPECT_LT(resumed.err.find("Resuming:"), resumed.err.find("Starting LLM processing"));
  // Verdicts from both runs share one report, in list order within each section, as if the run had
  // never stopped.
  EXPECT_EQ(headings(readTextFile(path("out.md"))),
            (std::vector<std::string>{"Accepted Papers", "Paper 1", "Paper 3", "Paper 5",
                                      "Rejected Papers", "Paper 2", "Paper 4"}));
  EXPECT_FALSE(fileExists(path("temp_input.json")));
  EXPECT_FALSE(fileExists(path("temp_output.json")));
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedRunTest,
                         ::testing::Values(StopCase{SIGINT, 130, true},
                                           StopCase{SIGTERM, 143, true},
                                           StopCase{SIGHUP, 129, true},
                                           StopCase{SIGKILL, 137, false}));

// A kill after each number of filed papers meets the results file at another point of its
// writes: right after a snapshot, with a journal beside it, with a snapshot that holds the
// journal's lines too, or with a last journal line cut short.
struct KillCase {
  // At most 4 here, because the paper after these is the one held and the list has five.
  int filed;
  bool tornLastLine;
};
std::ostream& operator<<(std::ostream& out, const KillCase& kill) {
  return out << kill.filed << (kill.tornLastLine ? "Torn" : "");
}

class KilledRunTest : public ResumeTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledRunTest, LeavesEveryFiledVerdictForResume) {
  const KillCase kill = GetParam();
  // With filed at 3, Paper 4 is held, so papers 1 to 3 have their verdicts when the kill comes.
  openrouter_.hold({fmt::format("Paper {}", kill.filed + 1)});
  const auto killed = stopWhileWaiting(inputArgs(), 1, SIGKILL);
  ASSERT_EQ(killed.exitStatus, 137) << killed.err;
  std::vector<std::string> filed = judged("accepted");
  for (const std::string& title : judged("rejected")) {
    filed.push_back(title);
  }
  // judged() yields the accepted papers before the rejected ones, for example 1, 3, 2, so the
  // titles are sorted to match the order of the multiset.
  std::sort(filed.begin(), filed.end());
  const auto expected = titles(1, kill.filed);
  EXPECT_EQ(filed, std::vector<std::string>(expected.begin(), expected.end()));
  if (kill.tornLastLine) {
    // As a kill in the middle of an append leaves it.
    std::ofstream(path("temp_output.json.journal"), std::ios::app) << R"({"paper":{"title":"Pa)";
  }

  openrouter_.release();
  openrouter_.forget();
  const auto resumed = quorlane(inputArgs({"-resume"}));
  ASSERT_EQ(resumed.exitStatus, 0) << resumed.err;
  // The torn line counts as no verdict: with three papers filed, 4 and 5 are asked about whether
  // or not it is there.
  EXPECT_EQ(openrouter_.asked(), titles(kill.filed + 1, 5));
  EXPECT_NE(resumed.err.find(
                fmt::format("[quorlane] Resuming: {} of 5 papers already judged\n", kill.filed)),
            std::string::npos)
      << resumed.err;
  // Checks both directions: a torn line must be named in a message, and a whole journal must not
  // be.
  EXPECT_EQ(resumed.err.find("temp_output.json.journal line") != std::string::npos,
            kill.tornLastLine)
      << resumed.err;
  EXPECT_EQ(headings(readTextFile(path("out.md"))),
            (std::vector<std::string>{"Accepted Papers", "Paper 1", "Paper 3", "Paper 5",
                                      "Rejected Papers", "Paper 2", "Paper 4"}));
  EXPECT_FALSE(fileExists(path("temp_output.json.journal")));
}

INSTANTIATE_TEST_SUITE_P(FiledPapers, KilledRunTest,
                         ::testing::Values(KillCase{1, false}, KillCase{3, false},
                                           KillCase{4, false}, KillCase{3, true}));

TEST_F(ResumeTest, EightAtOnceStopWithEightInFlightAndResumeAsksEachOtherPaperOnce) {
  writeTextFile(path("in.json"), paperList(20));
  std::set<std::string> held;
  for (const auto& title : titles(5, 20)) {
    held.insert(title);
  }
  // Papers 5 to 20 are all held, so once eight of them wait, all eight slots are taken and none
  // can still be busy with papers 1 to 4.
  openrouter_.hold(held);
  // Papers 1 to 4 are filed; their slots go on to papers 9 to 12, which wait beside 5 to 8.
  const auto stopped = stopWhileWaiting(inputArgs({"-concurrency", "8"}), 8, SIGINT);
  ASSERT_EQ(stopped.exitStatus, 130) << stopped.err;
  EXPECT_NE(stopped.err.find("Interrupted: 4 of 20 papers judged"), std::string::npos)
      << stopped.err;
  EXPECT_EQ(stopped.out.find("Attempt 2 started"), std::string::npos) << stopped.out;
  // The order is compared too: verdicts must be filed in list order even when several papers are
  // judged at the same time.
  EXPECT_EQ(judged("accepted"), (std::vector<std::string>{"Paper 1", "Paper 3"}));
  EXPECT_EQ(judged("rejected"), (std::vector<std::string>{"Paper 2", "Paper 4"}));
  EXPECT_FALSE(leftTemporaryFiles());

  openrouter_.release();
  openrouter_.forget();
  const auto resumed = quorlane(inputArgs({"-resume", "-concurrency", "8"}));
  ASSERT_EQ(resumed.exitStatus, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("Resuming: 4 of 20 papers already judged"), std::string::npos);
  // Sixteen titles, each exactly once: the eight that were in flight and the eight that had not
  // been started.
  EXPECT_EQ(openrouter_.asked(), titles(5, 20));
  std::vector<std::string> expected = {"Accepted Papers"};
  for (int i = 1; i <= 19; i += 2) {
    expected.push_back(fmt::format("Paper {}", i));
  }
  expected.push_back("Rejected Papers");
  for (int i = 2; i <= 20; i += 2) {
    expected.push_back(fmt::format("Paper {}", i));
  }
  EXPECT_EQ(headings(readTextFile(path("out.md"))), expected);
}

TEST_F(ResumeTest, ResumeWithoutAnEarlierRunJudgesEveryPaper) {
  writeTextFile(path("in.json"), paperList(2));
  // The flag is also taken with two dashes and an explicit value. With nothing to resume from, the
  // run goes on as a normal one and gives no warning.
  const auto result = quorlane(inputArgs({"--resume=true"}));
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.err.find("[quorlane] Resuming: 0 of 2 papers already judged\n"),
            std::string::npos);
  EXPECT_EQ(openrouter_.asked(), titles(1, 2));
  EXPECT_EQ(result.err.find("WARNING"), std::string::npos);
}

TEST_F(ResumeTest, AResultsFileThatDoesNotReadStopsTheRunBeforeAnyRequest) {
  // One case each for a file cut short, a wrong top-level type and a record that lacks its paper.
  // Each has its own reason in the message.
  const std::pair<std::string, std::string> cases[] = {
      {"{\n  \"accepted\": [\n", "unexpected end of JSON input"},
      {"[]", "cannot unmarshal array into OrganizedResults of type object"},
      {R"({"accepted": [{"decision": "ACCEPT"}]})", "record 1 of the accepted list has no paper"},
  };
  for (const auto& [content, why] : cases) {
    writeTextFile(path("temp_output.json"), content);
    const auto result = quorlane(inputArgs({"-resume"}));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(lastLine(result.err).substr(9), "[quorlane] Cannot resume: temp_output.json: " + why)
        << result.err;
    // The refused file must stay exactly as it was, so that nothing in it is lost.
    EXPECT_EQ(readTextFile(path("temp_output.json")), content);
  }
  std::filesystem::remove(path("temp_output.json"));
  // A directory in place of the results file is the fourth case: it exists but cannot be read as a
  // file.
  std::filesystem::create_directory(path("temp_output.json"));
  const auto directory = quorlane(inputArgs({"-resume"}));
  EXPECT_EQ(directory.exitStatus, 1);
  EXPECT_EQ(lastLine(directory.err).substr(9),
            "[quorlane] Cannot resume: temp_output.json: read temp_output.json: is a directory");
  // Covers all four runs above, since forget() is not called between them.
  EXPECT_TRUE(openrouter_.asked().empty());
}

TEST_F(ResumeTest, FallbackRecordsCountBlankLinesPassAndABadLineIsSkippedWithAWarning) {
  writeTextFile(path("in.json"), paperList(3));
  // The results file is valid but empty, so the verdict on Paper 2 can come from nowhere but the
  // fallback file.
  writeTextFile(path("temp_output.json"), "{\"accepted\": [], \"rejected\": [], \"errors\": []}\n");
  writeTextFile(path("temp_output.json.fallback"),
                "{\"paper\":{\"title\":\"Paper 2\",\"abstract\":\"x\",\"arxiv_id\":\"2501.00002\"},"
                "\"decision\":\"REJECT\",\"explanation\":\"From the fallback.\"}\n"
                "\n \t\r\n"
                "{\"paper\":{\"title\":\"Paper 3\",\"abs\n");
  const auto result = quorlane(inputArgs({"-resume"}));
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // Blank lines are skipped without a word; the torn one is named by its number.
  EXPECT_NE(result.err.find("[quorlane] WARNING: temp_output.json.fallback line 4 holds no result "
                            "and is skipped: "),
            std::string::npos)
      << result.err;
  // The first and the last match are the same, so there is exactly one warning.
  EXPECT_EQ(result.err.find("WARNING"), result.err.rfind("WARNING")) << result.err;
  EXPECT_NE(result.err.find("[quorlane] Resuming: 1 of 3 papers already judged\n"),
            std::string::npos);
  EXPECT_EQ(openrouter_.asked(), (std::multiset<std::string>{"Paper 1", "Paper 3"}));
  // The server would have explained Paper 2 with "About Paper 2.", so this text shows that the
  // stored record went into the report.
  EXPECT_NE(readTextFile(path("out.md")).find("From the fallback."), std::string::npos);
}

TEST_F(ResumeTest, AResumedShorterListKeepsTheVerdictsOfTheDroppedPapersBeside) {
  const auto record = [](int n, const char* decision) {
    return fmt::format(R"({{"paper": {{"title": "Paper {}", "abstract": "", "arxiv_id": )"
                       R"("2501.{:05}"}}, "decision": "{}", "explanation": "Kept {}."}})",
                       n, n, decision, n);
  };
  // The earlier run accepted papers 1 and 3, rejected 2 and failed on 4; the new list holds just 2
  // and 4.
  writeTextFile(path("temp_output.json"),
                fmt::format(R"({{"accepted": [{}, {}], "rejected": [{}], "errors": [{}]}})",
                            record(1, "ACCEPT"), record(3, "ACCEPT"), record(2, "REJECT"),
                            record(4, "ERROR")));
  writeTextFile(path("in.json"), R"([{"title":"Paper 2","abstract":"","arxiv_id":"2501.00002"},)"
                                 R"({"title":"Paper 4","abstract":"","arxiv_id":"2501.00004"}])");

  const auto result = quorlane(inputArgs({"-resume"}));

  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // Paper 2 counts as judged. Paper 4 has an error record, which is not a verdict, so it is asked
  // about again and now rejected for its even digit.
  EXPECT_NE(result.err.find("[quorlane] Resuming: 1 of 2 papers already judged\n"),
            std::string::npos);
  EXPECT_NE(result.err.find("[quorlane] WARNING: 2 verdicts in temp_output.json are for papers "
                            "not in this list; they are kept in temp_output.json.previous\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(openrouter_.asked(), (std::multiset<std::string>{"Paper 4"}));
  EXPECT_EQ(headings(readTextFile(path("out.md"))),
            (std::vector<std::string>{"Accepted Papers", "Rejected Papers", "Paper 2", "Paper 4"}));
  // Compared byte for byte, which pins the two-space indent, the key order and "[]" for an empty
  // list. Paper 2 is absent because its verdict is still in use.
  EXPECT_EQ(
      readTextFile(path("temp_output.json.previous")),
      "{\n  \"accepted\": [\n"
      "    {\n      \"paper\": {\n        \"title\": \"Paper 1\",\n        \"abstract\": \"\",\n"
      "        \"arxiv_id\": \"2501.00001\"\n      },\n      \"decision\": \"ACCEPT\",\n"
      "      \"explanation\": \"Kept 1.\"\n    },\n"
      "    {\n      \"paper\": {\n        \"title\": \"Paper 3\",\n        \"abstract\": \"\",\n"
      "        \"arxiv_id\": \"2501.00003\"\n      },\n      \"decision\": \"ACCEPT\",\n"
      "      \"explanation\": \"Kept 3.\"\n    }\n"
      "  ],\n  \"rejected\": [],\n  \"errors\": []\n}\n");
}

TEST_F(ResumeTest, LeftoversOfStoppedRunsInARowAreEachKeptUnderAFreeName) {
  openrouter_.hold({"Paper 3"});
  const char* kept[] = {"temp_output.json.previous", "temp_output.json.previous.2",
                        "temp_output.json.previous.3"};
  // Rounds 0 to 2 are killed and round 3 runs to its end, all without -resume. Each round from 1
  // on finds what the one before left and moves it to kept[round - 1], so round 1 fills the first
  // name and round 3 the third.
  for (int round = 0; round <= 3; ++round) {
    // Otherwise the "Paper 3" entry of the round before would satisfy awaitHeld() at once, and the
    // kill could come before two papers are filed.
    openrouter_.forget();
    if (round == 3) {
      openrouter_.release();
    }
    const auto run = round < 3 ? stopWhileWaiting(inputArgs(), 1, SIGKILL) : quorlane(inputArgs());
    EXPECT_EQ(run.exitStatus, round < 3 ? 137 : 0) << run.err;
    if (round > 0) {
      EXPECT_NE(run.err.find(fmt::format("[quorlane] WARNING: temp_output.json holds 2 verdicts of "
                                         "an earlier run; they are moved to {} (use -resume to "
                                         "keep them)\n",
                                         kept[round - 1])),
                std::string::npos)
          << run.err;
    }
  }
  for (const char* name : kept) {
    // No journal is read here, so each moved file must hold both verdicts by itself.
    const auto filed = boost::json::parse(readTextFile(path(name)));
    EXPECT_EQ(filed.at("accepted").at(0).at("paper").at("title").as_string(), "Paper 1") << name;
    EXPECT_EQ(filed.at("rejected").at(0).at("paper").at("title").as_string(), "Paper 2") << name;
  }
  // Round 3 finished, so there were three leftovers and no fourth name is used.
  EXPECT_FALSE(fileExists(path("temp_output.json.previous.4")));
}

TEST_F(ResumeTest, ALeftoverThatDoesNotReadIsKeptAndOneWithoutVerdictsIsReplaced) {
  writeTextFile(path("in.json"), paperList(1));
  const std::string leftover =
      R"({"accepted": [{"paper": {"title": "Old", "abstract": "", "arxiv_id": "1"}, "decision": "ACCEPT", "explanation": ""}],)"
      R"( "rejected": [], "errors": [{"paper": {"title": "Older", "abstract": "", "arxiv_id": "2"}, "decision": "ERROR", "explanation": ""}]})";
  writeTextFile(path("temp_output.json"), leftover);
  // The first name is taken by something that is not even JSON, so the leftover must go to the
  // next free one.
  writeTextFile(path("temp_output.json.previous"), "from a run before that");
  const auto result = quorlane(inputArgs());
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // The leftover has one accepted paper and one error; the error does not count, hence 1.
  EXPECT_NE(result.err.find("[quorlane] WARNING: temp_output.json holds 1 verdicts of an earlier "
                            "run; they are moved to temp_output.json.previous.2 (use -resume to "
                            "keep them)\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(readTextFile(path("temp_output.json.previous")), "from a run before that");
  EXPECT_EQ(readTextFile(path("temp_output.json.previous.2")), leftover);
  // Without -resume the old verdict plays no part in the new report.
  EXPECT_EQ(headings(readTextFile(path("out.md"))),
            (std::vector<std::string>{"Accepted Papers", "Paper 1", "Rejected Papers"}));

  // The report may not take a place a leftover goes to.
  for (const char* name : {"temp_output.json.previous", "temp_output.json.previous.2",
                           "temp_output.json.previous.7"}) {
    const auto colliding =
        quorlane({"-input-json", "in.json", "-criteria", "criteria.txt", "-output", name});
    EXPECT_EQ(colliding.exitStatus, 1);
    EXPECT_TRUE(colliding.err.starts_with(fmt::format("Error: -output must not be {}\n\n", name)))
        << colliding.err;
  }
  EXPECT_EQ(readTextFile(path("temp_output.json.previous.2")), leftover);

  const std::string torn = "{\n  \"accepted\": [\n";
  writeTextFile(path("temp_output.json"), torn);
  const auto unreadable = quorlane(inputArgs());
  ASSERT_EQ(unreadable.exitStatus, 0) << unreadable.err;
  // An unreadable leftover gets its own warning with the reason, but is kept under the next free
  // name all the same.
  EXPECT_NE(unreadable.err.find("[quorlane] WARNING: temp_output.json of an earlier run cannot be "
                                "read (unexpected end of JSON input); it is kept as "
                                "temp_output.json.previous.3\n"),
            std::string::npos)
      << unreadable.err;
  EXPECT_EQ(readTextFile(path("temp_output.json.previous.3")), torn);

  // Errors only: nothing to keep, so the leftover is replaced without a word.
  writeTextFile(path("temp_output.json"),
                R"({"accepted": [], "rejected": [], "errors": [{"paper": {"title": "Older", )"
                R"("abstract": "", "arxiv_id": "2"}, "decision": "ERROR", "explanation": ""}]})");
  const auto again = quorlane(inputArgs());
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(again.err.find("WARNING"), std::string::npos);
  EXPECT_FALSE(fileExists(path("temp_output.json.previous.4")));
}

// Serves a captured two-entry feed.
class ArxivResumeTest : public ResumeTest {
 protected:
  ArxivResumeTest() {
    arxiv_.routes().Get("/api/query", [this](const auto&, auto& response) {
      {
        std::unique_lock lock(mutex_);
        // Counted before the wait, so a test can see that a fetch has begun while its answer is
        // still held back.
        ++fetches_;
        changed_.notify_all();
        changed_.wait_for(lock, 30s, [&] { return !holdFetch_; });
      }
      response.set_content(
          testing_support::readFixture("arxiv/feed-2-entries-legacy-multiline-titles-2016.xml"),
          "application/atom+xml");
    });
    arxiv_.start();
  }
  // Runs before this class's members are destroyed: it frees a held fetch first, then stops the
  // server whose handler uses the mutex and the flag.
  ~ArxivResumeTest() override {
    {
      const std::lock_guard lock(mutex_);
      holdFetch_ = false;
    }
    changed_.notify_all();
    arxiv_.stop();
  }
  std::vector<std::string> arxivArgs(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"-search",  "cs.AI",     "-start",       "20240101", "-end",
                                     "20240131", "-criteria", "criteria.txt", "-output",  "out.md"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Must be passed to each run that searches arXiv, since options() sets just the model server's
  // address by itself.
  std::map<std::string, std::string> env() const {
    return {{"QUORLANE_ARXIV_API_URL", arxiv_.url("/api/query")}};
  }
  testing_support::TestServer arxiv_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holdFetch_ = false;  // the feed waits while this holds
  // Shared with the server's handler, so read it under mutex_.
  int fetches_ = 0;
};

TEST_F(ArxivResumeTest, ASignalBeforeTheJudgingEndsTheProcessAsUsual) {
  // Set before the child exists, so no fetch can slip past it.
  holdFetch_ = true;
  testing_support::ChildProcess child(QUORLANE_BINARY, arxivArgs(), options(env()));
  {
    std::unique_lock lock(mutex_);
    // Waits until the fetch has arrived, so the signal comes after the process has started its
    // work but before any paper is judged.
    ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return fetches_ > 0; })) << child.errSoFar();
  }
  child.signal(SIGINT);
  const auto result = child.wait();
  EXPECT_EQ(result.exitStatus, 128 + SIGINT);
  // The status is 130 here as well as for an interrupted judging, so the missing message is what
  // tells the two apart.
  EXPECT_EQ(result.err.find("Interrupted"), std::string::npos) << result.err;
  EXPECT_FALSE(fileExists(path("temp_input.json")));
}

TEST_F(ArxivResumeTest, AResumedArxivRunFetchesAgainAndJudgesOnlyTheOtherPaper) {
  // A full run first: it shows the order in which the feed's papers are asked about and gives the
  // report to compare with later.
  const auto first = quorlane(arxivArgs(), env());
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  const auto all = openrouter_.askedInOrder();
  ASSERT_EQ(all.size(), 2u);
  const std::string second = all[1];
  const std::string report = readTextFile(path("out.md"));

  openrouter_.forget();
  // Holding the second title lets the first paper be filed before the signal comes.
  openrouter_.hold({second});
  const auto stopped = stopWhileWaiting(arxivArgs(), 1, SIGINT, env());
  ASSERT_EQ(stopped.exitStatus, 130) << stopped.err;
  EXPECT_NE(stopped.err.find("Interrupted: 1 of 2 papers judged"), std::string::npos);

  openrouter_.release();
  openrouter_.forget();
  const auto resumed = quorlane(arxivArgs({"-resume"}), env());
  ASSERT_EQ(resumed.exitStatus, 0) << resumed.err;
  // The paper list is fetched anew on resume, and the kept verdict is then matched to one of the
  // two papers in it.
  EXPECT_NE(resumed.err.find("Retrieved 2 papers from arXiv"), std::string::npos);
  EXPECT_NE(resumed.err.find("Resuming: 1 of 2 papers already judged"), std::string::npos);
  EXPECT_EQ(openrouter_.asked(), std::multiset<std::string>{second});
  // The stopped and resumed pair must produce the same report, byte for byte, as the run that was
  // never stopped.
  EXPECT_EQ(readTextFile(path("out.md")), report);
}

}  // namespace
}  // namespace quorlane
