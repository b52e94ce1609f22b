// Runs of the real binary against services that fail: what is retried, what stops the run, and
// how the process ends.
#include "process.hpp"
#include "scoped.hpp"
#include "test_server.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorlane {
namespace {

using namespace std::chrono_literals;
using testing_support::fileExists;
using testing_support::readTextFile;
using testing_support::writeTextFile;

// The `quorlane` helper passes this key to the binary and then searches both output streams for
// it, so the text must be one that no ordinary message could contain.
constexpr const char* kKey = "sk-or-test-KEY-that-must-never-show";
// Adjacent literals and build macros are joined at compile time, so the expected value follows the
// version and homepage the tests were built with.
constexpr const char* kUserAgent = "quorlane/" QUORLANE_VERSION " (+" QUORLANE_HOMEPAGE_URL ")";

// The helpers and tests fill this as `{status, body, retryAfter}`, so the order of the fields
// matters.
struct Reply {
  int status = 200;
  std::string body;
  std::string retryAfter;  // sent as Retry-After unless empty
};

// A reply that judges the paper ACCEPT.
Reply accept() {
  // The verdict is JSON text held inside a JSON string, so the binary has to parse twice: first
  // the reply, then its `content`.
  boost::json::object message{{"role", "assistant"},
                              {"content", R"({"decision": "ACCEPT", "explanation": "Fits."})"}};
  boost::json::object reply{
      {"choices", boost::json::array{boost::json::object{{"message", message}}}}};
  return {200, boost::json::serialize(reply), ""};
}

// A 200 reply whose content holds no verdict: the paper is filed with the errors.
Reply noVerdict() {
  // Plain prose under status 200 makes the request itself succeed, which keeps this case apart
  // from the refusals built by `openRouterError`.
  boost::json::object message{{"role", "assistant"}, {"content", "I cannot decide."}};
  boost::json::object reply{
      {"choices", boost::json::array{boost::json::object{{"message", message}}}}};
  return {200, boost::json::serialize(reply), ""};
}

// The status goes out both as the HTTP status and as `code` in the body. The default for
// `retryAfter` sends no header, and that decides how a 402 is treated: without the header it ends
// the run, with it the request is repeated.
Reply openRouterError(int status, const std::string& message, const std::string& retryAfter = "") {
  boost::json::object error{{"message", message}, {"code", status}};
  return {status, boost::json::serialize(boost::json::object{{"error", error}}), retryAfter};
}

// One request as the fake services saw it.
struct Seen {
  std::string title;  // of the paper in the prompt; empty for arXiv
  std::string userAgent;
  // Taken on arrival from a monotonic clock, so the gap between two requests can be compared with
  // a wait even if the system time is adjusted meanwhile.
  std::chrono::steady_clock::time_point at;
};

// A fake service whose replies come from a handler given the request number (from 0) and the
// paper title in the prompt.
class FakeService {
 public:
  using Handler = std::function<Reply(std::size_t number, const std::string& title)>;

  // Each instance registers both routes before it starts, so the same class can stand in for
  // either service. The route lambdas capture `this`, which ties them to this object's address.
  FakeService() {
    server_.routes().Post("/api/v1/chat/completions", [this](const auto& request, auto& response) {
      const auto body = boost::json::parse(request.body);
      // The paper is described in the second message of the request. `at` throws if the member or
      // element is missing, so a request of another shape does not pass unnoticed.
      const std::string prompt(body.at("messages").at(1).at("content").as_string());
      // 13 is the length of "Paper Title: ". If the label stands at offset 100, the title starts
      // at 113 and runs up to the next newline; for "Paper 2" that newline is at 120, giving a
      // length of 7.
      const auto from = prompt.find("Paper Title: ") + 13;
      answer(prompt.substr(from, prompt.find('\n', from) - from), request, response);
    });
    server_.routes().Get("/api/query", [this](const auto& request, auto& response) {
      answer("", request, response);
    });
    server_.start();
  }

  // Takes effect for requests that arrive later; one that has already copied the previous handler
  // finishes with it. The list of seen requests is not cleared.
  void handle(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  // Returns a copy made under the lock, so a test can walk through it while the server threads are
  // still able to add entries.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Numbering, recording and copying the handler happen in one locked step. The number is
  // therefore also the index in `seen_`: the third request gets number 2 and is found at
  // `seen_[2]`, even when requests overlap.
  void answer(const std::string& title, const httplib::Request& request,
              httplib::Response& response) {
    std::size_t number = 0;
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      number = seen_.size();
      // Recorded before the handler runs, so the time is that of arrival and does not include any
      // delay the handler adds.
      seen_.push_back(
          {title, request.get_header_value("User-Agent"), std::chrono::steady_clock::now()});
      // The copy lets the handler be called after the lock is released. A handler that sleeps
      // would otherwise hold up the other requests, and the concurrency test could not see them
      // overlap.
      handler = handler_;
    }
    const Reply reply = handler(number, title);  // outside the lock: requests may overlap
    response.status = reply.status;
    if (!reply.retryAfter.empty()) {
      response.set_header("Retry-After", reply.retryAfter);
    }
    response.set_content(reply.body, "application/json");
  }

  testing_support::TestServer server_;
  mutable std::mutex mutex_;
  // Tests that are not about OpenRouter failures can leave this in place and have their papers
  // accepted.
  Handler handler_ = [](std::size_t, const std::string&) { return accept(); };
  std::vector<Seen> seen_;
};

// Titles are "Paper 1", "Paper 2" and so on, the same as in `inputRun`. The number is appended to
// a fixed prefix, so entry 2 gets the id 2401.00002v1; the five-digit form holds for up to nine
// entries.
std::string atomFeed(int entries) {
  std::string feed = "<feed xmlns=\"http://www.w3.org/2005/Atom\">";
  for (int i = 1; i <= entries; ++i) {
    feed += "<entry><id>http://arxiv.org/abs/2401.0000" + std::to_string(i) +
            "v1</id><title>Paper " + std::to_string(i) + "</title><summary>S.</summary></entry>";
  }
  return feed + "</feed>";
}

// GoogleTest builds a new fixture for each test, so the servers, their request counts and the
// working directory start fresh. Within one test they carry over from run to run.
class FailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeTextFile(path("criteria.txt"), "Accept papers on reliability.\n");
    // The default handler answers with a chat completion, which is no feed, so the arXiv side
    // needs its own before any search can work.
    arxiv_.handle([](std::size_t, const std::string&) { return Reply{200, atomFeed(2), ""}; });
  }

  // Runs the binary in the temporary directory with both services redirected to the local servers,
  // and checks on each run that the key was not printed.
  testing_support::ProcessResult quorlane(const std::vector<std::string>& args) {
    testing_support::ProcessOptions options;
    options.workingDirectory = dir_.path();
    options.environment = {{"OPENROUTER_API_KEY", kKey},
                           {"QUORLANE_OPENROUTER_URL", openrouter_.url("/api/v1/chat/completions")},
                           {"QUORLANE_ARXIV_API_URL", arxiv_.url("/api/query")}};
    // An inherited proxy setting could divert the requests away from the local servers.
    options.unset = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
    auto result = testing_support::runProcess(QUORLANE_BINARY, args, options);
    // These checks are non-fatal because the function has to return its result; a fatal GoogleTest
    // assertion is only allowed in a function returning void.
    EXPECT_EQ(result.out.find(kKey), std::string::npos);
    EXPECT_EQ(result.err.find(kKey), std::string::npos);
    return result;
  }

  // An input-mode run over papers titled "Paper 1" to "Paper N".
  testing_support::ProcessResult inputRun(int papers, std::vector<std::string> extra = {}) {
    std::string list = "[";
    for (int i = 1; i <= papers; ++i) {
      list += std::string(i > 1 ? "," : "") + R"({"title":"Paper )" + std::to_string(i) +
              R"(","abstract":"A.","arxiv_id":"2401.0000)" + std::to_string(i) + R"("})";
    }
    writeTextFile(path("in.json"), list + "]");
    std::vector<std::string> args = {"-input-json", "in.json", "-criteria", "criteria.txt"};
    args.insert(args.end(), extra.begin(), extra.end());
    return quorlane(args);
  }

  // The tests that call this also expect exit status 1: a run that fails must leave its working
  // files behind, with the verdicts reached so far.
  void expectTemporaryFilesKept() const {
    EXPECT_TRUE(fileExists(path("temp_input.json")));
    EXPECT_TRUE(fileExists(path("temp_output.json")));
  }

  // Here the papers come from `arxiv_` instead of a file, so the run passes through both services:
  // one search, then a judgement for each paper in the feed.
  testing_support::ProcessResult arxivRun() {
    return quorlane({"-search", "cs.AI", "-start", "20240101", "-end", "20240131", "-criteria",
                     "criteria.txt"});
  }

  std::string path(const std::string& name) const { return dir_.file(name); }

  // Two instances keep the request counts of the two services apart.
  FakeService openrouter_;
  FakeService arxiv_;
  testing_support::ScopedTempDir dir_{"failure"};
};

// The arXiv service answers `failures` with `status` first, then a feed of two papers.
FakeService::Handler arxivFailing(int failures, int status, const std::string& retryAfter) {
  // Captures by value because the handler outlives this call. With `failures` 2, requests 0 and 1
  // get the error and request 2 gets the feed.
  return [=](std::size_t number, const std::string&) {
    if (number < static_cast<std::size_t>(failures)) {
      return Reply{status, "busy", retryAfter};
    }
    return Reply{200, atomFeed(2), ""};
  };
}

TEST_F(FailureTest, BriefArxivTroubleIsWaitedOut) {
  // The Retry-After of one second fixes the wait, which is then checked in the message and in the
  // measured gaps.
  arxiv_.handle(arxivFailing(2, 503, "1"));
  const auto result = arxivRun();
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const std::string line = "[quorlane] arXiv request failed (status 503); retrying in 1s\n";
  const auto first = result.err.find(line);
  ASSERT_NE(first, std::string::npos) << result.err;
  // The second search starts after the end of the first match, so the line has to appear at least
  // twice, once for each failure.
  EXPECT_NE(result.err.find(line, first + line.size()), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("[quorlane] Retrieved 2 papers from arXiv\n"), std::string::npos);
  const auto requests = arxiv_.seen();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_GE(requests[1].at - requests[0].at, 1s);
  EXPECT_GE(requests[2].at - requests[1].at, 1s);
  EXPECT_EQ(openrouter_.seen().size(), 2u);
}

TEST_F(FailureTest, ArxivTroubleThatLastsEndsTheRunAsBefore) {
  // A fifth request would receive the feed and the run would succeed. Exactly four requests and
  // status 1 therefore show that the binary gives up after three retries.
  arxiv_.handle(arxivFailing(4, 503, "0"));
  const auto result = arxivRun();
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(arxiv_.seen().size(), 4u);
  EXPECT_TRUE(result.err.ends_with("[quorlane] arXiv fetch failed: unexpected status code: 503\n"))
      << result.err;
  EXPECT_FALSE(fileExists(path("papers.json")));
}

TEST_F(FailureTest, ArxivRefusingTheQueryIsNotRetried) {
  // Only the first request is refused, so a retry would turn the run into a success. The
  // Retry-After header is sent as well, to show that it does not make a 400 worth repeating.
  arxiv_.handle(arxivFailing(1, 400, "1"));
  const auto result = arxivRun();
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(arxiv_.seen().size(), 1u);
  EXPECT_EQ(result.err.find("retrying"), std::string::npos);
  EXPECT_TRUE(result.err.ends_with("[quorlane] arXiv fetch failed: unexpected status code: 400\n"))
      << result.err;
}

TEST_F(FailureTest, BothServicesAreToldWhoIsAsking) {
  const auto result = arxivRun();
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const auto asked = arxiv_.seen();
  const auto judged = openrouter_.seen();
  // The sizes are asserted fatally because the elements are indexed right after.
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(judged.size(), 2u);
  EXPECT_EQ(asked[0].userAgent, kUserAgent);
  EXPECT_EQ(judged[0].userAgent, kUserAgent);
}

// The console lines from the first one that starts with `from`, without their time stamps.
std::string consoleFrom(const std::string& err, const std::string& from) {
  // With `multiline`, `^` matches at the start of each line, so the stamp is removed from all of
  // them and not just from the first.
  const std::string lines =
      std::regex_replace(err, std::regex("^\\d\\d:\\d\\d:\\d\\d ", std::regex::multiline), "");
  const auto at = lines.find("[quorlane] " + from);
  // If the text is missing, the full output is returned behind a note, so the failing comparison
  // shows what was printed instead.
  return at == std::string::npos ? "(not found: " + from + ")\n" + err : lines.substr(at);
}

TEST_F(FailureTest, RefusalsStopTheRunAtOnceAndSayWhatToFix) {
  struct Case {
    Reply reply;
    // The text after the last "[quorlane] " prefix, including the line of advice that follows the
    // message.
    std::string fatal;
  };
  const Case cases[] = {
      {openRouterError(401, "User not found."),
       "Evaluation stopped: the endpoint refused the request: 401 Unauthorized - User not "
       "found.\ncheck OPENROUTER_API_KEY\n"},
      {openRouterError(403, "Key disabled"),
       "Evaluation stopped: the endpoint refused the request: 403 Forbidden - Key "
       "disabled\ncheck OPENROUTER_API_KEY\n"},
      {openRouterError(402, "Insufficient credits"),
       "Evaluation stopped: the endpoint refused the request: 402 Payment Required - Insufficient "
       "credits\nthe account has no credits left\n"},
      {openRouterError(404, "No endpoints found for vendor/typo."),
       "Evaluation stopped: the endpoint refused the request: 404 Not Found - No endpoints found "
       "for vendor/typo.\ncheck -model\n"},
  };
  for (const Case& c : cases) {
    // Capturing `c` by reference is enough here, since the binary has finished before the loop
    // moves on and the next case installs its own handler.
    openrouter_.handle([&](std::size_t, const std::string& title) {
      return title == "Paper 1" ? accept() : c.reply;
    });
    // The requests of earlier cases are still in the list, so only the difference belongs to this
    // run.
    const std::size_t before = openrouter_.seen().size();
    const auto result = inputRun(4);
    EXPECT_EQ(result.exitStatus, 1) << c.fatal;
    // The verdict of paper 1 is kept; paper 2 is asked once and nothing more is asked.
    EXPECT_EQ(openrouter_.seen().size() - before, 2u) << result.err;
    EXPECT_TRUE(result.err.ends_with("[quorlane] " + c.fatal)) << result.err;
    // What the run used stands on the line right before.
    const auto usage = result.err.rfind("[quorlane] Usage: 2 requests, ");
    ASSERT_NE(usage, std::string::npos) << result.err;
    // Nothing but the final message may follow the usage line. After that line's newline come 9
    // characters of time stamp ("HH:MM:SS "), 11 of "[quorlane] " and the message itself, and
    // together they must reach exactly the end of the output.
    EXPECT_EQ(result.err.find('\n', usage) + 1 + 9 + 11 + c.fatal.size(), result.err.size());
    EXPECT_EQ(result.err.find("LLM processing failed"), std::string::npos);
    expectTemporaryFilesKept();
    EXPECT_NE(readTextFile(path("temp_output.json")).find("\"Paper 1\""), std::string::npos);
    EXPECT_FALSE(fileExists(path("papers.md")));
  }
}

TEST_F(FailureTest, AnEndpointThatCannotBeReachedStopsTheRunInSeconds) {
  // A server is started only to obtain a free local port. It is destroyed at the end of the block,
  // so nothing listens at the recorded address any more.
  std::string closedPort;
  {
    testing_support::TestServer gone;
    gone.start();
    closedPort = gone.url("/api/v1/chat/completions");
  }
  struct Case {
    std::string endpoint;
    std::string concurrency;
    std::string transport;  // a piece of the transport's message
  };
  // The first case fails on connecting, the second on looking up the name: `.invalid` is a
  // reserved top-level domain that does not resolve. Just a fragment of the second message is
  // compared, so its exact wording does not matter.
  const Case cases[] = {
      {closedPort, "1", "Couldn't connect to server"},
      {"http://quorlane-test.invalid/api/v1/chat/completions", "4", "resolve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    writeTextFile(path("in.json"), R"([{"title":"Paper 1","abstract":"A."},)"
                                   R"({"title":"Paper 2","abstract":"B."}])");
    // The options are built here because the `quorlane` helper would point the binary at the
    // running fake service.
    testing_support::ProcessOptions options;
    options.workingDirectory = dir_.path();
    options.environment = {{"OPENROUTER_API_KEY", kKey}, {"QUORLANE_OPENROUTER_URL", c.endpoint}};
    options.unset = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
    const auto start = std::chrono::steady_clock::now();
    const auto result = testing_support::runProcess(
        QUORLANE_BINARY,
        {"-input-json", "in.json", "-criteria", "criteria.txt", "-concurrency", c.concurrency},
        options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

    EXPECT_EQ(result.exitStatus, 1);
    // Dots and question marks in the address are escaped so that they match literally:
    // "test.invalid" becomes "test\.invalid". The `[^\n]*` parts leave room for the transport's
    // own wording but keep it on one line.
    const std::regex last(
        "\\[quorlane\\] Evaluation stopped: the endpoint cannot be reached: "
        "Post \"" +
        std::regex_replace(c.endpoint, std::regex("[.?]"), "\\$&") + "\": [^\n]*" + c.transport +
        "[^\n]*\ncheck QUORLANE_OPENROUTER_URL and the network\n$");
    EXPECT_TRUE(std::regex_search(result.err, last)) << result.err;
    // The attempts are counted only with a single slot, where papers do not overlap. Three lines
    // in all for two papers mean that the first used up its attempts and the second was not tried.
    if (c.concurrency == "1") {
      const std::regex attempt("Attempt \\d error: ");
      EXPECT_EQ(std::distance(std::sregex_iterator(result.out.begin(), result.out.end(), attempt),
                              std::sregex_iterator()),
                3)
          << result.out;
    }
    expectTemporaryFilesKept();
    EXPECT_FALSE(fileExists(path("papers.md")));
  }
}

TEST_F(FailureTest, ARefusalAsksNoPaperTwiceAtAnyConcurrency) {
  openrouter_.handle([](std::size_t, const std::string&) {
    // Slow enough that the other slots have sent theirs before the first refusal comes back.
    std::this_thread::sleep_for(200ms);
    return openRouterError(401, "User not found.");
  });
  const auto result = inputRun(20, {"-concurrency", "4"});
  EXPECT_EQ(result.exitStatus, 1);
  const auto seen = openrouter_.seen();
  // How many requests leave before the first refusal returns depends on timing, so only the bounds
  // are fixed: at least one, and at most one for each of the four slots.
  EXPECT_GE(seen.size(), 1u);
  EXPECT_LE(seen.size(), 4u);
  std::set<std::string> titles;
  for (const Seen& request : seen) {
    // `insert` reports false for a title already in the set, which would mean a refused paper was
    // sent again.
    EXPECT_TRUE(titles.insert(request.title).second) << request.title << " asked twice";
  }
  EXPECT_TRUE(result.err.ends_with("\ncheck OPENROUTER_API_KEY\n")) << result.err;
  expectTemporaryFilesKept();
}

TEST_F(FailureTest, PaymentRequiredWithRetryAfterIsAPassingLimit) {
  // The same status without Retry-After ends the run in the refusal test above. Here the first
  // request is told to wait a second and the second one is accepted, so one paper takes two
  // requests.
  openrouter_.handle([](std::size_t number, const std::string&) {
    return number == 0 ? openRouterError(402, "Slow down", "1") : accept();
  });
  const auto result = inputRun(1);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(openrouter_.seen().size(), 2u);
}

TEST_F(FailureTest, EveryRequestOfTheFirstThreePapersRejectedStopsTheRun) {
  openrouter_.handle([](std::size_t, const std::string& title) {
    return openRouterError(400, title + " has a field the model does not take");
  });
  const auto result = inputRun(5);
  EXPECT_EQ(result.exitStatus, 1);
  const auto seen = openrouter_.seen();
  // Three papers at three attempts each. Papers 4 and 5 are not asked, and the title in the error
  // text shows that the final message quotes the latest rejection.
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen.back().title, "Paper 3");
  EXPECT_TRUE(result.err.ends_with(
      "[quorlane] Evaluation stopped: the endpoint refused the request: 400 Bad Request - Paper 3 "
      "has a field the model does not take\nevery request so far was rejected\n"))
      << result.err;
  expectTemporaryFilesKept();
  EXPECT_EQ(
      boost::json::parse(readTextFile(path("temp_output.json"))).at("errors").as_array().size(),
      3u);
}

TEST_F(FailureTest, ARequestRejectedForOnePaperIsThatPapersError) {
  // Unlike in the test before, other papers are accepted, so the rejection is put down to paper 2
  // alone and the run still succeeds.
  openrouter_.handle([](std::size_t, const std::string& title) {
    return title == "Paper 2" ? openRouterError(413, "Prompt too long") : accept();
  });
  const auto result = inputRun(3);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(openrouter_.seen().size(), 5u);  // papers 1 and 3 once, paper 2 three times
  // Paper 2 counts neither as accepted nor as rejected.
  EXPECT_NE(result.err.find("[quorlane] Processed decisions: 2 accepted, 0 rejected\n"),
            std::string::npos);
  EXPECT_NE(result.out.find("Saving result for paper \"Paper 2\""), std::string::npos);
}

TEST_F(FailureTest, ARunThatJudgedNothingEndsWithStatusOne) {
  openrouter_.handle([](std::size_t, const std::string&) { return noVerdict(); });
  const auto result = inputRun(2);
  EXPECT_EQ(result.exitStatus, 1);
  // The comparison covers everything from this message to the end of the output, so an additional
  // closing line would fail it too.
  EXPECT_EQ(consoleFrom(result.err, "Processed decisions"),
            "[quorlane] Processed decisions: 0 accepted, 0 rejected\n"
            "[quorlane] WARNING: 2 of 2 papers could not be evaluated and are not in the report\n"
            "[quorlane] Generated markdown output at papers.md\n");
  // The report is written even without a single verdict, with both headings and nothing below
  // them, although the run ends with status 1.
  EXPECT_EQ(readTextFile(path("papers.md")), "# Accepted Papers\n\n# Rejected Papers\n\n");
  expectTemporaryFilesKept();
}

}  // namespace
}  // namespace quorlane
