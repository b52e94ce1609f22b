// Runs with -new: today's announcement from a fake feed server, judged like a query's papers;
// and what a second day's run in the same folder keeps of the first.
#include "chat.hpp"
#include "process.hpp"
#include "scoped.hpp"
#include "test_server.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace quorlane {
namespace {

using testing_support::fileExists;
using testing_support::readTextFile;
using testing_support::writeTextFile;

// The announcement feeds under /rss/CATEGORIES, each the fixture that `serve` names, and the
// query API under /api/query; both count their requests.
class FakeFeeds {
 public:
  FakeFeeds() {
    // The handlers share feed_ and path_ with the test's thread, hence the lock. The file is read
    // anew for each request, so serve() can change the feed between two runs without a restart.
    server_.routes().Get(R"(/rss/(.+))", [this](const auto& request, auto& response) {
      std::lock_guard lock(mutex_);
      ++requests_;
      path_ = request.path;
      response.set_content(readTextFile(feed_), "application/rss+xml");
    });
    // Answers with the same file as the announcement route but leaves path_ alone, so path() tells
    // of the last /rss request only.
    server_.routes().Get("/api/query", [this](const auto&, auto& response) {
      std::lock_guard lock(mutex_);
      ++requests_;
      response.set_content(readTextFile(feed_), "application/atom+xml");
    });
    server_.start();
  }
  // Serves the file at `path`.
  void serve(const std::string& path) {
    std::lock_guard lock(mutex_);
    feed_ = path;
  }
  void serveFixture(const std::string& fixture) { serve(testing_support::fixturePath(fixture)); }
  // The base address only; the command is expected to add a slash and the categories, which path()
  // then shows.
  std::string rssUrl() const { return server_.url("/rss"); }
  std::string queryUrl() const { return server_.url("/api/query"); }
  std::string path() const {
    std::lock_guard lock(mutex_);
    return path_;
  }

 private:
  testing_support::TestServer server_;
  mutable std::mutex mutex_;
  std::string feed_;
  std::string path_;
  int requests_ = 0;
};

// Accepts the papers whose title holds "Planning", rejects the others.
class Judge {
 public:
  Judge() {
    // The verdict depends on nothing but the title, so requests that come at the same time and in
    // any order still give the same result.
    server_.routes().Post("/api/v1/chat/completions", [this](const auto& request, auto& response) {
      const std::string title = testing_support::promptTitle(request.body);
      {
        // The lock covers only the shared list; the reply is built from local values after it is
        // released.
        std::lock_guard lock(mutex_);
        titles_.push_back(title);
      }
      const bool accept = title.find("Planning") != std::string::npos;
      response.set_content(
          testing_support::chatReply(accept ? R"({"decision": "ACCEPT", "explanation": "Plans."})"
                                            : R"({"decision": "REJECT", "explanation": "No."})"),
          "application/json");
    });
    server_.start();
  }
  std::string url() const { return server_.url("/api/v1/chat/completions"); }
  std::vector<std::string> titles() const {
    std::lock_guard lock(mutex_);
    return titles_;
  }

 private:
  testing_support::TestServer server_;
  mutable std::mutex mutex_;
  std::vector<std::string> titles_;
};

// Each test gets fresh servers and an empty folder, while the runs within one test share both.
// That is what lets a second run meet the files of the first.
class AnnouncementRun : public ::testing::Test {
 protected:
  void SetUp() override { writeTextFile(dir_.file("criteria.txt"), "Accept planning papers.\n"); }

  testing_support::ProcessResult quorlane(std::vector<std::string> args) {
    testing_support::ProcessOptions options;
    options.workingDirectory = dir_.path();
    // Points the real command at the local servers with a made-up key, so no run needs the network
    // or an account.
    options.environment = {{"OPENROUTER_API_KEY", "sk-or-test"},
                           {"QUORLANE_OPENROUTER_URL", judge_.url()},
                           {"QUORLANE_ARXIV_RSS_URL", feeds_.rssUrl()},
                           {"QUORLANE_ARXIV_API_URL", feeds_.queryUrl()}};
    // A proxy set in the caller's environment could otherwise catch the requests meant for the
    // local servers.
    options.unset = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                     "https_proxy", "NO_PROXY",   "no_proxy"};
    // Added to whatever the test passes, so a test gives only its own options. Eight at once means
    // that the judge may see papers in any order.
    args.insert(args.end(), {"-criteria", "criteria.txt", "-concurrency", "8"});
    return testing_support::runProcess(QUORLANE_BINARY, args, options);
  }
  std::string read(const std::string& name) const { return readTextFile(dir_.file(name)); }
  bool exists(const std::string& name) const { return fileExists(dir_.file(name)); }

  FakeFeeds feeds_;
  Judge judge_;
  testing_support::ScopedTempDir dir_{"announcement"};
};

// A piece of a regular expression, not plain text. Checks that use find() have to start at
// "[quorlane]" or later, because the time changes from run to run.
const std::string kTime = "\\d\\d:\\d\\d:\\d\\d \\[quorlane\\] ";

// Keeps the order of the file, so comparing the result also checks the order of the papers. Text
// that is not valid JSON throws and fails the test.
std::vector<std::string> arxivIds(const std::string& paperList) {
  std::vector<std::string> ids;
  const boost::json::value parsed = boost::json::parse(paperList);
  for (const auto& paper : parsed.as_array()) {
    ids.emplace_back(paper.at("arxiv_id").as_string());
  }
  return ids;
}

TEST_F(AnnouncementRun, TodaysNewAndCrossListedPapersAreFetchedSavedAndJudged) {
  // Both feed formats must lead to the same log, papers and report, so one set of expectations
  // serves both.
  for (const std::string form : {"rss", "atom"}) {
    SCOPED_TRACE(form);
    feeds_.serveFixture("announcement/" + form + "-cs.AI+cs.LG.xml");
    const auto result = quorlane({"-new", "cs.AI+cs.LG", "-max-results", "0"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(feeds_.path(), "/rss/cs.AI+cs.LG");
    // regex_match has to cover the whole error output, so nothing may come before the first line.
    // The open stretches use [\s\S]* because a plain dot does not match a line break.
    const std::regex head(
        kTime + "Fetching today's announcement from arXiv for cs.AI\\+cs.LG\n" + kTime +
        "Fetched 4 papers \\(3 new, 1 cross-listed\\)\n" + kTime +
        "Saving papers to papers.json\n" + kTime + "Successfully saved papers to papers.json\n" +
        kTime + "Processing papers:\n" + kTime + "  1. Sparse Mixtures for Planning\n" +
        "[\\s\\S]*" + kTime + "Processed decisions: 1 accepted, 3 rejected\n" + "[\\s\\S]*");
    EXPECT_TRUE(std::regex_match(result.err, head)) << result.err;
    const std::string papers = read("papers.json");
    // The order counts too: 2601.00987 comes after 2601.01240, so the list is not sorted by
    // number.
    EXPECT_EQ(arxivIds(papers),
              (std::vector<std::string>{
                  "http://arxiv.org/abs/2601.01234v1", "http://arxiv.org/abs/2601.01240v1",
                  "http://arxiv.org/abs/2601.00987v1", "http://arxiv.org/abs/2601.01301v1"}));
    // Compared as parsed values, so it makes no difference whether the file writes the accented
    // letter directly or as an escape.
    EXPECT_EQ(boost::json::parse(papers).at(2).at("authors"),
              boost::json::parse(R"(["Emmy Noether","Kurt G\u00f6del","John von Neumann"])"));
    const std::string report = read("papers.md");
    // The ampersand and the "<" must reach the report as plain characters, although XML has to
    // escape them in the feed. The link uses https, while the identifier line keeps the http form
    // found in papers.json.
    EXPECT_NE(report.find("## [Sparse Mixtures for Planning](https://arxiv.org/abs/2601.01234v1)\n"
                          "**arXiv ID:** http://arxiv.org/abs/2601.01234v1\n\n**Abstract:**\n"
                          "> We study sparse mixtures of experts for long-horizon planning & "
                          "show that <5% of the experts suffice.\n"),
              std::string::npos)
        << report;
    EXPECT_FALSE(exists("temp_input.json"));
  }
  // Two runs of four papers, one request each: the second run asks again instead of reusing the
  // first one's decisions.
  EXPECT_EQ(judge_.titles().size(), 8u);
}

TEST_F(AnnouncementRun, WithReplacementsTheReplacedPapersAreJudgedToo) {
  feeds_.serveFixture("announcement/rss-cs.AI+cs.LG.xml");
  // The same feed gives four papers without -new-replacements and six with it. The fake server
  // sends its file whatever categories are asked for, so cs.AI alone will do.
  const auto result = quorlane({"-new", "cs.AI", "-new-replacements"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.err.find("[quorlane] Fetched 6 papers (3 new, 1 cross-listed, 2 replaced)\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(arxivIds(read("papers.json")).size(), 6u);
  EXPECT_NE(read("papers.md").find("Old Style Identifiers Still Matter"), std::string::npos);
}

TEST_F(AnnouncementRun, ADayWithoutAnnouncementEndsAtOnceAndWritesNothing) {
  for (const std::string fixture : {"rss-empty-weekend.xml", "atom-empty-weekend.xml"}) {
    SCOPED_TRACE(fixture);
    feeds_.serveFixture("announcement/" + fixture);
    const auto result = quorlane({"-new", "cs.AI", "-export", "day.html"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // Matched against the whole error output, so these two lines must be all that the run says.
    const std::regex whole(kTime + "Fetching today's announcement from arXiv for cs.AI\n" + kTime +
                           "No papers announced for cs.AI today\n");
    EXPECT_TRUE(std::regex_match(result.err, whole)) << result.err;
    EXPECT_EQ(result.out, "");
  }
  // Even the file asked for with -export must not appear. Checked after both runs, so neither feed
  // format may leave one behind.
  for (const char* file : {"papers.json", "papers.md", "temp_input.json", "temp_output.json",
                           "debug.log", "day.html"}) {
    EXPECT_FALSE(exists(file)) << file;
  }
  EXPECT_TRUE(judge_.titles().empty());
}

TEST_F(AnnouncementRun, AnAnnouncementOfReplacementsOnlyIsADayWithoutPapers) {
  // A feed whose only entry is a replacement. It is not empty, but nothing is left once
  // replacements are dropped, and the run must end as on a day without an announcement.
  writeTextFile(dir_.file("feed.xml"),
                "<rss><channel><item><guid>oai:arXiv.org:2601.00001v2</guid>"
                "<arxiv:announce_type xmlns:arxiv=\"http://arxiv.org/schemas/atom\">replace"
                "</arxiv:announce_type></item></channel></rss>");
  feeds_.serve(dir_.file("feed.xml"));
  const auto result = quorlane({"-new", "math.LO"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.err.find("[quorlane] No papers announced for math.LO today\n"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(exists("papers.json"));
}

TEST_F(AnnouncementRun, ASecondDaysRunKeepsThePapersAndTheReportOfTheFirst) {
  feeds_.serveFixture("announcement/rss-cs.AI+cs.LG.xml");
  // This run leaves papers.json and papers.md behind, and both are read at once because later runs
  // write to the same names.
  ASSERT_EQ(quorlane({"-new", "cs.AI"}).exitStatus, 0);
  const std::string firstPapers = read("papers.json");
  const std::string firstReport = read("papers.md");

  // The same papers again, in other versions: nothing is moved.
  writeTextFile(dir_.file("papers.json"),
                std::regex_replace(firstPapers, std::regex("v1\""), "v2\""));
  const std::string sameDay = read("papers.json");
  // Only the versions differ, v2 in the file against v1 in the feed, so the comparison with the
  // last run must ignore them. Otherwise this run would set the old list aside and warn.
  auto again = quorlane({"-new", "cs.AI"});
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(again.err.find("WARNING"), std::string::npos) << again.err;
  EXPECT_FALSE(exists("papers.json.previous"));
  writeTextFile(dir_.file("papers.json"), firstPapers);

  // Another day: both files of the last run are kept, under the first free names.
  writeTextFile(dir_.file("papers.json.previous"), "an older day");
  // Without replacements this feed holds the same four papers as the first one. The two replaced
  // papers are what make the list differ, so the option is needed to get another day.
  feeds_.serveFixture("announcement/atom-cs.AI+cs.LG.xml");
  const auto nextDay = quorlane({"-new", "cs.AI", "-new-replacements"});
  ASSERT_EQ(nextDay.exitStatus, 0) << nextDay.err;
  // Both warnings must come before the saving starts, because saving first would overwrite the
  // files to be kept. The names are chosen for each file by itself: papers.json.previous is taken,
  // so the list gets .2, while the report still finds .previous free.
  const std::regex kept("[\\s\\S]*Fetched 6 papers[^\n]*\n" + kTime +
                        "WARNING: the papers of the last run are kept in papers.json.previous.2\n" +
                        kTime +
                        "WARNING: the report of the last run is kept in papers.md.previous\n" +
                        kTime + "Saving papers to papers.json\n[\\s\\S]*");
  EXPECT_TRUE(std::regex_match(nextDay.err, kept)) << nextDay.err;
  EXPECT_EQ(read("papers.json.previous"), "an older day");
  EXPECT_EQ(read("papers.json.previous.2"), firstPapers);
  // The run in between wrote its report too, so this also expects the same papers to give the same
  // report.
  EXPECT_EQ(read("papers.md.previous"), firstReport);
  EXPECT_EQ(arxivIds(read("papers.json")).size(), 6u);

  // With -output the report is the user's to name, so only the paper list is kept; a query
  // run keeps it the same way.
  feeds_.serveFixture("arxiv/feed-2-entries-legacy-multiline-titles-2016.xml");
  // The six papers of the run before now move aside, to .3 since two names are taken. -output
  // names the very file that a run uses by default, which shows that giving the option is enough
  // to have the report overwritten without a copy.
  const auto query = quorlane(
      {"-search", "cs.AI", "-start", "20240101", "-end", "20240102", "-output", "papers.md"});
  ASSERT_EQ(query.exitStatus, 0) << query.err;
  EXPECT_NE(
      query.err.find("WARNING: the papers of the last run are kept in papers.json.previous.3"),
      std::string::npos)
      << query.err;
  EXPECT_EQ(query.err.find("the report of the last run"), std::string::npos) << query.err;
  EXPECT_FALSE(exists("papers.md.previous.2"));
}

}  // namespace
}  // namespace quorlane
