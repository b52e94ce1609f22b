// Runs of the real binary with -cache: verdicts kept across runs in one SQLite file, shared by
// runs at once, and files the cache cannot use.
#include "chat.hpp"
#include "child_process.hpp"
#include "process.hpp"
#include "scoped.hpp"
#include "test_server.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

namespace quorlane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ProcessResult;
using testing_support::readTextFile;
using testing_support::writeTextFile;

// Given to the runs as OPENROUTER_API_KEY and later searched for in the raw bytes of the cache
// file, so it has to be a string that could not turn up there by chance.
constexpr const char* kKey = "sk-or-test-KEY-cache";
// The first test looks for "make models more reliable" in the cache file's bytes. If this text is
// reworded, that phrase must change with it, or the search would succeed without proving anything.
constexpr const char* kCriteria = "Accept papers that make models more reliable.\n";

// Judges by the title's last character: an even digit is rejected, anything else accepted; or,
// alternating, ACCEPT to a title's first request, REJECT to its second, and so on. The reply
// reports its usage. Records the title of every request.
class FakeOpenRouter {
 public:
  FakeOpenRouter() {
    // Two runs with -concurrency 8 can hold 16 connections open at once, and httplib keeps one
    // worker on a connection while it lasts. With 24 workers no request waits for another run's
    // connection to close. The server takes ownership of the pool.
    server_.routes().new_task_queue = [] { return new httplib::ThreadPool(24); };
    server_.routes().Post("/api/v1/chat/completions", [this](const auto& request, auto& response) {
      const std::string title = testing_support::promptTitle(request.body);
      // Parity comes from the last digit alone: "Paper 10" ends in 0 and is rejected, "Paper 21"
      // is accepted. A list of consecutive numbers with an even length therefore splits in half.
      bool reject = std::string("02468").find(title.back()) != std::string::npos;
      {
        // Handlers run on several pool threads while the test thread may call alternate() or
        // takeAsked(), so the shared members are touched under this lock. The reply is built after
        // it is released.
        const std::lock_guard lock(mutex_);
        asked_.insert(title);
        if (alternate_) {
          // A new map entry starts at 0, so the counts 1, 2, 3 give ACCEPT, REJECT, ACCEPT.
          // takeAsked() does not reset them: a title asked three times in one run gets REJECT for
          // its fourth request even when that comes from a later process.
          reject = ++answered_[title] % 2 == 0;
        }
      }
      // The title is repeated in the explanation so that a report can be checked for "About Paper
      // 3." whether the answer was fetched or cached. Doubled braces are literal braces to fmt.
      const std::string verdict = fmt::format(R"({{"decision": "{}", "explanation": "About {}."}})",
                                              reject ? "REJECT" : "ACCEPT", title);
      boost::json::object message{{"role", "assistant"}, {"content", verdict}};
      boost::json::object choice{{"index", 0}, {"message", message}};
      // The cost of 0.25 is what the -max-cost tests and the report's totals count on: three
      // requests make 0.75 and five make 1.25, both exact in binary floating point.
      boost::json::object usage{{"prompt_tokens", 500}, {"completion_tokens", 40}, {"cost", 0.25}};
      boost::json::object reply{{"choices", boost::json::array{choice}}, {"usage", usage}};
      response.set_content(boost::json::serialize(reply), "application/json");
    });
    // Started last, once the pool and the route are in place, since a request may arrive as soon
    // as the server listens.
    server_.start();
  }

  std::string url() const { return server_.url("/api/v1/chat/completions"); }
  void alternate() {
    const std::lock_guard lock(mutex_);
    alternate_ = true;
  }
  // The titles asked since the last call.
  std::multiset<std::string> takeAsked() {
    const std::lock_guard lock(mutex_);
    // Returns the titles and leaves an empty set behind. Tests call it after a preparatory run to
    // drop that run's requests, so the next call shows just what the run under test sent. A
    // multiset keeps repeated votes for one title.
    return std::exchange(asked_, {});
  }

 private:
  testing_support::TestServer server_;
  // Guards asked_, alternate_ and answered_.
  std::mutex mutex_;
  std::multiset<std::string> asked_;
  bool alternate_ = false;
  std::map<std::string, int> answered_;
};

// Both ends are included, and from > to gives an empty array. For i = 3 and the suffix "v2" the id
// is 2501.00003v2; the suffix leaves title and abstract alone, which is how a test changes the id
// without changing the question.
std::string paperList(int from, int to, std::string_view idSuffix = "") {
  std::string list = "[";
  for (int i = from; i <= to; ++i) {
    list += fmt::format(
        R"({}{{"title":"Paper {}","abstract":"About paper {}.","arxiv_id":"2501.{:05}{}"}})",
        i > from ? "," : "", i, i, i, idSuffix);
  }
  return list + "]";
}

// The expected requests when each paper in the inclusive range is asked exactly once; a paper
// asked twice makes the comparison fail.
std::multiset<std::string> titles(int from, int to) {
  std::multiset<std::string> out;
  for (int i = from; i <= to; ++i) {
    out.insert(fmt::format("Paper {}", i));
  }
  return out;
}

// The rows of the cache's table, read with SQLite itself.
int storedVerdicts(const std::string& path) {
  sqlite3* db = nullptr;
  // Stays -1 when the file cannot be opened or has no verdicts table, so a failed read cannot pass
  // for an empty cache. Opening read-only also keeps this helper from creating a missing file.
  int rows = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, "SELECT count(*) FROM verdicts",
        [](void* out, int, char** values, char**) {
          *static_cast<int*>(out) = std::atoi(values[0]);
          // Zero tells sqlite3_exec to carry on; another value would abort the query with an
          // error.
          return 0;
        },
        &rows, nullptr);
  }
  // Closed on the failure path too, because SQLite usually hands back a handle even when opening
  // fails. Closing a null handle does nothing.
  sqlite3_close(db);
  return rows;
}

void runSql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  // sqlite3_open creates a missing file, which is how some tests make a database from nothing.
  // ASSERT_EQ returns from this function alone, not from the calling test, and needs the function
  // to return void.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// GoogleTest builds a new fixture for each test, so a test starts with its own empty folder and
// its own server with fresh counts. Tests can reuse the name cache.db without seeing each other's
// verdicts.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { writeTextFile(dir_.file("criteria.txt"), kCriteria); }

  testing_support::ProcessOptions options(const std::string& folder) const {
    testing_support::ProcessOptions options;
    // Relative names such as in.json and cache.db resolve against this folder, and the run's own
    // working files land there too.
    options.workingDirectory = folder;
    options.environment = {{"OPENROUTER_API_KEY", kKey},
                           {"QUORLANE_OPENROUTER_URL", openrouter_.url()}};
    // A proxy set on the host could otherwise stand between the binary and the local server.
    options.unset = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
    return options;
  }
  static std::vector<std::string> args(const std::string& cache,
                                       std::vector<std::string> extra = {}) {
    std::vector<std::string> all = {"-input-json", "in.json", "-criteria", "criteria.txt",
                                    "-output",     "out.md",  "-cache",    cache};
    // Extra flags go last, where a repeated flag overrides the value given above.
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  // One run over `list` in the test's folder.
  ProcessResult judge(const std::string& list, const std::string& cache = "cache.db",
                      testing_support::ProcessOptions run = {},
                      std::vector<std::string> extra = {}) {
    writeTextFile(dir_.file("in.json"), list);
    testing_support::ProcessOptions all = options(dir_.path());
    // Just the hook is taken from `run`; folder and environment come from options(). A caller can
    // therefore pass a ProcessOptions with nothing but inChild set, and other fields it fills in
    // have no effect.
    all.inChild = run.inChild;
    return testing_support::runProcess(QUORLANE_BINARY, args(cache, std::move(extra)), all);
  }

  std::string read(const std::string& name) const { return readTextFile(dir_.file(name)); }

  testing_support::ScopedTempDir dir_{"cache"};
  FakeOpenRouter openrouter_;
};

TEST_F(CacheTest, SecondIdenticalRunSendsNothingAndWritesTheSameReport) {
  const ProcessResult first = judge(paperList(1, 4));
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_EQ(openrouter_.takeAsked(), titles(1, 4));
  EXPECT_THAT(first.err, HasSubstr("Cache: 0 of 4 verdicts from cache.db; 0 of 4 papers answered "
                                   "without a request\n"));
  const std::string report = read("out.md");
  struct stat info {};
  ASSERT_EQ(::stat(dir_.file("cache.db").c_str(), &info), 0);
  // umask can be read only by setting it, so it is set to 0 and put straight back. With a mask of
  // 022 the expected mode is 0644, with 077 it is 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask);

  const ProcessResult second = judge(paperList(1, 4));

  ASSERT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_TRUE(openrouter_.takeAsked().empty());
  // Compared as a whole: nothing in the report may depend on whether a verdict was asked for or
  // remembered.
  EXPECT_EQ(read("out.md"), report);
  EXPECT_THAT(second.err,
              ::testing::ContainsRegex(
                  "Cache: 4 of 4 verdicts from cache.db; 4 of 4 papers answered without a request\n"
                  "[0-9:]+ \\[quorlane\\] Usage: 0 requests\n"));
  // Papers answered from the cache still get their progress line on standard output, but not the
  // line that announces an evaluation.
  EXPECT_THAT(second.out, HasSubstr("Processed paper 4/4 (Paper 4)"));
  EXPECT_THAT(second.out, Not(HasSubstr("Starting evaluation")));
  // The file holds neither the key nor the criteria.
  const std::string stored = read("cache.db");
  EXPECT_EQ(stored.find(kKey), std::string::npos);
  EXPECT_EQ(stored.find("make models more reliable"), std::string::npos);
}

// Paper 1 is cached by the first run. In the capped run it costs nothing, then Paper 2 is asked
// for 0.25, which passes the cap of 0.1, so Papers 3 and 4 are not started. The counts cover the
// two papers reached, not the four listed, and the exit status is 3.
TEST_F(CacheTest, StageThatEndsEarlyStillCountsTheCacheBeforeTheUsageLine) {
  ASSERT_EQ(judge(paperList(1, 1)).exitStatus, 0);
  openrouter_.takeAsked();
  writeTextFile(dir_.file("in.json"), paperList(1, 4));

  // Every reply costs 0.25 credits: the first one asked reaches the cap.
  const ProcessResult capped = testing_support::runProcess(
      QUORLANE_BINARY, args("cache.db", {"-max-cost", "0.1"}), options(dir_.path()));

  EXPECT_EQ(capped.exitStatus, 3) << capped.err;
  EXPECT_EQ(openrouter_.takeAsked(), titles(2, 2));
  EXPECT_THAT(capped.err, ::testing::ContainsRegex(
                              "Cache: 1 of 2 verdicts from cache.db; 1 of 2 papers answered "
                              "without a request\n[0-9:]+ \\[quorlane\\] Usage: 1 requests, "));
}

TEST_F(CacheTest, ChangedCriteriaAskAgain) {
  ASSERT_EQ(judge(paperList(1, 3)).exitStatus, 0);
  openrouter_.takeAsked();
  writeTextFile(dir_.file("criteria.txt"), "Accept papers on sparse models.\n");

  const ProcessResult again = judge(paperList(1, 3));

  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(openrouter_.takeAsked(), titles(1, 3));
  // Three rows for the old criteria and three for the new: a change of criteria adds verdicts
  // beside the earlier ones instead of replacing them.
  EXPECT_EQ(storedVerdicts(dir_.file("cache.db")), 6);
}

TEST_F(CacheTest, OverlappingListsAskOnlyForTheNewPapers) {
  ASSERT_EQ(judge(paperList(1, 4)).exitStatus, 0);
  openrouter_.takeAsked();

  // A later version of a paper, with the same title and abstract, is the same question.
  const ProcessResult next = judge(paperList(3, 6, "v2"));

  ASSERT_EQ(next.exitStatus, 0) << next.err;
  EXPECT_EQ(openrouter_.takeAsked(), titles(5, 6));
  EXPECT_THAT(next.err, HasSubstr("Cache: 2 of 4 verdicts from cache.db; 2 of 4 papers answered "
                                  "without a request\n"));
  const std::string report = read("out.md");
  // The cached verdict is joined to the paper as listed now, so the link carries v2 although the
  // verdict was stored under the id without it.
  EXPECT_THAT(report, HasSubstr("https://arxiv.org/abs/2501.00003v2"));
  EXPECT_THAT(report, HasSubstr("About Paper 3."));
}

// Two papers with three votes store 6 rows. With five votes the second run looks up 10 and finds
// 6, yet no paper is complete, hence "0 of 2 papers". The sequence ACCEPT, REJECT, ACCEPT, REJECT,
// ACCEPT stays open until the fifth vote, so all of them are needed to reach 3 of 5.
TEST_F(CacheTest, VotesCachedByOneRunAreReusedByARunAskingMore) {
  openrouter_.alternate();
  const std::vector<std::string> three = {"-model", "vendor/one", "-votes", "3"};
  const ProcessResult first = judge(paperList(1, 2), "cache.db", {}, three);
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  // ACCEPT, REJECT, ACCEPT: every vote is asked.
  EXPECT_EQ(openrouter_.takeAsked(), (std::multiset<std::string>{"Paper 1", "Paper 1", "Paper 1",
                                                                 "Paper 2", "Paper 2", "Paper 2"}));
  EXPECT_EQ(storedVerdicts(dir_.file("cache.db")), 6);

  const std::vector<std::string> five = {"-model", "vendor/one", "-votes", "5"};
  const ProcessResult second = judge(paperList(1, 2), "cache.db", {}, five);

  ASSERT_EQ(second.exitStatus, 0) << second.err;
  // Votes 1 to 3 come from the cache; votes 4 (REJECT) and 5 (ACCEPT) are asked.
  EXPECT_EQ(openrouter_.takeAsked(),
            (std::multiset<std::string>{"Paper 1", "Paper 1", "Paper 2", "Paper 2"}));
  EXPECT_THAT(second.err, HasSubstr("Cache: 6 of 10 verdicts from cache.db; 0 of 2 papers answered "
                                    "without a request\n"));
  EXPECT_THAT(read("out.md"), HasSubstr("Votes: 3 of 5 accept"));
  EXPECT_EQ(storedVerdicts(dir_.file("cache.db")), 10);
}

TEST_F(CacheTest, PanelMeasuredFromTheCacheReportsWhatItsSetupsCost) {
  writeTextFile(dir_.file("labels.csv"),
                "arxiv_id,label_included\n2501.00001,1\n2501.00002,0\n2501.00003,0\n");
  const std::vector<std::string> panel = {"-model", "vendor/one,vendor/two", "-labels",
                                          "labels.csv"};
  const ProcessResult first = judge(paperList(1, 3), "cache.db", {}, panel);
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  // Three papers times two models: measuring against labels asks both models even where one REJECT
  // would settle a paper.
  EXPECT_EQ(openrouter_.takeAsked().size(), 6U);
  const std::string report = read("out.md");
  EXPECT_THAT(report, HasSubstr("| vendor/one, vote 1 | 3 | 0.750000 |"));
  // The 5 is what an ordinary 2 of 2 panel would ask: two votes for Papers 1 and 3, and one for
  // Paper 2, whose first REJECT decides it. Five requests at 0.25 make 1.25.
  EXPECT_THAT(report, HasSubstr("| panel: 2 of 2 (this run) | 5 | 1.250000 |"));

  const ProcessResult second = judge(paperList(1, 3), "cache.db", {}, panel);

  ASSERT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_TRUE(openrouter_.takeAsked().empty());
  // Each setup is priced as a run that asks would pay, whatever the cache saved this run.
  EXPECT_EQ(read("out.md"), report);
}

TEST_F(CacheTest, VotesOfAPaperLeftUndecidedByTheCapAreNotPaidForAgain) {
  openrouter_.alternate();
  // Each reply costs 0.25 credits: the cap is reached by the second vote of the first paper,
  // which is left undecided.
  const std::vector<std::string> capped = {"-model", "vendor/one", "-votes",
                                           "3",      "-max-cost",  "0.3"};
  const ProcessResult first = judge(paperList(1, 2), "cache.db", {}, capped);
  ASSERT_EQ(first.exitStatus, 3) << first.err;
  EXPECT_EQ(openrouter_.takeAsked(), (std::multiset<std::string>{"Paper 1", "Paper 1"}));
  // Both votes are kept although their paper got no decision, so storing cannot wait until a paper
  // is decided.
  EXPECT_EQ(storedVerdicts(dir_.file("cache.db")), 2);

  const std::vector<std::string> three = {"-model", "vendor/one", "-votes", "3"};
  const ProcessResult second = judge(paperList(1, 2), "cache.db", {}, three);

  ASSERT_EQ(second.exitStatus, 0) << second.err;
  // Votes 1 and 2 of the first paper come from the cache; only its third is asked.
  EXPECT_EQ(openrouter_.takeAsked(),
            (std::multiset<std::string>{"Paper 1", "Paper 2", "Paper 2", "Paper 2"}));
  EXPECT_THAT(second.err, HasSubstr("Cache: 2 of 6 verdicts from cache.db; 0 of 2 papers answered "
                                    "without a request\n"));
}

// The lists overlap in Papers 21 to 40, which either run may ask first. How many requests are sent
// depends on timing and is not checked; what must hold is one row per distinct paper, 60 for
// Papers 1 to 60. The path is absolute because the runs work in different folders.
TEST_F(CacheTest, TwoConcurrentRunsShareOneCache) {
  testing_support::ScopedTempDir other("cache-other");
  const std::string cache = dir_.file("shared.db");
  writeTextFile(dir_.file("in.json"), paperList(1, 40));
  writeTextFile(other.file("in.json"), paperList(21, 60));
  writeTextFile(other.file("criteria.txt"), kCriteria);

  testing_support::ChildProcess a(QUORLANE_BINARY, args(cache, {"-concurrency", "8"}),
                                  options(dir_.path()));
  // Started before the first run is waited for, so that the two really overlap.
  testing_support::ChildProcess b(QUORLANE_BINARY, args(cache, {"-concurrency", "8"}),
                                  options(other.path()));
  const ProcessResult ranA = a.wait();
  const ProcessResult ranB = b.wait();

  ASSERT_EQ(ranA.exitStatus, 0) << ranA.err;
  ASSERT_EQ(ranB.exitStatus, 0) << ranB.err;
  EXPECT_THAT(ranA.err, HasSubstr("Processed decisions: 20 accepted, 20 rejected"));
  EXPECT_THAT(ranB.err, HasSubstr("Processed decisions: 20 accepted, 20 rejected"));
  // Waiting for the other run's lock must not be treated as a cache that failed.
  EXPECT_THAT(ranA.err + ranB.err, Not(HasSubstr("WARNING")));
  EXPECT_EQ(storedVerdicts(cache), 60);
}

TEST_F(CacheTest, StoredAnswerThatNoLongerReadsAsAVerdictIsAskedAgain) {
  for (const char* evaluation : {"", "{}", "not a verdict", "{\"decision\": \"MAYBE\"}"}) {
    SCOPED_TRACE(evaluation);
    ASSERT_EQ(judge(paperList(1, 1), "changed.db").exitStatus, 0);
    openrouter_.takeAsked();
    // The text is placed between single quotes in the SQL, so a value added to this list must not
    // contain one.
    runSql(dir_.file("changed.db"),
           fmt::format("UPDATE verdicts SET evaluation = '{}'", evaluation).c_str());

    const ProcessResult again = judge(paperList(1, 1), "changed.db");

    ASSERT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_EQ(openrouter_.takeAsked(), titles(1, 1));
    EXPECT_THAT(again.err, HasSubstr("Cache: 0 of 1 verdicts from changed.db; 0 of 1 papers "
                                     "answered without a request\n"));
    EXPECT_THAT(read("out.md"), HasSubstr("About Paper 1."));
    // The log and index files go along with the database: one left behind could be taken for part
    // of the new database that the next round creates under the same name.
    std::remove(dir_.file("changed.db").c_str());
    std::remove(dir_.file("changed.db-wal").c_str());
    std::remove(dir_.file("changed.db-shm").c_str());
  }
}

// The text around the padding is 41 bytes. Paper 1's answer becomes 65536 + 41 = 65577 bytes, over
// the bound of 65536, while Paper 2's is 65000 + 41 = 65041. SQLite's printf repeats a character
// as often as the precision says.
TEST_F(CacheTest, StoredAnswerLongerThan64KiBIsAMiss) {
  ASSERT_EQ(judge(paperList(1, 2), "long.db").exitStatus, 0);
  openrouter_.takeAsked();
  // Paper 1's answer still reads as a verdict, padded past the bound; Paper 2's stays within.
  runSql(dir_.file("long.db"),
         "UPDATE verdicts SET evaluation = '{\"decision\": \"ACCEPT\", \"explanation\": \"' || "
         "CASE WHEN evaluation LIKE '%Paper 1.%' THEN printf('%.65536c', 'x') "
         "ELSE printf('%.65000c', 'y') END || '\"}'");

  const ProcessResult again = judge(paperList(1, 2), "long.db");

  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(openrouter_.takeAsked(), titles(1, 1));
  EXPECT_THAT(again.err, HasSubstr("Cache: 1 of 2 verdicts from long.db"));
}

TEST_F(CacheTest, CacheInAFolderTheRunCannotWriteAnswersEveryPaperItHolds) {
  // A subfolder, so that it can be locked while in.json and out.md are still written beside it.
  ASSERT_EQ(::mkdir(dir_.file("shared").c_str(), 0755), 0);
  ASSERT_EQ(judge(paperList(1, 3), "shared/cache.db").exitStatus, 0);
  // The first run must have folded its log into the main file; otherwise the verdicts might not
  // all be in the one file that the next run can read.
  ASSERT_FALSE(testing_support::fileExists(dir_.file("shared/cache.db-wal")));
  const auto folder = [&] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file("shared"))) {
      names.insert(entry.path().filename().string());
    }
    return names;
  };
  const std::set<std::string> before = folder();
  openrouter_.takeAsked();
  ASSERT_EQ(::chmod(dir_.file("shared").c_str(), 0555), 0);
  // Root writes any folder whatever its mode, so the run gives up that capability first.
  testing_support::ProcessOptions readOnly;
  readOnly.inChild = [] {
    // Dropping the capability from the bounding set keeps root from regaining it when the binary
    // is executed. _exit ends the child without running the exit handlers or flushing the buffers
    // it inherited from the test process.
    if (::geteuid() == 0 && ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0) {
      ::_exit(126);
    }
  };

  // The folder's mode is put back right after the run, before an assertion can end the test, so
  // that the temporary folder can still be removed.
  const ProcessResult run = judge(paperList(1, 5), "shared/cache.db", readOnly);
  ::chmod(dir_.file("shared").c_str(), 0755);

  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(openrouter_.takeAsked(), titles(4, 5));
  const std::string warning =
      "WARNING: the cache shared/cache.db cannot be written; it answers, but new verdicts are "
      "not kept\n";
  EXPECT_THAT(run.err, HasSubstr(warning));
  // The first and last occurrence being the same means one warning in total, although two new
  // verdicts could not be stored.
  EXPECT_EQ(run.err.find("WARNING"), run.err.rfind("WARNING")) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Cache: 3 of 5 verdicts from shared/cache.db; 3 of 5 papers"));
  EXPECT_THAT(run.err, HasSubstr("Processed decisions: 3 accepted, 2 rejected"));
  EXPECT_EQ(folder(), before);
  EXPECT_EQ(storedVerdicts(dir_.file("shared/cache.db")), 3);
}

TEST_F(CacheTest, FileThatIsNoCacheIsLeftUntouchedAndTheRunCompletes) {
  ASSERT_EQ(judge(paperList(1, 2), "good.db").exitStatus, 0);
  std::string corrupt = read("good.db");
  ASSERT_GT(corrupt.size(), 200u);
  // The first 100 bytes are SQLite's file header and stay intact, so the file still opens as a
  // database and fails as malformed, unlike notes.txt.
  std::fill(corrupt.begin() + 100, corrupt.begin() + 200, '\xff');  // the schema's page header
  writeTextFile(dir_.file("corrupt.db"), corrupt);
  writeTextFile(dir_.file("notes.txt"), "not a database\n");
  runSql(dir_.file("newer.db"), "PRAGMA user_version = 2");
  runSql(dir_.file("other.db"), "CREATE TABLE papers (title TEXT)");
  // The link leads to a usable cache and is refused all the same. Reading link.db follows the
  // link, so the comparison below checks that good.db is unchanged.
  ASSERT_EQ(::symlink("good.db", dir_.file("link.db").c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.file("folder.db").c_str(), 0755), 0);
  struct Case {
    std::string file;
    std::string warning;
  };
  const Case cases[] = {
      {"notes.txt",
       "notes.txt is not a verdict cache this version can use (file is not a "
       "database)"},
      {"corrupt.db",
       "corrupt.db is not a verdict cache this version can use (database disk "
       "image is malformed)"},
      {"newer.db",
       "newer.db is not a verdict cache this version can use (its schema version 2 "
       "is newer than this version's 1)"},
      {"other.db",
       "other.db is not a verdict cache this version can use (it holds other tables "
       "(papers))"},
      {"link.db", "the verdict cache link.db cannot be opened (it is a symbolic link)"},
      {"folder.db", "the verdict cache folder.db cannot be opened (it is not a regular file)"},
  };
  for (const Case& c : cases) {
    const bool regular = c.file != "folder.db";
    const std::string before = regular ? read(c.file) : "";

    const ProcessResult run = judge(paperList(1, 2), c.file);

    EXPECT_EQ(run.exitStatus, 0) << c.file << run.err;
    EXPECT_THAT(run.err, HasSubstr("WARNING: " + c.warning + "; the run goes on without it\n"))
        << run.err;
    EXPECT_THAT(run.err, HasSubstr("Processed decisions: 1 accepted, 1 rejected")) << c.file;
    // With the cache set aside there is nothing to count, so the summary line is left out.
    EXPECT_THAT(run.err, Not(HasSubstr("Cache: "))) << c.file;
    if (regular) {
      EXPECT_EQ(read(c.file), before) << c.file;
    }
  }
  // Two requests made good.db, and the six cases ask for both papers: 2 + 2 * 6 = 14. The link.db
  // case counts here too, which shows that good.db's verdicts were not used through it.
  EXPECT_EQ(openrouter_.takeAsked().size(), 2 + 2 * std::size(cases));
}

// SQLite takes a file of zero bytes as a valid empty database, so unlike notes.txt it can be
// filled in.
TEST_F(CacheTest, EmptyFileBecomesANewCache) {
  writeTextFile(dir_.file("empty.db"), "");

  const ProcessResult run = judge(paperList(1, 2), "empty.db");

  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("WARNING")));
  EXPECT_EQ(storedVerdicts(dir_.file("empty.db")), 2);
}

// Here the file is read-only but its folder is not, so the problem shows when a verdict is first
// stored. Papers 3 to 5 all fail to be kept, with a single warning, while the two stored verdicts
// are still read.
TEST_F(CacheTest, CacheThatCannotBeWrittenWarnsOnceAndStillAnswers) {
  ASSERT_EQ(judge(paperList(1, 2)).exitStatus, 0);
  ASSERT_EQ(::chmod(dir_.file("cache.db").c_str(), 0444), 0);
  openrouter_.takeAsked();
  // Root writes any file whatever its mode, so the run gives up that capability first.
  testing_support::ProcessOptions readOnly;
  readOnly.inChild = [] {
    if (::geteuid() == 0 && ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0) {
      ::_exit(126);
    }
  };

  const ProcessResult run = judge(paperList(1, 5), "cache.db", readOnly);

  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(openrouter_.takeAsked(), titles(3, 5));
  const std::string warning = "WARNING: the verdict cache cannot be written (";
  EXPECT_THAT(run.err, HasSubstr(warning + "attempt to write a readonly database); the run goes "
                                           "on without storing\n"));
  EXPECT_EQ(run.err.find(warning), run.err.rfind(warning));
  EXPECT_THAT(run.err, HasSubstr("Processed decisions: 3 accepted, 2 rejected"));
  EXPECT_THAT(run.err, HasSubstr("Cache: 2 of 5 verdicts from cache.db; 2 of 5 papers"));
}

TEST_F(CacheTest, FullDiskWarnsOnceAndTheRunCompletes) {
  ASSERT_EQ(judge(paperList(1, 2)).exitStatus, 0);
  testing_support::ProcessOptions full;
  // The ignored signal and the limit both survive exec, so they apply to the binary. Without
  // ignoring SIGXFSZ, the first write past 40000 bytes would kill the run instead of returning an
  // error it can handle.
  full.inChild = [] {
    ::signal(SIGXFSZ, SIG_IGN);  // writes beyond the limit fail as on a full disk
    // Room for the cache's shared index and the run's own files, not for the cache's log of
    // two more verdicts.
    const rlimit limit{40000, 40000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  };

  const ProcessResult run = judge(paperList(1, 6), "cache.db", full);

  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::string warning = "WARNING: the verdict cache cannot be written (";
  EXPECT_THAT(run.err, HasSubstr(warning));
  EXPECT_EQ(run.err.find(warning), run.err.rfind(warning));
  EXPECT_THAT(run.err, HasSubstr("Processed decisions: 3 accepted, 3 rejected"));
  EXPECT_THAT(run.err, HasSubstr("Cache: 2 of 6 verdicts from cache.db"));
}

TEST_F(CacheTest, CacheMustNotBeAFileOfTheRun) {
  writeTextFile(dir_.file("in.json"), paperList(1, 1));
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-cache", "in.json"}, "Error: -cache must not be in.json\n\n"},
      {{"-cache", "./criteria.txt"}, "Error: -cache must not be criteria.txt\n\n"},
      {{"-cache", "temp_output.json"}, "Error: -cache must not be temp_output.json\n\n"},
      {{"-cache", "debug.log"}, "Error: -cache must not be debug.log\n\n"},
      {{"-cache", "temp_output.json.journal"},
       "Error: -cache must not be temp_output.json.journal\n\n"},
      {{"-cache", "v.db", "-output", "./v.db"}, "Error: -output must not be v.db\n\n"},
  };
  for (const auto& [extra, message] : cases) {
    // Built by hand because args() already names an -output and a -cache, and the cases choose
    // these themselves.
    std::vector<std::string> all = {"-input-json", "in.json", "-criteria", "criteria.txt"};
    all.insert(all.end(), extra.begin(), extra.end());
    const ProcessResult run =
        testing_support::runProcess(QUORLANE_BINARY, all, options(dir_.path()));
    EXPECT_EQ(run.exitStatus, 1) << message;
    // Paths are compared after normalising, so ./criteria.txt is reported as criteria.txt. In the
    // last case the cache name is accepted first and the blame falls on -output.
    EXPECT_THAT(run.err, ::testing::StartsWith(message + "Usage: ")) << run.err;
  }
  EXPECT_TRUE(openrouter_.takeAsked().empty());
}

}  // namespace
}  // namespace quorlane
