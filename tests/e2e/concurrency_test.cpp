// Runs of the real binary with several papers in evaluation at once, against a fake OpenRouter
// server on 127.0.0.1 whose replies come after a short, varying delay.
#include "process.hpp"
#include "scoped.hpp"
#include "test_server.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

namespace quorlane {
namespace {

using namespace std::chrono_literals;
using testing_support::readTextFile;
using testing_support::writeTextFile;
using SteadyClock = std::chrono::steady_clock;

// A verdict chosen by the paper's number: odd accepted, even rejected, every seventh unreadable.
// Later papers answer sooner, so that a concurrent run gets its verdicts out of list order.
class FakeOpenRouter {
 public:
  FakeOpenRouter() {
    // Sixteen workers for at most eight slots: a handler sleeps on its worker thread, so with too
    // few workers requests would queue up and the delays below would no longer set the order of
    // the replies.
    server_.routes().new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_.routes().Post("/api/v1/chat/completions", [this](const auto& request, auto& response) {
      const auto body = boost::json::parse(request.body);
      const std::string prompt(body.at("messages").at(1).at("content").as_string());
      // 19 is the length of the marker searched for, so `at` stands on the first digit. stoi stops
      // at the first character that is not a digit: "12\n..." gives 12.
      const auto at = prompt.find("Paper Title: Paper ") + 19;
      const int number = std::stoi(prompt.substr(at));
      // Taken before the sleep, so that the time recorded is that of the request's arrival and not
      // of its answer.
      const auto reply = nextReply();
      if (reply.status != 200) {
        response.status = reply.status;
        response.set_header("Retry-After", reply.retryAfter);
        response.set_content("slow down", "text/plain");
        return;
      }
      // Paper 1 waits 55 ms, paper 11 waits 5 ms. From paper 12 on the difference is zero or
      // negative, and max turns it into no wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, 60 - 5 * number)));
      // The test for 7 comes first, so paper 7 is unreadable although it is odd. The asterisks in
      // the explanation let a test see how the report escapes Markdown.
      const std::string verdict =
          number % 7 == 0 ? "I cannot judge this."
                          : fmt::format(R"({{"decision": "{}", "explanation": "Paper {} *fits*"}})",
                                        number % 2 == 1 ? "ACCEPT" : "REJECT", number);
      boost::json::object message{{"role", "assistant"}, {"content", verdict}};
      boost::json::object choice{{"index", 0}, {"message", message}};
      boost::json::object reply200{{"choices", boost::json::array{choice}}};
      response.set_content(boost::json::serialize(reply200), "application/json");
    });
    // Started last, so that the thread pool and the route are in place before the first request
    // can come.
    server_.start();
  }

  // The default, status 200, stands for "no scripted failure": the handler then goes on to the
  // verdict.
  struct Scripted {
    int status = 200;
    std::string retryAfter;
  };
  // The first requests get these replies, the rest a verdict.
  void script(std::vector<Scripted> replies) {
    // Entries are matched to requests counted from the server's start, not from this call, so
    // script before the first run. After one arrival, the next request would get the second entry.
    const std::lock_guard lock(mutex_);
    script_ = std::move(replies);
  }
  std::string url() const { return server_.url("/api/v1/chat/completions"); }
  std::vector<SteadyClock::time_point> arrivals() const {
    // The copy is made under the lock, since handler threads may still be appending.
    const std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  Scripted nextReply() {
    const std::lock_guard lock(mutex_);
    // Recording and choosing under one lock gives each entry to one request only. The arrival is
    // counted first: with one entry, request 1 sees 1 <= 1 and takes script_[0], request 2 sees 2
    // > 1 and gets the default.
    arrivals_.push_back(SteadyClock::now());
    return arrivals_.size() <= script_.size() ? script_[arrivals_.size() - 1] : Scripted{};
  }

  testing_support::TestServer server_;
  mutable std::mutex mutex_;
  std::vector<Scripted> script_;
  std::vector<SteadyClock::time_point> arrivals_;
};

std::string paperList(int count) {
  std::string list = "[";
  for (int i = 1; i <= count; ++i) {
    // Paper 2 becomes ,{"title":"Paper 2","abstract":"About 2.","arxiv_id":"2501.00002"}. The
    // doubled braces are fmt's escape for single ones.
    list +=
        fmt::format(R"({}{{"title":"Paper {}","abstract":"About {}.","arxiv_id":"2501.{:05}"}})",
                    i > 1 ? "," : "", i, i, i);
  }
  return list + "]";
}

testing_support::ProcessResult runIn(const std::string& dir, const std::string& endpoint,
                                     std::vector<std::string> extra) {
  std::vector<std::string> args = {"-input-json",  "in.json", "-criteria",
                                   "criteria.txt", "-output", "out.md"};
  args.insert(args.end(), extra.begin(), extra.end());
  testing_support::ProcessOptions options;
  options.workingDirectory = dir;
  options.environment = {{"OPENROUTER_API_KEY", "sk-or-test"},
                         {"QUORLANE_OPENROUTER_URL", endpoint}};
  // A proxy set on the machine that runs the tests could otherwise come between the binary and the
  // local server.
  options.unset = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
  return testing_support::runProcess(QUORLANE_BINARY, args, options);
}

// A folder with a list of `papers` papers and the criteria.
std::unique_ptr<testing_support::ScopedTempDir> prepare(const std::string& name, int papers) {
  auto dir = std::make_unique<testing_support::ScopedTempDir>(name);
  writeTextFile(dir->file("in.json"), paperList(papers));
  writeTextFile(dir->file("criteria.txt"), "Accept odd papers.\n");
  return dir;
}

TEST(ConcurrentRun, EightAtOnceWriteTheSameReportAsOne) {
  FakeOpenRouter server;
  const auto oneDir = prepare("concurrency-1", 12);
  const std::string& one = oneDir->path();
  const auto sequential = runIn(one, server.url(), {});
  ASSERT_EQ(sequential.exitStatus, 0) << sequential.err;
  // A second folder, because both runs use the same file names and the two reports are compared
  // afterwards.
  const auto eightDir = prepare("concurrency-8", 12);
  const std::string& eight = eightDir->path();
  const auto concurrent = runIn(eight, server.url(), {"-concurrency", "8"});
  ASSERT_EQ(concurrent.exitStatus, 0) << concurrent.err;

  EXPECT_EQ(readTextFile(eight + "/out.md"), readTextFile(one + "/out.md"));
  // Two equal reports could both lack the verdicts, so one is looked up: 11 is odd and no multiple
  // of 7, hence accepted with an explanation.
  EXPECT_NE(readTextFile(one + "/out.md").find("Paper 11 \\*fits\\*"), std::string::npos);
  // Two runs of 12 papers, one request each: the unreadable reply for paper 7 is not asked for
  // again.
  EXPECT_EQ(server.arrivals().size(), 24u);
  // Each paper's three lines stand together, whatever the other slots print meanwhile.
  for (int i = 1; i <= 12; ++i) {
    const std::regex together(fmt::format(
        "Saving result for paper \"Paper {0}\" to temp_output.json\n"
        "Successfully saved result for paper \"Paper {0}\"\n"
        "Processed paper {0}/12 \\(Paper {0}\\) - Total runtime: \\d+\\.\\d\\d seconds\n",
        i));
    EXPECT_TRUE(std::regex_search(concurrent.out, together)) << i;
  }
}

TEST(ConcurrentRun, ARateLimitAndItsEndAreSaidOnceEach) {
  FakeOpenRouter server;
  server.script({{429, ""}});
  const auto temp = prepare("rate-limited", 30);
  const auto result = runIn(temp->path(), server.url(), {"-concurrency", "8"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // The group leaves out the time stamp, which differs from run to run; the dot does not match a
  // line break, so each match keeps to one line.
  const std::regex said("\\d\\d:\\d\\d:\\d\\d \\[quorlane\\] (Rate limit.*)\n");
  std::vector<std::string> lines;
  for (std::sregex_iterator it(result.err.begin(), result.err.end(), said), end; it != end; ++it) {
    lines.push_back((*it)[1]);
  }
  // Comparing the whole list also catches a message said twice or in the wrong order.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Rate limited by the endpoint (429 Too Many Requests): 4 papers at once now "
                       "(was 8)",
                       "Rate limit eased: 8 papers at once again"}));
  // A sequential run keeps its own pace and says nothing of it.
  FakeOpenRouter limited;
  limited.script({{429, ""}});
  const auto sequentialDir = prepare("rate-limited-1", 1);
  const auto sequential = runIn(sequentialDir->path(), limited.url(), {});
  // The refusal and the retry: without this check, a run that never met the 429 would pass the
  // silence test below.
  ASSERT_EQ(limited.arrivals().size(), 2u);
  ASSERT_EQ(sequential.exitStatus, 0) << sequential.err;
  EXPECT_EQ(sequential.err.find("Rate limit"), std::string::npos);
}

TEST(ConcurrentRun, RetryAfterDelaysTheNextAttempt) {
  FakeOpenRouter server;
  server.script({{429, "3"}});
  const auto temp = prepare("retry-after", 1);
  const std::string& dir = temp->path();
  const auto result = runIn(dir, server.url(), {});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const auto arrivals = server.arrivals();
  ASSERT_EQ(arrivals.size(), 2u);
  // Without the header the wait would be the 2 s of the first back-off.
  EXPECT_GE(arrivals[1] - arrivals[0], 2900ms);
  EXPECT_NE(readTextFile(dir + "/out.md").find("Paper 1 \\*fits\\*"), std::string::npos);
}

TEST(ConcurrentRun, PaceThatNotEven64SlotsCanKeepSaysToResumeAfterwards) {
  // The endpoint answers one request at a time, 0.1 s each: 32 papers take 3.2 s, so 40000 would
  // outlast the hour at any -concurrency. Once the 32nd verdict is on file it refuses the key,
  // which ends the run without dropping that verdict.
  const auto temp = prepare("pace", 40000);
  const std::string results = temp->file("temp_output.json");
  const auto filed = [&] {
    const std::string text = readTextFile(results);
    std::size_t count = 0;
    for (auto at = text.find("\"decision\""); at != std::string::npos;
         at = text.find("\"decision\"", at + 1)) {
      ++count;
    }
    return count;
  };
  // The mutex, the counter and `filed` are declared before the server, whose handler holds
  // references to them. Locals are destroyed in reverse order, so the server goes first.
  std::mutex oneAtATime;
  int answered = 0;
  testing_support::TestServer server;
  // More workers than the 64 slots, since handlers block here while they wait for the mutex or for
  // the file.
  server.routes().new_task_queue = [] { return new httplib::ThreadPool(72); };
  server.routes().Post("/api/v1/chat/completions", [&](const auto&, auto& response) {
    {
      const std::lock_guard lock(oneAtATime);
      if (answered < 32) {
        // Sleeping with the lock held is what caps the pace at ten answers a second, however many
        // slots ask. 40000 papers then need about 4000 s, more than the hour's 3600.
        std::this_thread::sleep_for(100ms);
        ++answered;
        response.set_content(R"({"choices":[{"message":{"content":"{\"decision\":\"ACCEPT\"}"}}]})",
                             "application/json");
        return;
      }
    }
    // Runs outside the locked block, so refused requests wait side by side. The bound, 6000 waits
    // of 10 ms or about a minute, turns a verdict that is never filed into a failed check instead
    // of a hang.
    for (int i = 0; i < 6000 && filed() < 32; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    response.status = 401;
    response.set_content(R"({"error":{"message":"Enough."}})", "application/json");
  });
  server.start();

  const auto result =
      runIn(temp->path(), server.url("/api/v1/chat/completions"), {"-concurrency", "64"});

  EXPECT_EQ(result.exitStatus, 1);
  // The number of papers is left open because it follows from the pace measured during the run.
  const std::regex warning(
      "\\[quorlane\\] WARNING: at this pace the one-hour evaluation limit ends the run after "
      "about \\d+ of 40000 papers, even at -concurrency 64; run the same command with -resume "
      "afterwards to judge the rest\n");
  // The console lists all 40000 papers first: only its end is shown.
  EXPECT_TRUE(std::regex_search(result.err, warning))
      << result.err.substr(result.err.size() - std::min<std::size_t>(result.err.size(), 2000));
  // Read after the process has ended: the failed run must leave its results file behind, as
  // -resume needs it.
  EXPECT_EQ(filed(), 32u);
}

}  // namespace
}  // namespace quorlane
