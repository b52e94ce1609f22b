/*
 * Runs the OpenRouter client against local servers and checks what it sends, how it judges
 * replies, when it tries again and what it logs and returns. Most tests share a fixture with a
 * fake server, a fake clock and a temporary directory. A test queues replies with play(), makes
 * the call through evaluate(), then compares the received requests, the recorded sleeps and the
 * log lines. Back-off passes on the fake clock, so minutes of waiting cost no real time. Server,
 * clock and log gather history over a test, so loops over cases compare counts from before and
 * after each call.
 */
#include "client/openrouter.hpp"

#include "base/files.hpp"
#include "base/json_writer.hpp"
#include "process.hpp"
#include "raw_server.hpp"
#include "scoped.hpp"
#include "test_server.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace quorlane::client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Recognisable, so that a leak into any output is easy to spot.
constexpr std::string_view kKey = "sk-or-v1-FAKE-KEY-0123456789-must-never-leak";
constexpr std::string_view kModel = "nvidia/llama-3.1-nemotron-70b-instruct";
const models::Paper kPaper{"T", "A", "1"};

// The content is added as an escaped JSON string, so a verdict that is itself JSON arrives as text
// within the reply. The usage member has no prompt tokens, completion tokens or cost, which is why
// log lines for these replies read "0 prompt tokens, 0 completion tokens, cost unknown".
std::string chatReply(std::string_view content) {
  std::string body =
      R"({"id":"gen-1","choices":[{"index":0,"message":{"role":"assistant","content":)";
  json::appendString(body, content);
  return body + R"(}}],"usage":{"total_tokens":3}})";
}

std::string fixture(const std::string& name) {
  return testing_support::readFixture("llm/" + name);
}

// Can be written as {429, text}; an empty redirect or retryAfter means that the header is not
// sent.
struct Reply {
  Reply(int code, std::string text, std::string location = "", std::string retryAfterHeader = "")
      : status(code),
        body(std::move(text)),
        redirect(std::move(location)),
        retryAfter(std::move(retryAfterHeader)) {}
  int status;
  std::string body;
  std::string redirect;    // a Location header
  std::string retryAfter;  // a Retry-After header
};

// A file that cannot be read counts as empty, so a log that was not written shows up as a plain
// mismatch in the comparison.
std::string readOrEmpty(const std::string& path) {
  auto text = readFile(path);
  return text.ok() ? std::move(text).value() : std::string();
}

// One request as the server saw it, copied so that it outlives the handler call.
struct Received {
  std::string path;
  std::string body;
  httplib::Headers headers;
};

// A reply body may quote the request's Authorization header back, as an echoing endpoint does.
std::string withRequestHeaders(std::string body, const httplib::Request& request) {
  constexpr std::string_view kSlot = "{authorization}";
  // The search starts over after each replacement, so several slots are filled. It ends because
  // the inserted header value does not contain the slot text itself.
  for (auto at = body.find(kSlot); at != std::string::npos; at = body.find(kSlot)) {
    body.replace(at, kSlot.size(), request.get_header_value("Authorization"));
  }
  return body;
}

// A chat-completions server on 127.0.0.1 that plays its replies in order, repeating the last.
class FakeServer {
 public:
  FakeServer() {
    // The pattern takes a POST to whatever path, so a wrong path shows up in received() and not as
    // a 404. Handlers may run on several server threads at once, hence the lock around the shared
    // state.
    server_.routes().Post(
        ".*", [this](const httplib::Request& request, httplib::Response& response) {
          std::unique_lock lock(mutex_);
          // Recorded before the check for hanging, so a request that gets no answer is still
          // counted.
          received_.push_back({request.path, request.body, request.headers});
          if (hang_) {
            // The wait gives up the mutex while it sleeps, which lets received() and release() in.
            // After the release the handler returns without filling in a reply.
            released_.wait(lock, [this] { return !hang_; });
            return;
          }
          // The current request is already in received_. With playedFrom_ at 4 and six requests
          // in, min(6 - 4, size) - 1 gives index 1, the second reply; beyond the end the last one
          // repeats. An empty list would make the index wrap around, so play() needs at least one
          // reply. The reference stays valid because play() cannot replace the list while the lock
          // is held.
          const Reply& reply =
              replies_.at(std::min(received_.size() - playedFrom_, replies_.size()) - 1);
          response.status = reply.status;
          if (!reply.redirect.empty()) {
            response.set_header("Location", reply.redirect);
          }
          if (!reply.retryAfter.empty()) {
            response.set_header("Retry-After", reply.retryAfter);
          }
          response.set_content(withRequestHeaders(reply.body, request), "application/json");
        });
    // Started after the route is registered, so a request cannot arrive before its handler exists.
    server_.start();
  }
  // Waiting handlers are woken first so that they can return. The explicit stop matters because
  // server_ is declared first and therefore destroyed last, after the mutex and the vectors that
  // its handler uses.
  ~FakeServer() {
    release();
    server_.stop();
  }

  // The next request gets the first of `replies`.
  void play(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
    // received_ is not cleared, so this mark is what makes the new list start at its first reply.
    // It also means that received() returns the requests of earlier cases too.
    playedFrom_ = received_.size();
  }
  // Requests are taken and never answered, until release().
  void hang() {
    std::lock_guard lock(mutex_);
    hang_ = true;
  }
  void release() {
    {
      // Changing the flag under the mutex keeps a handler from testing it and then missing the
      // notification. The inner block ends the lock before the handlers are woken, since they need
      // the mutex to go on.
      std::lock_guard lock(mutex_);
      hang_ = false;
    }
    released_.notify_all();
  }
  // Returns a copy, taken under the lock, so the caller can read it while the server goes on
  // taking requests.
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::string url() const { return server_.url("/api/v1/chat/completions"); }

 private:
  testing_support::TestServer server_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  // A test that queues nothing gets an accepting verdict for its requests.
  std::vector<Reply> replies_{{200, chatReply(R"({"decision":"ACCEPT"})")}};
  std::vector<Received> received_;
  // The number of requests received before the last play().
  std::size_t playedFrom_ = 0;
  bool hang_ = false;
};

// The messages of a log text, each without the date, time and source location before it;
// lines without that header (the direct standard-output line) are kept whole.
std::vector<std::string> messages(const std::string& text) {
  // Anchored at the start and replaced once per line, so a similar text further on in a message is
  // kept.
  static const std::regex kHeader(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [a-z_]+\.cpp:\d+: )");
  std::vector<std::string> lines;
  std::size_t begin = 0;
  // A final newline adds no empty line, because begin then equals the size. A last line without a
  // newline is still kept: end is npos, the count becomes very large, and substr stops at the end
  // of the text.
  while (begin < text.size()) {
    const auto end = text.find('\n', begin);
    const std::string line = text.substr(begin, end - begin);
    lines.push_back(std::regex_replace(line, kHeader, "", std::regex_constants::format_first_only));
    begin = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Each test gets its own server, clock, directory and client. A test that needs other settings
// changes the result of options() and replaces client_, which keeps the new client on the same log
// file and output.
class EvaluatePaperTest : public ::testing::Test {
 protected:
  // Fixes the zone for the whole process, so that times printed as local time agree with the fake
  // clock's UTC start on each machine.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  void SetUp() override {
    // The output file has to be open before options() is called, because that method hands out its
    // descriptor.
    out_ = File::open(outPath(), O_WRONLY | O_CREAT | O_TRUNC, 0644).value();
    client_ = makeOpenRouterClient(std::string(kKey), options(server_.url())).value();
  }

  // Whatever a test did, the key shows up neither on standard output nor in debug.log.
  void TearDown() override {
    EXPECT_THAT(standardOutput(), Not(HasSubstr(std::string(kKey))));
    EXPECT_THAT(debugLog(), Not(HasSubstr(std::string(kKey))));
  }

  // The result refers to out_ and clock_ without owning them, so a client built from it must not
  // outlive the fixture.
  ClientOptions options(std::string endpoint) {
    ClientOptions options;
    options.endpoint = std::move(endpoint);
    options.debugLogPath = dir_ + "/debug.log";
    options.standardOutput = out_.fd();
    options.clock = &clock_;
    return options;
  }

  // Error texts are searched for the key here, because TearDown looks at the two output files
  // only. Tests that call the client directly go without this check.
  Result<std::string> evaluate(const Context::Ptr& ctx) {
    auto result = client_->evaluatePaper(ctx, kPaper, "C", kModel);
    if (!result.ok()) {
      EXPECT_THAT(result.error().message(), Not(HasSubstr(std::string(kKey))));
    }
    return result;
  }
  Result<std::string> evaluate() { return evaluate(Context::background(clock_)); }

  std::string outPath() const { return dir_ + "/stdout.txt"; }
  std::string standardOutput() const { return readOrEmpty(outPath()); }
  std::string debugLog() const { return readOrEmpty(dir_ + "/debug.log"); }
  std::vector<std::string> logged() const { return messages(debugLog()); }
  // Counts over the whole debug.log, to which later clients of the same test append. A test with
  // several clients must compare with an earlier count or start from a new file.
  std::size_t countLogged(std::string_view prefix) const {
    std::size_t count = 0;
    for (const auto& line : logged()) {
      count += line.starts_with(prefix) ? 1 : 0;
    }
    return count;
  }

  // The order of these members matters. client_ is declared last and so destroyed first, while the
  // server, the clock and the output descriptor that it uses still exist; dir_ is initialised from
  // tempDir_, which has to precede it.
  FakeServer server_;
  FakeClock clock_;  // starts at 2024-01-15T12:00:00Z
  testing_support::ScopedTempDir tempDir_{"openrouter"};
  std::string dir_ = tempDir_.path();
  File out_;
  std::shared_ptr<OpenRouterClient> client_;
};

TEST_F(EvaluatePaperTest, FirstUsableReplyEndsTheCallAfterOneRequest) {
  const models::Paper paper{"Graphs <and> Trees", "We study a & b.\nTabs\there", "2401.00001"};
  server_.play({{200, chatReply("{\"decision\": \"REJECT\", \"explanation\": \"Off topic.\"}")}});

  auto result = client_->evaluatePaper(Context::background(clock_), paper,
                                       "Papers on graphs/trees <2024>", kModel);

  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result,
            R"({"decision":"REJECT","explanation":"Original decision: REJECT\nOff topic.",)"
            R"("paper":{"abstract":"We study a \u0026 b.\nTabs\there","arxiv_id":"2401.00001",)"
            R"("title":"Graphs \u003cand\u003e Trees"}})");
  const auto received = server_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/api/v1/chat/completions");
  EXPECT_EQ(
      received[0].body,
      R"json({"model":"nvidia/llama-3.1-nemotron-70b-instruct","messages":[{"role":"system","content":"You are a research paper evaluator. Respond only with the requested JSON format."},{"role":"user","content":"Evaluate this paper based on the following criteria:\nPapers on graphs/trees \u003c2024\u003e\n\nPaper Title: Graphs \u003cand\u003e Trees\nAbstract: We study a \u0026 b.\nTabs\there\n\nRespond ONLY with a JSON object in this exact format:\n{\n    \"decision\": \"ACCEPT or REJECT\",\n    \"explanation\": \"Your explanation here\"\n}\n\nDo not include any other information in your response.\n\nIMPORTANT:\n1. The decision MUST be either \"ACCEPT\" or \"REJECT\" (uppercase)\n2. The explanation should be a clear, concise reason for your decision\n3. Do not include any text outside the JSON object\n4. Ensure the response is valid JSON (proper quotes and escaping)\n5. Do not include any markdown or formatting"}]})json");
  // Gives the value only if the header came exactly once; a missing or repeated header yields an
  // empty text, which fails the comparisons. Lower-case names work because httplib ignores case in
  // header names.
  const auto header = [&](const char* name) {
    return received[0].headers.count(name) == 1 ? received[0].headers.find(name)->second : "";
  };
  EXPECT_EQ(header("authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(header("content-type"), "application/json");
  EXPECT_EQ(header("http-referer"), std::string(settings::homepageUrl()));
  EXPECT_EQ(header("x-title"), "Vantorel");
  EXPECT_EQ(header("user-agent"), "quorlane/" QUORLANE_VERSION " (+" QUORLANE_HOMEPAGE_URL ")");

  const std::vector<std::string> debugLines{
      "Initializing OpenRouter client",
      "Starting evaluation for paper: Graphs <and> Trees",
      "Evaluation timeout: 15m0s",
      "Attempt 1 started at 2024-01-15T12:00:00Z",
      "Usage: 0 prompt tokens, 0 completion tokens, cost unknown",
      "Successfully evaluated paper: Graphs <and> Trees",
      "Total time: 0s",
      "Attempts: 1",
  };
  EXPECT_EQ(logged(), debugLines);
  std::vector<std::string> outLines = debugLines;
  // Standard output carries the debug lines plus one of its own, which comes fourth, between the
  // timeout and the first attempt.
  outLines.insert(outLines.begin() + 3,
                  "Starting evaluation for paper: Graphs <and> Trees at 2024-01-15T12:00:00Z");
  EXPECT_EQ(messages(standardOutput()), outLines);
  // Each debug.log line names the date, the time and the statement that logged it.
  static const std::regex kLine(
      R"(2024/01/15 12:00:00 (openrouter|interpret)\.cpp:[0-9]+: [^\n]+\n)");
  const std::string text = debugLog();
  std::size_t matched = 0;
  // The matches must lie end to end: each has to begin where the last one stopped, and together
  // they have to reach the end of the text. A malformed line leaves a gap that shows in the
  // position or in the final sum.
  for (std::sregex_iterator it(text.begin(), text.end(), kLine), end; it != end; ++it) {
    EXPECT_EQ(it->position(), static_cast<std::ptrdiff_t>(matched));
    matched += it->length();
  }
  EXPECT_EQ(matched, text.size());
  EXPECT_THAT(text, ::testing::StartsWith("2024/01/15 12:00:00 openrouter.cpp:"));
}

// The single queued reply serves all five attempts, since the server repeats its last one. The
// waits double from 2 s, with none after the fifth attempt, so the logged total is 2 + 4 + 8 + 16
// = 30 s.
TEST_F(EvaluatePaperTest, RateLimitedOnEveryAttemptGivesUpAfterFiveWithBackOff) {
  const std::string limited = fixture("openrouter-error-429-provider-rate-limited.json");
  server_.play({{429, limited}});

  auto result = evaluate();

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "max retries (5) exceeded: attempt 5: openrouter request failed: "
            "429 Too Many Requests - " +
                limited);
  EXPECT_EQ(server_.received().size(), 5u);
  EXPECT_EQ(clock_.sleeps(), (std::vector<Duration>{2s, 4s, 8s, 16s}));
  // An attempt is announced before its back-off, not after it. Attempt 2 therefore still reads
  // 12:00:00, attempt 3 reads :02 after the 2 s wait, attempt 4 reads :06 and attempt 5 reads :14,
  // with its own 16 s still to come.
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "Initializing OpenRouter client",
                          "Starting evaluation for paper: T",
                          "Evaluation timeout: 15m0s",
                          "Attempt 1 started at 2024-01-15T12:00:00Z",
                          "Attempt 2 started at 2024-01-15T12:00:00Z",
                          "Attempt 3 started at 2024-01-15T12:00:02Z",
                          "Attempt 4 started at 2024-01-15T12:00:06Z",
                          "Attempt 5 started at 2024-01-15T12:00:14Z",
                          "Failed to evaluate paper: T",
                          "Total time: 30s",
                          "Attempts: 5",
                      }));
}

// The preferred HTTP date form of a wall time.
std::string httpDate(WallTime when) {
  // The HTTP form has whole seconds and is in GMT, hence gmtime_r. The day and month names from
  // strftime follow the locale and are the English ones that HTTP wants in the C locale.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// The wait is the larger of the scheduled one and the header's, with the header's limited to 60 s.
// So "10" gives 10 s, "1" stays at 2 s and "600" gives 60 s. A number too large for an integer
// counts as a long wait and gets the limit, while a past date, a negative number or other text
// leaves the 2 s.
TEST_F(EvaluatePaperTest, RetryAfterLengthensTheNextBackOffUpToAMinute) {
  // The scheduled wait before attempt 2 is 2 s.
  const struct {
    std::string retryAfter;  // "+N" stands for the HTTP date N seconds from now
    Duration wait;
  } cases[] = {
      {"10", 10s},  {"1", 2s},     {"600", 60s}, {"99999999999999999999999", 60s},
      {"+20", 20s}, {"-3600", 2s}, {"soon", 2s}, {"-5", 2s},
  };
  for (const auto& c : cases) {
    std::string value = c.retryAfter;
    // The "-36" prefix picks out "-3600", which becomes a date one hour in the past; "-5" is sent
    // as it stands. std::stoi accepts the leading plus sign.
    if (value.starts_with('+') || value.starts_with("-36")) {
      value = httpDate(clock_.wallNow() + std::chrono::seconds(std::stoi(value)));
    }
    server_.play({{429, "slow down", "", value}, {200, chatReply(R"({"decision":"ACCEPT"})")}});
    // Clock and server keep their history over the cases, so the checks below look at what this
    // case added.
    const std::size_t before = clock_.sleeps().size();
    const std::size_t sent = server_.received().size();
    auto result = evaluate();
    ASSERT_TRUE(result.ok()) << value;
    const auto sleeps = clock_.sleeps();
    EXPECT_EQ(std::vector<Duration>(sleeps.begin() + before, sleeps.end()),
              std::vector<Duration>{c.wait})
        << value;
    EXPECT_EQ(server_.received().size() - sent, 2u) << value;
  }
}

// Records what the client tells its gate.
class RecordingGate : public ExchangeGate {
 public:
  // The ticket is the running number of the request, starting at 1, because the counter is raised
  // before it is returned. This gate holds nothing back.
  Result<std::uint64_t> beforeRequest(const Context&) override { return ++sent_; }
  void afterReply(std::uint64_t ticket, long status, std::string_view statusLine,
                  std::optional<Duration> retryAfter) override {
    // Replies can be reported from several calling threads, so the list needs a lock. The status
    // line arrives as a view and is copied, as the entry is kept after this method returns.
    const std::lock_guard lock(mutex_);
    replies_.push_back({ticket, status, std::string(statusLine), retryAfter});
  }
  struct Seen {
    std::uint64_t ticket;
    long status;
    std::string statusLine;
    std::optional<Duration> retryAfter;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> replies() const {
    const std::lock_guard lock(mutex_);
    return replies_;
  }

 private:
  std::atomic<std::uint64_t> sent_{0};
  mutable std::mutex mutex_;
  std::vector<Seen> replies_;
};

TEST_F(EvaluatePaperTest, TheGateSeesEveryRequestAndHowItEnded) {
  const auto gate = std::make_shared<RecordingGate>();
  client_->setGate(gate);
  server_.play(
      {{503, "busy", "", "5"}, {200, "not json"}, {200, chatReply(R"({"decision":"ACCEPT"})")}});
  ASSERT_TRUE(evaluate().ok());
  // The second reply cannot be decoded, yet it is reported just like the third: the gate hears
  // about the HTTP exchange and not about the verdict. The 503 alone has a status line and a wait,
  // the 5 s from its Retry-After header. Tickets 1 to 3 tie each report to its request.
  EXPECT_EQ(gate->replies(),
            (std::vector<RecordingGate::Seen>{{1, 503, "503 Service Unavailable", 5s},
                                              {2, 200, "", std::nullopt},
                                              {3, 200, "", std::nullopt}}));
}

TEST_F(EvaluatePaperTest, CallsFromManyThreadsEachTakeAnHttpClientOfTheirOwn) {
  std::atomic<int> made{0};
  // The capture copies the current factory before the assignment replaces it, so the wrapper calls
  // the old one and not itself. The counter is atomic because clients may be made on several
  // threads.
  client_->createClient = [&made, factory = client_->createClient] {
    ++made;
    return factory();
  };
  std::atomic<int> succeeded{0};
  {
    // The threads are joined when this vector leaves the inner block, so the counts below are
    // final.
    std::vector<std::jthread> slots;
    for (int i = 0; i < 6; ++i) {
      slots.emplace_back([&] {
        for (int call = 0; call < 3; ++call) {
          succeeded +=
              client_->evaluatePaper(Context::background(clock_), kPaper, "C", kModel).ok();
        }
      });
    }
  }
  EXPECT_EQ(succeeded, 18);
  EXPECT_EQ(server_.received().size(), 18u);
  // Six threads run at most six calls at a time, and a client is used again once its call is over.
  // So 18 calls need six clients at the most, one of which existed before the counting began.
  EXPECT_LE(made, 5);  // the first one was made with the client
  // No two writers ever share a line of the debug log.
  const std::regex whole("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d [a-z_]+\\.cpp:\\d+: .*");
  std::istringstream lines(debugLog());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
  }
  // A loose lower bound of 72 lines; a call that succeeds at its first attempt logs seven lines.
  EXPECT_GT(count, 18 * 4);
}

// The lower-case decision of the second reply comes back in upper case. The total of 2 s is the
// one back-off alone, since requests take no time on the fake clock.
TEST_F(EvaluatePaperTest, ServerErrorThenUsableReplySucceedsOnTheSecondAttempt) {
  server_.play({{500, "upstream exploded"}, {200, chatReply(R"({"decision":"accept"})")}});

  auto result = evaluate();

  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_THAT(*result, ::testing::StartsWith(R"({"decision":"ACCEPT",)"));
  EXPECT_EQ(server_.received().size(), 2u);
  EXPECT_EQ(clock_.sleeps(), std::vector<Duration>{2s});
  const auto lines = logged();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"Successfully evaluated paper: T", "Total time: 2s",
                                      "Attempts: 2"}));
}

TEST_F(EvaluatePaperTest, UnusableRepliesAreRetriedAndTheLastFailureIsReported) {
  const std::string created = chatReply(R"({"decision":"ACCEPT"})");
  // Each reply is repeated for all five attempts, so the reported error is that of attempt 5. A
  // 201 fails even with a usable body. The 402 here comes with Retry-After and is tried again,
  // while the one in the next test has no such header and ends its call at once.
  const std::pair<Reply, std::string> cases[] = {
      {{200, "<html>busy</html>"}, "attempt 5: failed to decode response: "},
      {{200, ""}, "attempt 5: failed to decode response: "},
      {{200, R"({"choices":"many"})"}, "attempt 5: failed to decode response: "},
      {{200, R"({"choices":[{"message":{"content":42}}]})"},
       "attempt 5: failed to decode response: "},
      {{200, R"({"choices":[]})"}, "attempt 5: no choices in response"},
      {{200, R"({"choices":null})"}, "attempt 5: no choices in response"},
      {{200, "{}"}, "attempt 5: no choices in response"},
      {{201, created}, "attempt 5: openrouter request failed: 201 Created - " + created},
      {{402, "later", "", "30"},
       "attempt 5: openrouter request failed: 402 Payment Required - later"},
  };
  for (const auto& [reply, lastError] : cases) {
    server_.play({reply});
    const std::size_t before = server_.received().size();
    auto result = evaluate();
    ASSERT_FALSE(result.ok()) << reply.body;
    // Compared by its beginning, because a decoding failure goes on with details of the parse.
    EXPECT_THAT(result.error().message(),
                ::testing::StartsWith("max retries (5) exceeded: " + lastError))
        << reply.body;
    EXPECT_EQ(server_.received().size() - before, 5u) << reply.body;
  }
  // Replies that arrive but cannot be used leave no such line; the tests further down find it
  // after transport failures and ended contexts.
  EXPECT_EQ(countLogged("Attempt 1 error"), 0u);
}

TEST_F(EvaluatePaperTest, RefusalsThatNoRetryChangesEndTheCallAtOnce) {
  const std::string unauthorized = fixture("openrouter-error-401-user-not-found.json");
  struct Case {
    Reply reply;
    std::string message;
  };
  // The text has three parts: the status line, the message found in the body's error object, and a
  // hint on what to check. In the last case the two-byte character would take bytes 200 and 201,
  // so the cut at 200 bytes drops it whole and leaves the 199 letters.
  const Case cases[] = {
      {{401, unauthorized},
       "the endpoint refused the request: 401 Unauthorized - User not found.\n"
       "check OPENROUTER_API_KEY"},
      {{403, R"({"error":{"message":"Key disabled","code":403}})"},
       "the endpoint refused the request: 403 Forbidden - Key disabled\ncheck OPENROUTER_API_KEY"},
      {{402, R"({"error":{"message":"Insufficient credits"}})"},
       "the endpoint refused the request: 402 Payment Required - Insufficient credits\n"
       "the account has no credits left"},
      {{404, R"({"error":{"code":404,"message":"No endpoints found for x/y."}})"},
       "the endpoint refused the request: 404 Not Found - No endpoints found for x/y.\n"
       "check -model"},
      // Bodies of another shape show as they came, up to 200 bytes.
      {{401, "no\nkey"},
       "the endpoint refused the request: 401 Unauthorized - no\nkey\n"
       "check OPENROUTER_API_KEY"},
      {{404, R"({"error":"gone"})"},
       "the endpoint refused the request: 404 Not Found - {\"error\":\"gone\"}\ncheck -model"},
      {{404, std::string(199, 'x') + "\xC3\xA9 tail"},
       "the endpoint refused the request: 404 Not Found - " + std::string(199, 'x') +
           "\ncheck -model"},
  };
  for (const Case& c : cases) {
    server_.play({c.reply});
    const std::size_t before = server_.received().size();
    auto result = evaluate();
    ASSERT_FALSE(result.ok()) << c.reply.body;
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(result.error().is(ErrorKind::refused));
    EXPECT_EQ(server_.received().size() - before, 1u) << c.reply.body;
  }
  // Checked once for the whole table, as the clock and the log gather over all its cases.
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_EQ(countLogged("Failed to evaluate paper"), 0u);
}

TEST_F(EvaluatePaperTest, RequestsRejectedAsSuchAreNotSentAgainWithinTheCall) {
  for (int status : {400, 413, 422}) {
    const std::string body =
        R"({"error":{"message":"bad field","code":)" + std::to_string(status) + "}}";
    server_.play({{status, body}});
    const std::size_t before = server_.received().size();
    auto result = evaluate();
    ASSERT_FALSE(result.ok());
    // The reason phrase differs with the status and is matched by a pattern; the body is then
    // compared literally, which spares escaping it for the regular expression.
    EXPECT_THAT(result.error().message(),
                ::testing::MatchesRegex("attempt 1: openrouter request failed: " +
                                        std::to_string(status) + " [A-Za-z ]+ - \\{.*"));
    EXPECT_THAT(result.error().message(), ::testing::EndsWith(" - " + body));
    // The outer error quotes the raw body, while the one of kind `rejected` found through it has
    // the short text with just the endpoint's message. The pointer refers into result, which must
    // stay alive while it is used.
    const Error* rejection = result.error().find(ErrorKind::rejected);
    ASSERT_NE(rejection, nullptr);
    EXPECT_THAT(rejection->message(),
                ::testing::MatchesRegex("the endpoint refused the request: " +
                                        std::to_string(status) + " [A-Za-z ]+ - bad field"));
    EXPECT_EQ(server_.received().size() - before, 1u);
  }
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_EQ(countLogged("Failed to evaluate paper"), 0u);
  EXPECT_EQ(countLogged("Attempts:"), 0u);
}

TEST_F(EvaluatePaperTest, AnErrorInPlaceOfChoicesNamesItsMessage) {
  // The detail is added when `error` is an object whose message is a string. A plain string such
  // as "boom" or the number 7 leaves the bare text. These replies have status 200 and are tried
  // five times like other unusable ones.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":{"message":"Provider returned error","code":502}})",
       "max retries (5) exceeded: attempt 5: no choices in response: Provider returned error"},
      {R"({"choices":[],"error":{"message":"upstream timeout"}})",
       "max retries (5) exceeded: attempt 5: no choices in response: upstream timeout"},
      {R"({"error":"boom"})", "max retries (5) exceeded: attempt 5: no choices in response"},
      {R"({"error":{"message":7}})", "max retries (5) exceeded: attempt 5: no choices in response"},
  };
  for (const auto& [body, message] : cases) {
    server_.play({{200, body}});
    const std::size_t before = server_.received().size();
    auto result = evaluate();
    ASSERT_FALSE(result.ok()) << body;
    EXPECT_EQ(result.error().message(), message);
    EXPECT_EQ(server_.received().size() - before, 5u) << body;
  }
}

TEST_F(EvaluatePaperTest, UsableRepliesGiveTheEvaluationOfTheFirstChoice) {
  // A reply with a choice but no content is not a failure: it ends the call after one request with
  // the decision ERROR. The table also shows that member names match regardless of case, that the
  // first of two choices counts, and that text after the reply's closing brace is ignored.
  const std::string noContent = R"({"decision":"ERROR","explanation":"Original response: "})";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"choices":[{"message":{"role":"assistant"}}]})", noContent},
      {R"({"choices":[{}]})", noContent},
      {fixture("openrouter-chat-tool-call-empty-content.json"), noContent},
      {fixture("groq-chat-prompted-json-reply.json"),
       R"({"decision":"ERROR","explanation":"Original response: )"
       R"({\"city\":\"Mexico City\",\"country\":\"Mexico\"}"})"},
      {R"({"Choices":[{"Message":{"Content":"REJECT"}}]})",
       R"({"decision":"REJECT","explanation":"Original response: REJECT"})"},
      {R"({"choices":[{"message":{"content":"REJECT"}},{"message":{"content":"ACCEPT"}}]})",
       R"({"decision":"REJECT","explanation":"Original response: REJECT"})"},
      {chatReply("REJECT") + " and then something that is not JSON",
       R"({"decision":"REJECT","explanation":"Original response: REJECT"})"},
  };
  for (const auto& [body, expected] : cases) {
    server_.play({{200, body}});
    const std::size_t before = server_.received().size();
    auto result = evaluate();
    ASSERT_TRUE(result.ok()) << body << ": " << result.error().message();
    EXPECT_EQ(*result, expected) << body;
    EXPECT_EQ(server_.received().size() - before, 1u) << body;
  }
}

TEST_F(EvaluatePaperTest, LogProbabilitiesAreAskedForAndReadOnlyWhenSet) {
  // The first choice carries the log-probabilities of "AC" against "RE": 0.9 against 0.1.
  const std::string reply =
      R"({"choices":[{"message":{"content":"{\"decision\": \"ACCEPT\", \"explanation\": \"Fits.\"}"},)"
      R"("logprobs":{"content":[{"token":"{\"decision\": \"","logprob":0,"top_logprobs":[]},)"
      R"({"token":"AC","logprob":-0.1053605,"top_logprobs":[{"token":"AC","logprob":-0.1053605},)"
      R"({"token":"RE","logprob":-2.3025851}]},{"token":"CEPT","logprob":0,"top_logprobs":[]}]}}]})";
  const models::Paper paper{"T", "A", "2401.00001"};
  server_.play({{200, reply}, {200, reply}, {200, chatReply("REJECT")}});

  auto plain = client_->evaluatePaperWithUsage(Context::background(clock_), paper, "C", kModel);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  // This reply does contain log-probabilities, but the call did not ask for them, so the result
  // has none.
  EXPECT_FALSE(plain->acceptProbability.has_value());

  client_->setLogProbabilities(LogProbabilities::yes);
  auto scored = client_->evaluatePaperWithUsage(Context::background(clock_), paper, "C", kModel);
  ASSERT_TRUE(scored.ok()) << scored.error().message();
  ASSERT_TRUE(scored->acceptProbability.has_value());
  // exp(-0.1053605) is about 0.9 and exp(-2.3025851) about 0.1, so the share is 0.9 / (0.9 + 0.1).
  // The tolerance allows for the logarithms being rounded to seven decimals.
  EXPECT_NEAR(*scored->acceptProbability, 0.9, 1e-6);
  EXPECT_EQ(scored->text, plain->text);
  // A reply without them still answers; it only has no probability.
  auto bare = client_->evaluatePaperWithUsage(Context::background(clock_), paper, "C", kModel);
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  EXPECT_FALSE(bare->acceptProbability.has_value());

  const auto received = server_.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].body, requestBody(kModel, "C", paper));
  EXPECT_EQ(received[0].body.find("logprobs"), std::string::npos);
  std::string asked = received[0].body;
  // Position size() - 1 is just before the closing brace, so the two members come last and the
  // rest of the body has to stay the same as without them.
  asked.insert(asked.size() - 1, R"(,"logprobs":true,"top_logprobs":5)");
  EXPECT_EQ(received[1].body, asked);
  EXPECT_EQ(requestBody(kModel, "C", paper, LogProbabilities::yes), asked);
}

TEST_F(EvaluatePaperTest, EveryDecodedReplyIsLoggedAndCountedWithItsUsage) {
  ClientOptions metered = options(server_.url());
  const auto meter = std::make_shared<UsageMeter>();
  metered.usage = meter;
  // The meter is part of the options, so it takes a new client to use it.
  client_ = makeOpenRouterClient(std::string(kKey), metered).value();
  const std::string good = R"({"choices":[{"message":{"content":"{\"decision\":\"ACCEPT\"}"}}],)"
                           R"("usage":{"prompt_tokens":20,"completion_tokens":5,"cost":0.0002}})";
  server_.play({
      {500, R"({"usage":{"prompt_tokens":99,"cost":9}})"},                  // not a 200: not read
      {200, R"({"choices":"many","usage":{"prompt_tokens":99}})"},          // does not decode
      {200, R"({"choices":[],"usage":{"prompt_tokens":10,"cost":1e-4}})"},  // decodes, rejected
      {200, good},
  });

  auto result = evaluate();

  ASSERT_TRUE(result.ok()) << result.error().message();
  const auto lines = logged();
  std::vector<std::string> usageLines;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(usageLines),
               [](const std::string& line) { return line.starts_with("Usage: "); });
  EXPECT_EQ(usageLines, (std::vector<std::string>{
                            "Usage: 10 prompt tokens, 0 completion tokens, cost 0.0001",
                            "Usage: 20 prompt tokens, 5 completion tokens, cost 0.0002",
                        }));
  // The line of the interpreted reply comes right before the closing lines.
  const auto success = std::find(lines.begin(), lines.end(), "Successfully evaluated paper: T");
  // Makes sure that there is a line before this one for the step back below.
  ASSERT_NE(success, lines.begin());
  EXPECT_EQ(*(success - 1), usageLines.back());
  const UsageTotals totals = meter->totals();
  // All four requests count, but tokens and cost come from the two replies that decoded: 10 + 20
  // prompt tokens, 0 + 5 completion tokens, and a cost of 0.0001 + 0.0002. If a 99 from either of
  // the others were read, the sums would be far off.
  EXPECT_EQ(totals.requests, 4);
  EXPECT_EQ(totals.promptTokens, 30);
  EXPECT_EQ(totals.completionTokens, 5);
  // A missing cost turns into -1 and fails the comparison.
  EXPECT_DOUBLE_EQ(totals.cost.value_or(-1), 0.0003);
}

TEST_F(EvaluatePaperTest, CallerContextEndingDuringBackOffEndsTheCallWithItsError) {
  server_.play({{500, "busy"}});
  // The first wait ends at 2 s, within the limit, so attempt 2 is sent. The next wait of 4 s would
  // end at 6 s and crosses the limit at 3 s, so attempt 3 is announced but not sent. That makes
  // two requests but two recorded sleeps, the second with its full scheduled length.
  auto ctx = Context::withTimeout(Context::background(clock_), 3s);

  auto result = evaluate(ctx);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
  EXPECT_TRUE(result.error().isDeadline());
  // The context's error is returned bare, without an attempt number in front or another error
  // beneath it.
  EXPECT_EQ(result.error().cause(), nullptr);
  EXPECT_EQ(server_.received().size(), 2u);
  EXPECT_EQ(clock_.sleeps(), (std::vector<Duration>{2s, 4s}));
  EXPECT_EQ(logged().back(), "Attempt 3 started at 2024-01-15T12:00:02Z");
  EXPECT_EQ(countLogged("Failed to evaluate paper"), 0u);
}

TEST_F(EvaluatePaperTest, ContextEndedBeforeTheCallStillMakesTheFirstAttempt) {
  struct Case {
    const char* name;
    Context::Ptr ctx;
    const char* error;
    // How many deadline notices the log should have: one for the expired context, none for the
    // canceled one, though both log the failed attempt.
    std::size_t deadlineLines;
  };
  const auto canceled = Context::withCancel(Context::background(clock_));
  canceled->cancel();
  const auto expired = Context::withTimeout(Context::background(clock_), 0s);
  const Case cases[] = {
      {"canceled", canceled, "context canceled", 0},
      {"expired", expired, "context deadline exceeded", 1},
  };
  for (const auto& c : cases) {
    (void)removeFile(dir_ + "/debug.log");
    // The new client starts a new debug.log, so the counts below cover this case alone.
    client_ = makeOpenRouterClient(std::string(kKey), options(server_.url())).value();
    auto result = evaluate(c.ctx);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    EXPECT_EQ(countLogged("Attempt 1 error: "), 1u) << c.name;
    EXPECT_EQ(countLogged("Context deadline exceeded, retrying..."), c.deadlineLines) << c.name;
    // The ended context sends no second request, and no line tells of one.
    EXPECT_EQ(countLogged("Attempt 2 started"), 0u) << c.name;
  }
}

TEST_F(EvaluatePaperTest, ServerThatNeverAnswersIsADeadlineFailureAndKeepsTheHttpClient) {
  ClientOptions realTime = options(server_.url());
  // The fake clock would stand still while the server hangs, so both the client and the context of
  // this call run on real time.
  realTime.clock = &realClock();
  client_ = makeOpenRouterClient(std::string(kKey), realTime).value();
  const auto original = client_->httpClient();
  // The handler stays blocked until the destructor of server_ releases it.
  server_.hang();

  auto result = evaluate(Context::withTimeout(Context::background(), 300ms));

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
  EXPECT_EQ(countLogged("Attempt 1 error: "), 1u);
  EXPECT_EQ(countLogged("Context deadline exceeded, retrying..."), 1u);
  EXPECT_EQ(countLogged("Timeout detected"), 0u);
  // The caller's own deadline is told apart from a time-out of the transport: the same client
  // object stays in use, and the "Timeout detected" line is absent.
  EXPECT_EQ(client_->httpClient(), original);
}

TEST_F(EvaluatePaperTest, TlsHandshakeTimeOutReplacesTheHttpClient) {
  const testing_support::RawServer silent;  // takes the ClientHello and never answers
  ClientOptions quickHandshake = options(silent.httpsUrl("/v1"));
  // Back-off passes on the fake clock, but a handshake has to time out in real time. At 200 ms
  // each, three attempts take about 0.6 s.
  quickHandshake.http.tlsHandshakeTimeout = 200ms;
  client_ = makeOpenRouterClient(std::string(kKey), quickHandshake).value();
  const auto original = client_->httpClient();
  std::vector<std::shared_ptr<HttpClient>> made;
  // Wraps the factory, whose copy is captured before the assignment, to record the clients made
  // from here on. `made` and `original` keep them alive, so two different clients cannot share an
  // address in the comparisons below.
  client_->createClient = [&made, factory = client_->createClient] {
    auto madeNow = factory();
    made.push_back(madeNow.value());
    return madeNow;
  };

  auto result = evaluate();

  // No handshake ever finished: the third attempt ends the call as an unreachable endpoint.
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is(ErrorKind::refused));
  EXPECT_THAT(result.error().message(),
              ::testing::StartsWith("the endpoint cannot be reached: Post \""));
  EXPECT_THAT(result.error().message(), HasSubstr("timeout"));
  ASSERT_EQ(made.size(), 2u);  // one new client after each attempt before it
  EXPECT_NE(made.front(), original);
  EXPECT_EQ(client_->httpClient(), made.back());
  const auto lines = logged();
  const auto first =
      std::find(lines.begin(), lines.end(), "Attempt 2 started at 2024-01-15T12:00:00Z");
  // The two lines before this one are read next, so they have to exist.
  ASSERT_GE(first - lines.begin(), 2);
  EXPECT_THAT(*(first - 2), ::testing::StartsWith("Attempt 1 error: "));
  EXPECT_EQ(*(first - 1), "Timeout detected, recreating HTTP client...");
  // Two lines for three attempts: the third one ends the call and has no use for another client.
  EXPECT_EQ(countLogged("Timeout detected, recreating HTTP client..."), 2u);
}

TEST_F(EvaluatePaperTest, AnEndpointNeverReachedEndsTheCallAfterThreeAttemptsOverAllCalls) {
  std::string closedPort;
  {
    // A server that has been started and destroyed leaves an address at which nothing listens.
    const FakeServer gone;
    closedPort = gone.url();
  }
  // A name that does not resolve is tried end to end: a real resolver may take longer than the
  // first call's deadline on the fake clock leaves it, which would make this case depend on it.
  const std::pair<std::string, std::string> endpoints[] = {
      {closedPort, "Couldn't connect to server"},
  };
  for (const auto& [endpoint, transport] : endpoints) {
    client_ = makeOpenRouterClient(std::string(kKey), options(endpoint)).value();
    // debug.log keeps the lines of earlier endpoints and clients, so the later check counts from
    // here.
    const std::size_t firstAttempts = countLogged("Attempt 1 error: ");
    // A first call that gives up on its own after two attempts counts toward the three.
    const auto ctx = Context::withTimeout(Context::background(clock_), 3s);
    // As in the back-off test above, the 3 s limit ends this call during its second wait, after
    // two failed connections.
    EXPECT_EQ(evaluate(ctx).error().message(), "context deadline exceeded") << endpoint;
    // If the sleeps are the same after the next call, its first failure ended it without a
    // back-off. The count of failed connections thus belongs to the client and not to a single
    // call.
    const auto waited = clock_.sleeps();

    auto result = evaluate();  // its first attempt is the third

    ASSERT_FALSE(result.ok()) << endpoint;
    EXPECT_TRUE(result.error().is(ErrorKind::refused)) << endpoint;
    EXPECT_THAT(
        result.error().message(),
        ::testing::MatchesRegex("the endpoint cannot be reached: Post \"" + endpoint + "\": .*" +
                                transport + ".*\ncheck QUORLANE_OPENROUTER_URL and the network"))
        << endpoint;
    EXPECT_EQ(clock_.sleeps(), waited) << endpoint;
    // One such line comes from each of the two calls.
    EXPECT_EQ(countLogged("Attempt 1 error: "), firstAttempts + 2) << endpoint;
  }
}

TEST_F(EvaluatePaperTest, OnceTheEndpointWasReachedConnectionFailuresAreRetriedAsBefore) {
  const std::string body = chatReply(R"({"decision":"ACCEPT"})");
  // The raw reply needs an exact Content-Length to be read whole. "Connection: close" keeps the
  // client from holding this connection for the second call, which then has to connect anew.
  auto up = std::make_unique<testing_support::RawServer>(
      fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                  "Connection: close\r\n\r\n{}",
                  body.size(), body));
  client_ = makeOpenRouterClient(std::string(kKey), options(up->url("/v1"))).value();
  // This success is what makes the difference to the test before: the endpoint has now been
  // reached, so later connection failures go through all five attempts and are not reported as a
  // refusal.
  ASSERT_TRUE(evaluate().ok());
  // Destroying the server closes its port, so the connections of the next call fail.
  up.reset();

  auto result = evaluate();

  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().is(ErrorKind::refused));
  EXPECT_THAT(result.error().message(),
              ::testing::StartsWith("max retries (5) exceeded: attempt 5: Post \""));
  EXPECT_EQ(countLogged("Attempt 5 error: "), 1u);
}

TEST_F(EvaluatePaperTest, RedirectToAnotherServerDoesNotCarryTheKey) {
  FakeServer other;
  other.play({{200, chatReply(R"({"decision":"ACCEPT"})")}});
  // A 307 asks for the same method and body at the new address, so the other server should get the
  // full POST. It listens on another port and thus counts as another server, to which the
  // Authorization header must not go.
  server_.play({{307, "", other.url()}});

  auto result = evaluate();

  ASSERT_TRUE(result.ok()) << result.error().message();
  ASSERT_EQ(server_.received().size(), 1u);
  EXPECT_EQ(server_.received()[0].headers.count("authorization"), 1u);
  ASSERT_EQ(other.received().size(), 1u);
  EXPECT_EQ(other.received()[0].headers.count("authorization"), 0u);
  EXPECT_THAT(other.received()[0].body, ::testing::StartsWith(R"({"model":)"));
  client_.reset();  // closes the pooled connection to `other` before that server stops
}

TEST(Prompt, TemplateKeepsItsLengthAndTakesTheTextsUnchanged) {
  // With "%s" for each text the length is that of the fixed template plus two bytes for each of
  // the three. It also shows that the texts are inserted as they are and not read as format
  // directives.
  EXPECT_EQ(buildPrompt("%s", "%s", "%s").size(), 588u);
  // Blanks, tabs and line breaks at the ends have to survive, so the prompt may not trim its
  // texts.
  const std::string prompt = buildPrompt("  c \n", " t", "a\t");
  EXPECT_THAT(prompt, ::testing::StartsWith(
                          "Evaluate this paper based on the following criteria:\n  c \n\n\n"
                          "Paper Title:  t\nAbstract: a\t\n\nRespond ONLY"));
  EXPECT_THAT(prompt, ::testing::EndsWith("5. Do not include any markdown or formatting"));
}

TEST(makeOpenRouterClient, AppendsToDebugLogInTheWorkingDirectory) {
  const testing_support::ScopedTempDir temp("debug-log");
  const std::string& dir = temp.path();
  char previous[4096];
  // The default log path is relative, so the test moves the whole process to a temporary directory
  // and first notes the way back.
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  // With an empty mask the file's mode is exactly what the client asked for. Under the common mask
  // 022 a request for 0666 would also come out as 0644 and go unnoticed.
  const mode_t mask = ::umask(0);
  (void)makeOpenRouterClient(std::string(kKey));
  (void)makeOpenRouterClient(std::string(kKey));
  ::umask(mask);
  // Reading and stat use the relative name, so both must happen before the change back to the
  // previous directory.
  const std::string text = readOrEmpty("debug.log");
  struct stat info {};
  ASSERT_EQ(::stat("debug.log", &info), 0);
  ASSERT_EQ(::chdir(previous), 0);

  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // Two lines from two clients show that the second one appended and did not truncate the file.
  EXPECT_EQ(messages(text), (std::vector<std::string>{"Initializing OpenRouter client",
                                                      "Initializing OpenRouter client"}));
  EXPECT_THAT(text, Not(HasSubstr(std::string(kKey))));
}

TEST(makeOpenRouterClient, DebugLogThatCannotBeOpenedIsTheWholeFatalLine) {
  ClientOptions options;
  // /dev/null is a device and not a directory, so opening a path below it fails even for root,
  // which a file without permissions would not ensure.
  options.debugLogPath = "/dev/null/debug.log";
  auto client = makeOpenRouterClient(std::string(kKey), options);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(),
            "Failed to open debug.log: open /dev/null/debug.log: not a directory");
}

TEST_F(EvaluatePaperTest, ReplyBeyond32MiBFailsItsAttemptAndTheNextOneIsMade) {
  // 40 << 20 is 40 MiB of content, well beyond the limit. The first call shows that such a reply
  // costs one attempt, the second that it fails the call when it keeps coming.
  const std::string huge = chatReply(std::string(std::size_t{40} << 20, 'x'));
  server_.play({{200, huge}, {200, chatReply(R"({"decision":"REJECT"})")}});

  auto result = evaluate();

  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_THAT(*result, ::testing::StartsWith(R"({"decision":"REJECT",)"));
  EXPECT_EQ(server_.received().size(), 2u);

  server_.play({{200, huge}});
  auto failed = evaluate();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "max retries (5) exceeded: attempt 5: response body exceeds 32 MiB");
}

TEST_F(EvaluatePaperTest, ErrorBodyIsCutToItsFirst64KiBWithoutSplittingACharacter) {
  // One byte less than 64 KiB, so that the two-byte character that follows lies across the limit.
  const std::string head(65535, 'e');
  // "é" takes bytes 65535 and 65536, so the cut falls before it.
  const std::string body = head + "\xC3\xA9" + std::string(200000, 'f');
  server_.play({{503, body}});

  auto result = evaluate();

  ASSERT_FALSE(result.ok());
  // Compared as a whole but not printed: a failure would fill the screen.
  EXPECT_TRUE(result.error().message() ==
              "max retries (5) exceeded: attempt 5: openrouter request failed: "
              "503 Service Unavailable - " +
                  head + " … (" + std::to_string(body.size()) + " bytes)");

  // A body of exactly 64 KiB is still within the limit and is quoted whole, without the ellipsis.
  server_.play({{503, std::string(65536, 'g')}});
  auto exact = evaluate();
  ASSERT_FALSE(exact.ok());
  EXPECT_TRUE(exact.error().message().ends_with("Unavailable - " + std::string(65536, 'g')));
}

TEST_F(EvaluatePaperTest, KeyEchoedByTheEndpointIsMaskedInErrorsAndVerdicts) {
  // A 500 is retried, so the verdict of the next attempt comes back.
  server_.play({{500, "you sent {authorization}"},
                {200, chatReply(R"({"decision":"ACCEPT","explanation":"saw {authorization}"})")}});

  auto result = evaluate();

  ASSERT_TRUE(result.ok()) << result.error().message();
  // Just the key is replaced; the word "Bearer" before it stays. The verdict is searched here
  // because evaluate() looks for the key in errors only.
  EXPECT_THAT(*result, HasSubstr("saw Bearer [redacted]"));
  EXPECT_THAT(*result, Not(HasSubstr(std::string(kKey))));

  server_.play({{401, "you sent {authorization}"}});
  auto failed = evaluate();
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("you sent Bearer [redacted]"));
  // A masked text at the top could still have the key in an error beneath it, so the whole chain
  // of causes is searched. The pointers refer into `failed`, which lives until the end of the
  // test.
  for (const Error* e = &failed.error(); e != nullptr; e = e->cause()) {
    EXPECT_THAT(e->message(), Not(HasSubstr(std::string(kKey))));
  }
}

}  // namespace
}  // namespace quorlane::client
