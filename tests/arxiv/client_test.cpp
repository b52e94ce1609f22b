/*
 * Runs the arXiv client against an HTTP server inside the test process, from a URL and a query
 * through retries, redirects and decoding to a list of papers or an error. The path of the URL
 * picks the scenario, and the server's handlers note what they received for the test to check
 * afterwards. One server is shared by the whole suite, so a test that needs scripted replies or
 * empty pages must set them before it fetches, which also restarts the request count. Waits
 * between retries go to a fake clock, where their lengths can be compared exactly.
 */
#include "arxiv/client.hpp"

#include "process.hpp"
#include "scoped.hpp"
#include "test_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorlane::arxiv {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

// Names are relative to the arxiv fixture folder, which is why the /rss route has to step out of
// it with "../announcement/".
std::string readFixture(const std::string& name) {
  return testing_support::readFixture("arxiv/" + name);
}

// The entries go in as raw text with no escaping, so a document can carry broken markup, CDATA or
// elements that belong in the feed head.
std::string atomFeed(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed "
         "xmlns=\"http://www.w3.org/2005/Atom\">\n<title>fake</title>\n" +
         entries + "</feed>\n";
}

const char* const kAtom = "application/atom+xml; charset=utf-8";

// Small hand-made replies, served under /doc/NAME/api/query.
const std::map<std::string, std::string>& documents() {
  // Built once, on the first call; the language makes that initialization safe even when handlers
  // on several threads ask at the same time. Documents that need another root element or another
  // encoding are written out in full, since atomFeed would add its own. An unknown name makes at()
  // throw in the handler.
  static const std::map<std::string, std::string> kDocs = {
      {"empty", atomFeed("")},
      {"bad-published",
       atomFeed("<entry><id>1</id><published>2024-01-15T18:30:00Z</published></entry>"
                "<entry><id>2</id><published>yesterday</published></entry>")},
      {"no-published", atomFeed("<entry><id>1</id><title>T</title></entry>")},
      {"root-not-feed", "<results><entry><id>a</id></entry><entry><id>b</id></entry></results>"},
      {"nested-entry",
       atomFeed("<group><entry><id>deep</id></entry></group><entry><id>top</id></entry>")},
      {"cdata-title", atomFeed("<entry><title><![CDATA[Less <than> & more]]></title></entry>")},
      {"undefined-entity", atomFeed("<entry><title>caf&eacute;</title></entry>")},
      {"latin1",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><feed><entry><title>caf\xE9</title>"
       "</entry></feed>"},
  };
  return kDocs;
}

// An arXiv stand-in on 127.0.0.1 with one route per scenario. It also answers as an HTTP proxy
// for the host arxiv.invalid.
class FakeArxiv {
 public:
  FakeArxiv() {
    server_.routes().Get(R"(/fixture/([^/]+)/api/query)", [](const auto& req, auto& res) {
      res.set_content(readFixture(req.matches[1]), kAtom);
    });
    server_.routes().Get(R"(/doc/([^/]+)/api/query)", [](const auto& req, auto& res) {
      res.set_content(documents().at(req.matches[1]), kAtom);
    });
    // The body is a complete, valid feed, so a client that decoded it despite the status would
    // return papers and be caught.
    server_.routes().Get("/unavailable/api/query", [](const auto&, auto& res) {
      res.status = 503;
      res.set_content(readFixture("feed-10-entries-q-testing-2026.xml"), kAtom);
    });
    // The number in the path is how many redirects are still to come: /redirect/2 leads to
    // /redirect/1, then to /redirect/0, which serves the feed after two hops.
    server_.routes().Get(R"(/redirect/(\d+)/api/query)", [](const auto& req, auto& res) {
      int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content(atomFeed("<entry><id>after redirects</id></entry>"), kAtom);
      } else {
        res.set_redirect("/redirect/" + std::to_string(left - 1) + "/api/query?hop", 302);
      }
    });
    // Plays the statuses of its script in turn, then serves a feed; counts every request.
    server_.routes().Get("/flaky/api/query", [this](const auto&, auto& res) {
      std::lock_guard lock(mutex_);
      // The index is the count before this request. With two scripted replies, requests 0 and 1
      // get them and request 2 falls through to the feed.
      const std::size_t index = flakyRequests_++;
      if (index < script_.size()) {
        res.status = script_[index].status;
        if (!script_[index].retryAfter.empty()) {
          res.set_header("Retry-After", script_[index].retryAfter);
        }
        res.set_content("busy", "text/plain");
        return;
      }
      res.set_content(atomFeed("<entry><id>at last</id></entry>"), kAtom);
    });
    // Pages without entries though the feed counts results, as many as `emptyPages_` says, then
    // the page; or the counted-but-empty page every time.
    server_.routes().Get(R"(/empty-page/(\d+)/api/query)", [this](const auto& req, auto& res) {
      // Shares its counter with /flaky. The number in the path becomes the feed's totalResults.
      // With emptyPages_ at 2, requests 0 and 1 get the count alone and request 2 gets the count
      // and an entry.
      std::lock_guard lock(mutex_);
      const std::size_t index = flakyRequests_++;
      const std::string head =
          "<opensearch:totalResults xmlns:opensearch="
          "\"http://a9.com/-/spec/opensearch/1.1/\">" +
          std::string(req.matches[1]) + "</opensearch:totalResults>";
      res.set_content(
          atomFeed(index < emptyPages_ ? head : head + "<entry><id>the page</id></entry>"), kAtom);
    });
    server_.routes().Get(R"(/rss/([^/]+))", [this](const auto& req, auto& res) {
      std::lock_guard lock(mutex_);
      target_ = req.target;
      res.set_content(readFixture("../announcement/" + std::string(req.matches[1])),
                      "application/rss+xml");
    });
    // Answers only after a pause: longer than the short time-outs the tests set.
    server_.routes().Get("/slow/api/query", [](const auto&, auto& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      res.set_content(atomFeed(""), kAtom);
    });
    server_.routes().Get("/record/api/query", [this](const auto& req, auto& res) {
      std::lock_guard lock(mutex_);
      target_ = req.target;
      headers_ = req.headers;
      res.set_content(atomFeed(""), kAtom);
    });
    // The pattern starts with .* because a client talking to a proxy puts the absolute URL in the
    // request line, so the host comes before the path.
    server_.routes().Get(R"(.*/proxied/api/query)", [this](const auto& req, auto& res) {
      std::lock_guard lock(mutex_);
      target_ = req.target;
      res.set_content(atomFeed("<entry><id>via proxy</id></entry>"), kAtom);
    });
    // Promises more bytes than it sends, then drops the connection.
    server_.routes().Get("/cut-connection/api/query", [](const auto&, auto& res) {
      std::string feed = readFixture("feed-10-entries-q-testing-2026.xml");
      // The full size is announced as the content length, but only half is written before the
      // false return aborts the reply. The feed is captured by copy because the provider runs
      // after this handler has returned.
      res.set_content_provider(feed.size(), kAtom,
                               [feed](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   sink.write(feed.data(), feed.size() / 2);
                                 }
                                 return false;
                               });
    });
    // Ends the body properly, but in the middle of the document.
    server_.routes().Get("/cut-document/api/query", [](const auto&, auto& res) {
      std::string feed = readFixture("feed-10-entries-q-testing-2026.xml");
      // The length sent matches the shortened body, so the transport sees a complete reply and
      // only the decoder can notice that the document is cut.
      feed.resize(feed.size() / 2);
      res.set_content(feed, kAtom);
    });
    // Sends a whole feed and then 64 MiB of junk: a reader that stops at the end of the feed
    // element hangs up long before the junk runs out.
    server_.routes().Get("/endless/api/query", [this](const auto&, auto& res) {
      // Chunked, so the client is told no length and cannot know how much follows the feed. The
      // offset is the number of bytes sent so far, which makes 0 the turn of the real feed.
      res.set_chunked_content_provider(kAtom, [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          std::string feed = atomFeed("<entry><id>x</id></entry>");
          return sink.write(feed.data(), feed.size());
        }
        // 64 << 20 is 67,108,864 bytes. The comparison is >= because the feed's own length shifts
        // the 4096-byte steps, so the offset need not land exactly on the limit. The flag is set
        // only when all the junk before it was written.
        if (offset >= (std::size_t{64} << 20)) {
          junkSentInFull_ = true;
          sink.done();
          return true;
        }
        std::string junk(4096, '!');
        return sink.write(junk.data(), junk.size());
      });
    });
    // Comes last, so that no request can arrive before every route is registered.
    server_.start();
  }

  // Stops serving before the state the handlers use goes away.
  ~FakeArxiv() { server_.stop(); }

  std::string url(const std::string& path) const { return server_.url(path); }
  std::string proxyURL() const { return url(""); }
  bool junkSentInFull() const { return junkSentInFull_; }

  std::string lastTarget() const {
    std::lock_guard lock(mutex_);
    return target_;
  }
  httplib::Headers lastHeaders() const {
    std::lock_guard lock(mutex_);
    return headers_;
  }

  struct Scripted {
    int status;
    std::string retryAfter;  // sent as Retry-After unless empty
  };
  // The next requests to /flaky get these replies, one each, and then a feed.
  void script(std::vector<Scripted> replies) {
    // The lock covers both changes: the count is the index into the script, and a handler must not
    // see the new replies with the old count.
    std::lock_guard lock(mutex_);
    script_ = std::move(replies);
    flakyRequests_ = 0;
  }
  std::size_t flakyRequests() const {
    std::lock_guard lock(mutex_);
    return flakyRequests_;
  }
  // The next requests to /empty-page get this many pages without entries.
  void emptyPages(std::size_t count) {
    std::lock_guard lock(mutex_);
    emptyPages_ = count;
    flakyRequests_ = 0;
  }

 private:
  // Declared first and so destroyed last, after the mutex and the state its handlers touch. That
  // order is why the destructor has to stop it explicitly.
  testing_support::TestServer server_;
  mutable std::mutex mutex_;
  std::string target_;
  httplib::Headers headers_;
  std::vector<Scripted> script_;
  // Counts requests to /flaky and /empty-page together, since the last call to script() or
  // emptyPages().
  std::size_t flakyRequests_ = 0;
  std::size_t emptyPages_ = 0;
  // Atomic because a server thread sets it and the test thread reads it, both without taking
  // mutex_.
  std::atomic<bool> junkSentInFull_{false};
};

// Sets environment variables for one test and puts the old values back afterwards, the last
// one set first.
class ScopedEnvironment {
 public:
  // The list builds each guard in its own node and does not move it when others are added, so a
  // guard lives in one place until this object goes away.
  void set(const std::string& name, const std::optional<std::string>& value) {
    variables_.emplace_front(name, value);
  }

 private:
  std::list<testing_support::ScopedEnv> variables_;
};

const Query kQuery{
    .category = "cs.AI", .dateRange = "20240101 TO 20240131", .maxResults = 100, .startOffset = 0};

class FetchPapersTest : public testing::Test {
 protected:
  // One server for all tests of the suite. Its recorded target, script and counters outlive a
  // single test, so no test may rely on their starting values.
  static void SetUpTestSuite() { server = new FakeArxiv(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    // A proxy set on the machine running the tests must not reach the fake server.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      // Both spellings of each variable are cleared. GoogleTest creates a new fixture object per
      // test, so the machine's own values come back when environment_ is destroyed after each one.
      environment_.set(name, std::nullopt);
    }
  }

  // Waits before retries pass on the fake clock, and the retry lines are kept.
  ClientOptions options() {
    // The options point at this fixture's clock and capture `this`, so a client made from them
    // must not be used after the test ends. The line arrives as a view and is copied into a string
    // to be kept.
    ClientOptions options;
    options.clock = &clock_;
    options.onRetry = [this](std::string_view line) { retryLines_.emplace_back(line); };
    return options;
  }

  Result<std::vector<Paper>> fetch(const std::string& path, const Query& query = kQuery) {
    return fetchWith(server->url(path), options(), query);
  }

  // Makes a fresh client per call. A client that cannot be made gives its error as the fetch
  // result, so callers have one place to look.
  static Result<std::vector<Paper>> fetchWith(const std::string& url, ClientOptions options,
                                              const Query& query = kQuery) {
    auto client = makeClient(url, std::move(options));
    if (!client) {
      return client.error();
    }
    return client->fetchPapers(query);
  }

  std::vector<Paper> fetchOk(const std::string& path) {
    auto papers = fetch(path);
    EXPECT_TRUE(papers) << papers.error().message();
    return papers ? *papers : std::vector<Paper>{};
  }

  static FakeArxiv* server;
  ScopedEnvironment environment_;
  FakeClock clock_;
  std::vector<std::string> retryLines_;
};

FakeArxiv* FetchPapersTest::server = nullptr;

std::vector<std::string> idsOf(const std::vector<Paper>& papers) {
  std::vector<std::string> ids;
  for (const Paper& paper : papers) {
    ids.push_back(paper.id);
  }
  return ids;
}

// The captured error reply is an ordinary feed with one entry whose id is an error address, and it
// comes through as a paper like any other. The last two files have no entries, so there is no
// first id to compare.
TEST_F(FetchPapersTest, EveryCapturedFeedDecodesWithItsEntries) {
  struct Case {
    std::string file;
    std::size_t entries;
    std::string firstID;
  };
  for (const Case& c : {
           Case{"feed-10-entries-q-testing-2026.xml", 10, "http://arxiv.org/abs/2202.12139v1"},
           Case{"feed-10-entries-q-testing-start10-2026.xml", 10,
                "http://arxiv.org/abs/2403.16981v2"},
           Case{"feed-2-entries-legacy-multiline-titles-2016.xml", 2,
                "http://arxiv.org/abs/1111.2011v2"},
           Case{"feed-1-entry-affiliations-astro-ph-0601001-2026.xml", 1,
                "http://arxiv.org/abs/astro-ph/0601001v1"},
           Case{"feed-1-entry-of-2-ids-requested-non-ascii-2026.xml", 1,
                "http://arxiv.org/abs/1707.08567v1"},
           Case{"error-http400-incorrect-id-format-abc-2026.xml", 1,
                "https://arxiv.org/api/errors#incorrect_id_format_for_abc"},
           Case{"feed-0-entries-id-list-0000.0000-2026.xml", 0, ""},
           Case{"feed-0-entries-search-query-difference-map-2026-09.xml", 0, ""},
       }) {
    auto papers = fetchOk("/fixture/" + c.file + "/api/query");
    ASSERT_EQ(papers.size(), c.entries) << c.file;
    if (!papers.empty()) {
      EXPECT_EQ(papers.front().id, c.firstID) << c.file;
    }
  }
}

// The line break and the two spaces inside the legacy title must survive: the client does not tidy
// white space. The accented names check that UTF-8 text passes through unharmed.
TEST_F(FetchPapersTest, TitlesAndAuthorsArriveUnchanged) {
  auto legacy = fetchOk("/fixture/feed-2-entries-legacy-multiline-titles-2016.xml/api/query");
  ASSERT_EQ(legacy.size(), 2u);
  EXPECT_EQ(legacy[0].title,
            "Quantum Criticality for Extended Nodes on a Bethe Lattice in the Large\n"
            "  Connectivity Limit");
  ASSERT_EQ(legacy[1].authors.size(), 3u);
  EXPECT_EQ(legacy[1].authors[0].name, "R. G. Melko");
  EXPECT_EQ(legacy[1].authors[1].name, "A. Del Maestro");
  EXPECT_EQ(legacy[1].authors[2].name, "A. A. Burkov");

  auto testing = fetchOk("/fixture/feed-10-entries-q-testing-2026.xml/api/query");
  ASSERT_EQ(testing.size(), 10u);
  ASSERT_EQ(testing[1].authors.size(), 4u);
  EXPECT_EQ(testing[1].authors[0].name, "Aurora Ramírez");
  EXPECT_EQ(testing[1].authors[2].name, "José Raúl Romero");
}

// Parameters appear in alphabetical order, spaces become + and the colon and brackets are
// percent-encoded. The date range is wrapped as submittedDate:[...] and joined to the category
// with AND.
TEST_F(FetchPapersTest, SendsOneGetWithTheEncodedQueryAndOnlyItsUserAgent) {
  auto papers = fetch("/record/api/query");
  ASSERT_TRUE(papers) << papers.error().message();
  EXPECT_EQ(server->lastTarget(),
            "/record/api/query?max_results=100&search_query=cs.AI+AND+submittedDate%3A%5B20240101"
            "+TO+20240131%5D&start=0");
  std::set<std::string> names;
  for (const auto& [name, value] : server->lastHeaders()) {
    names.insert(name);
  }
  // What the transport itself sends, and what the fake server adds about the connection.
  std::set<std::string> expected = {"Host",        "Accept",     "User-Agent", "REMOTE_ADDR",
                                    "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};
  // std::includes needs both ranges sorted, which std::set provides. It checks that nothing
  // outside `expected` was sent; a name missing from the request does not fail here.
  EXPECT_TRUE(std::includes(expected.begin(), expected.end(), names.begin(), names.end()))
      << testing::PrintToString(names);
  EXPECT_EQ(server->lastHeaders().find("User-Agent")->second,
            "quorlane/" QUORLANE_VERSION " (+" QUORLANE_HOMEPAGE_URL ")");
}

// A plus sign in the category must become %2B, since a bare + means a space in this encoding:
// "[x]+y" goes out as %5Bx%5D%2By.
TEST_F(FetchPapersTest, ACategoryWithPunctuationIsFormEncodedInTheQuery) {
  Query query = kQuery;
  query.category = "cat:cs.AI [x]+y";
  ASSERT_TRUE(fetch("/record/api/query", query));
  EXPECT_EQ(server->lastTarget(),
            "/record/api/query?max_results=100&search_query=cat%3Acs.AI+%5Bx%5D%2By+AND+"
            "submittedDate%3A%5B20240101+TO+20240131%5D&start=0");
}

TEST_F(FetchPapersTest, AFeedWithoutEntriesGivesAnEmptyList) {
  auto papers = fetch("/doc/empty/api/query");
  ASSERT_TRUE(papers) << papers.error().message();
  EXPECT_TRUE(papers->empty());
}

// This route answers 503 every time, so the client uses up its retries on the fake clock before
// the error comes back. The error holds the status and no cause, with nothing taken from the body.
TEST_F(FetchPapersTest, AStatusOtherThan200GivesTheCodeOnly) {
  auto papers = fetch("/unavailable/api/query");
  ASSERT_FALSE(papers);
  EXPECT_EQ(papers.error().message(), "unexpected status code: 503");
  EXPECT_EQ(papers.error().cause(), nullptr);
}

// The default wait is 3s and doubles with each attempt. A Retry-After value replaces the wait of
// its own attempt only, and the doubling carries on underneath: after 429 with 20, the next
// failure waits 6s, its place in the series 3, 6, 12. A value of 0 is honoured as no wait, 3600 is
// cut to 60, and "soon" falls back to the default.
TEST_F(FetchPapersTest, PassingTroubleIsRetriedAfterTheWaitItAsksFor) {
  using Scripted = FakeArxiv::Scripted;
  struct Case {
    std::vector<Scripted> replies;
    std::vector<std::string> lines;
    std::vector<Duration> waits;
  };
  const Case cases[] = {
      {{{503, ""}, {503, ""}},
       {"arXiv request failed (status 503); retrying in 3s",
        "arXiv request failed (status 503); retrying in 6s"},
       {3s, 6s}},
      {{{429, "20"}, {500, ""}, {502, "0"}},
       {"arXiv request failed (status 429); retrying in 20s",
        "arXiv request failed (status 500); retrying in 6s",
        "arXiv request failed (status 502); retrying in 0s"},
       {20s, 6s, 0s}},
      {{{504, "3600"}, {503, "soon"}},  // capped at a minute; garbage is no wait of its own
       {"arXiv request failed (status 504); retrying in 60s",
        "arXiv request failed (status 503); retrying in 6s"},
       {60s, 6s}},
  };
  for (const Case& c : cases) {
    server->script(c.replies);
    retryLines_.clear();
    // A new clock for each case, because sleeps() on the fixture's clock would also hold the waits
    // of the cases before.
    FakeClock clock;
    ClientOptions quiet = options();
    quiet.clock = &clock;
    auto papers = fetchWith(server->url("/flaky/api/query"), quiet);
    ASSERT_TRUE(papers) << papers.error().message();
    EXPECT_THAT(idsOf(*papers), ElementsAre("at last"));
    EXPECT_EQ(retryLines_, c.lines);
    EXPECT_EQ(clock.sleeps(), c.waits);
    EXPECT_EQ(server->flakyRequests(), c.replies.size() + 1);
  }
}

// A page is suspect only when the feed counts more results than the start offset. A count of 5 at
// offset 0 is retried; a count of 0, or 100 at offset 100, is not. Nine empty pages outlast the
// first try and its three retries, so the empty list is then returned as a success.
TEST_F(FetchPapersTest, AnEmptyPageOfCountedResultsIsRetriedLikeA503ThenTakenAsItIs) {
  const struct {
    std::string path;  // the count the feed gives
    Query query;
    std::size_t emptyPages;
    std::vector<std::string> ids;
    std::size_t retries;
  } cases[] = {
      {"/empty-page/5/api/query", kQuery, 2, {"the page"}, 2},
      {"/empty-page/5/api/query", kQuery, 9, {}, 3},
      // Nothing beyond the start: the empty page is the answer.
      {"/empty-page/0/api/query", kQuery, 9, {}, 0},
      {"/empty-page/100/api/query",
       Query{.category = "cs.AI", .dateRange = "x", .maxResults = 10, .startOffset = 100},
       9,
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " with " + std::to_string(c.emptyPages) + " empty pages");
    server->emptyPages(c.emptyPages);
    retryLines_.clear();
    FakeClock clock;
    ClientOptions quiet = options();
    quiet.clock = &clock;
    auto papers = fetchWith(server->url(c.path), quiet, c.query);
    ASSERT_TRUE(papers) << papers.error().message();
    EXPECT_EQ(idsOf(*papers), c.ids);
    EXPECT_EQ(server->flakyRequests(), c.retries + 1);
    const std::vector<Duration> waits = {3s, 6s, 12s};
    // Takes the first `retries` entries of the series: 2 retries expect 3s and 6s, and 0 expects
    // no waits.
    EXPECT_EQ(clock.sleeps(), std::vector<Duration>(waits.begin(), waits.begin() + c.retries));
    ASSERT_EQ(retryLines_.size(), c.retries);
    if (c.retries > 0) {
      // "/empty-page/" is 12 characters long, so the text from position 12 up to the next slash is
      // the count in the path, "5" here.
      EXPECT_EQ(retryLines_[0], "arXiv request failed (status 200 without entries, though " +
                                    c.path.substr(12, c.path.find('/', 12) - 12) +
                                    " results are counted); retrying in 3s");
    }
  }
}

// The categories are appended to the base address as one path segment, with the plus sign left as
// it is. An empty feed is a normal answer here and must not set off the empty-page retry of the
// query form.
TEST_F(FetchPapersTest, TheAnnouncementIsReadFromTheFeedOfItsCategories) {
  auto client = makeClient(server->url("/rss"), options());
  ASSERT_TRUE(client);
  auto items = client->fetchAnnouncement("rss-cs.AI+cs.LG.xml");
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_EQ(server->lastTarget(), "/rss/rss-cs.AI+cs.LG.xml");
  ASSERT_EQ(items->size(), 6u);
  EXPECT_EQ(items->front().id, "http://arxiv.org/abs/2601.01234v1");
  EXPECT_EQ(items->front().announceType, "new");

  auto empty = client->fetchAnnouncement("rss-empty-weekend.xml");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(retryLines_.empty()) << "an empty announcement is no empty page";

  EXPECT_EQ(announcementPath("cs.AI+cs.LG"), "cs.AI+cs.LG");
  // A slash, question mark or hash is escaped so that the text stays one path segment and cannot
  // climb to another folder or start a query. The space becomes %20, as + already joins
  // categories.
  EXPECT_EQ(announcementPath("../x?y#z /"), "..%2Fx%3Fy%23z%20%2F");
}

// Four failures match the first try plus three retries. There is no wait after the last one, so
// four requests go with three waits.
TEST_F(FetchPapersTest, AfterThreeRetriesTheLastFailureStands) {
  server->script({{503, ""}, {503, ""}, {503, ""}, {503, ""}});
  auto papers = fetch("/flaky/api/query");
  ASSERT_FALSE(papers);
  EXPECT_EQ(papers.error().message(), "unexpected status code: 503");
  EXPECT_EQ(server->flakyRequests(), 4u);
  EXPECT_EQ(retryLines_.size(), 3u);
  EXPECT_EQ(clock_.sleeps(), (std::vector<Duration>{3s, 6s, 12s}));
}

// The scripted Retry-After of 1 must not tempt the client into a retry: the status alone decides.
// 501 shows that not every 5xx status counts as passing trouble. Each script() call resets the
// count, hence 1 every time.
TEST_F(FetchPapersTest, OtherStatusesFailAtOnce) {
  for (int status : {400, 404, 501}) {
    server->script({{status, "1"}});
    auto papers = fetch("/flaky/api/query");
    ASSERT_FALSE(papers) << status;
    EXPECT_EQ(papers.error().message(), "unexpected status code: " + std::to_string(status));
    EXPECT_EQ(server->flakyRequests(), 1u);
  }
  EXPECT_TRUE(retryLines_.empty());
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(FetchPapersTest, TransportFailuresBeforeTheReplyAreRetried) {
  ClientOptions quick = options();
  // Shorter than the 300 ms pause of /slow, so that route times out on every try. The other URL
  // fails earlier, when connecting.
  quick.http.totalTimeout = std::chrono::milliseconds(100);
  const std::string urls[] = {"http://127.0.0.1:1/api/query", server->url("/slow/api/query")};
  for (const std::string& url : urls) {
    retryLines_.clear();
    auto papers = fetchWith(url, quick);
    ASSERT_FALSE(papers) << url;
    EXPECT_THAT(papers.error().message(), StartsWith("failed to fetch papers: ")) << url;
    ASSERT_EQ(retryLines_.size(), 3u) << url;
    // The transport's own message stands in the parentheses.
    EXPECT_THAT(retryLines_[0], StartsWith("arXiv request failed (Get \"" + url + "?")) << url;
    EXPECT_THAT(retryLines_[0], EndsWith("); retrying in 3s")) << url;
  }
}

// Ten hops are the last number allowed and eleven are too many. That failure is reported as a
// fetch error with its cause attached, not as a status code.
TEST_F(FetchPapersTest, RedirectsAreFollowedUpToTen) {
  EXPECT_THAT(idsOf(fetchOk("/redirect/2/api/query")), ElementsAre("after redirects"));
  EXPECT_THAT(idsOf(fetchOk("/redirect/10/api/query")), ElementsAre("after redirects"));

  auto tooMany = fetch("/redirect/11/api/query");
  ASSERT_FALSE(tooMany);
  EXPECT_THAT(tooMany.error().message(), StartsWith("failed to fetch papers: "));
  EXPECT_NE(tooMany.error().cause(), nullptr);
}

// Making the client succeeds because the address is not contacted until a fetch.
TEST_F(FetchPapersTest, NoServerGivesAFetchError) {
  auto client = makeClient("http://127.0.0.1:1/api/query", options());
  ASSERT_TRUE(client);
  auto papers = client->fetchPapers(kQuery);
  ASSERT_FALSE(papers);
  EXPECT_THAT(papers.error().message(), StartsWith("failed to fetch papers: "));
}

// One body breaks off in the transport and the other ends properly in mid-document. Both count as
// parse errors, because by then a good status had arrived and the body was being read.
TEST_F(FetchPapersTest, ABodyCutOffEarlyGivesAParseError) {
  for (const char* path : {"/cut-connection/api/query", "/cut-document/api/query"}) {
    auto papers = fetch(path);
    ASSERT_FALSE(papers) << path;
    EXPECT_THAT(papers.error().message(), StartsWith("failed to parse response: ")) << path;
    EXPECT_NE(papers.error().cause(), nullptr);
  }
}

TEST_F(FetchPapersTest, ReadingStopsAtTheEndOfTheFeed) {
  EXPECT_THAT(idsOf(fetchOk("/endless/api/query")), ElementsAre("x"));
  EXPECT_FALSE(server->junkSentInFull());
}

// One unreadable time fails the whole reply, even though the first entry was good, while a missing
// time gives a zero value. The root element may have any name, but only its direct children count
// as entries, so "deep" is skipped.
TEST_F(FetchPapersTest, DecodingRulesApplyToTheReply) {
  auto badTime = fetch("/doc/bad-published/api/query");
  ASSERT_FALSE(badTime);
  EXPECT_THAT(badTime.error().message(),
              StartsWith("failed to parse response: invalid published time: \"yesterday\""));

  auto noTime = fetchOk("/doc/no-published/api/query");
  ASSERT_EQ(noTime.size(), 1u);
  EXPECT_TRUE(noTime[0].published.isZero());
  EXPECT_TRUE(noTime[0].updated.isZero());

  EXPECT_THAT(idsOf(fetchOk("/doc/root-not-feed/api/query")), ElementsAre("a", "b"));
  EXPECT_THAT(idsOf(fetchOk("/doc/nested-entry/api/query")), ElementsAre("top"));

  auto cdata = fetchOk("/doc/cdata-title/api/query");
  ASSERT_EQ(cdata.size(), 1u);
  EXPECT_EQ(cdata[0].title, "Less <than> & more");

  // XML itself does not define &eacute;, and the second document declares an encoding other than
  // UTF-8. Both are refused rather than decoded with guessed characters.
  for (const char* name : {"undefined-entity", "latin1"}) {
    auto papers = fetch(std::string("/doc/") + name + "/api/query");
    ASSERT_FALSE(papers) << name;
    EXPECT_THAT(papers.error().message(), StartsWith("failed to parse response: ")) << name;
  }
}

TEST_F(FetchPapersTest, TheProxyComesFromTheEnvironment) {
  for (const char* variable : {"HTTP_PROXY", "http_proxy"}) {
    // Lives for one pass of the loop, so HTTP_PROXY is gone again before http_proxy is tried. It
    // is set before makeClient, which may read the environment. The .invalid domain is reserved
    // and does not resolve, so an answer can only have come through the proxy.
    ScopedEnvironment proxy;
    proxy.set(variable, server->proxyURL());
    auto client = makeClient("http://arxiv.invalid/proxied/api/query", options());
    ASSERT_TRUE(client);
    auto papers = client->fetchPapers(kQuery);
    ASSERT_TRUE(papers) << variable << ": " << papers.error().message();
    EXPECT_THAT(idsOf(*papers), ElementsAre("via proxy"));
    EXPECT_THAT(server->lastTarget(), StartsWith("http://arxiv.invalid/proxied/api/query?"));
  }
}

}  // namespace
}  // namespace quorlane::arxiv
