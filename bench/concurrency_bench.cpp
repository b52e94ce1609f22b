// Runs the real quorlane binary over a paper list against a fake OpenRouter server on 127.0.0.1
// whose replies come after a log-normal latency (median 0.3 s), with the one-second pause after
// each paper as in any run, and sets the wall time beside the ideal: papers × (mean latency +
// 1 s) / slots. A second scenario adds a token-bucket limit of 12 requests/s that answers 429
// with "Retry-After: 1" beyond it; its ideal is also at least papers / 12 s. Another answers a
// random 5% of the requests 429 with "Retry-After: 1"; its wall time beside that of the same
// run without refusals is the throughput the scattered refusals leave. Reports the 429
// replies, the papers filed as errors and the tool's peak resident memory.
//
//   concurrency_bench [--directory=DIR]
//
// The scenarios: 400 papers at -concurrency 32 without and with the limit, and 2000 papers at
// -concurrency 64 without it, with the scattered refusals, then with a new -cache file that
// stores every verdict. Together they take about four minutes.

#include "base/json_writer.hpp"
#include "bench_support.hpp"
#include "test_server.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorlane;
using namespace quorlane::bench;
using SteadyClock = std::chrono::steady_clock;

// How the fake refuses: never, beyond a token bucket, or a random share of all requests.
enum class Refusals { none, tokenBucket, scattered };

struct Scenario {
  const char* name;
  int papers;
  int slots;
  Refusals refusals;
  bool cached = false;  // with a new -cache file, which stores every verdict
};

std::string chatCompletion(int i) {
  const std::string verdict =
      fmt::format(R"({{"decision": "{}", "explanation": "Paper {} fits the criteria."}})",
                  i % 2 == 0 ? "ACCEPT" : "REJECT", i);
  std::string body = fmt::format(
      R"({{"id":"gen-{}","choices":[{{"index":0,"message":{{"role":"assistant","content":)", i);
  json::appendString(body, verdict);
  return body + R"(}}],"usage":{"prompt_tokens":612,"completion_tokens":96,"total_tokens":708}})";
}

// The chat-completions endpoint: replies after a log-normal latency; with a limit, a token
// bucket of 12 requests/s refuses what goes beyond it at once; with scattered refusals, a
// random 5% of the requests are refused at once, as a provider behind a router does under load.
class FakeOpenRouter {
 public:
  FakeOpenRouter() {
    httplib::Server& server = http_.routes();
    server.new_task_queue = [] { return new httplib::ThreadPool(128); };
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1'000'000);
    server.set_keep_alive_timeout(30);
    server.Post("/api/v1/chat/completions",
                [this](const httplib::Request&, httplib::Response& res) {
                  const auto wait = admit();
                  if (!wait) {
                    res.status = 429;
                    res.set_header("Retry-After", "1");
                    res.set_content(R"({"error":{"message":"Rate limit exceeded","code":429}})",
                                    "application/json");
                    return;
                  }
                  std::this_thread::sleep_for(*wait);
                  res.set_content(chatCompletion(served_++), "application/json");
                });
    http_.start();
  }
  ~FakeOpenRouter() { http_.stop(); }
  FakeOpenRouter(const FakeOpenRouter&) = delete;
  FakeOpenRouter& operator=(const FakeOpenRouter&) = delete;

  void reset(Refusals refusals) {
    const std::lock_guard lock(mutex_);
    refusals_ = refusals;
    tokens_ = kBucket;
    refilled_ = SteadyClock::now();
    requests_ = refused_ = 0;
    latencySum_ = 0;
    served_ = 0;
  }
  std::string url() const { return http_.url("/api/v1/chat/completions"); }
  int requests() const { return requests_; }
  int refused() const { return refused_; }
  double meanLatency() const {
    const std::lock_guard lock(mutex_);
    return served_ > 0 ? latencySum_ / served_ : 0;
  }

 private:
  static constexpr double kRate = 12;  // requests per second
  static constexpr double kBucket = 12;
  static constexpr double kScatteredShare = 0.05;

  // The latency of an admitted request, or none for a refused one.
  std::optional<std::chrono::duration<double>> admit() {
    const std::lock_guard lock(mutex_);
    ++requests_;
    if (refusals_ == Refusals::scattered && share_(random_) < kScatteredShare) {
      ++refused_;
      return std::nullopt;
    }
    if (refusals_ == Refusals::tokenBucket) {
      const auto now = SteadyClock::now();
      tokens_ = std::min(kBucket,
                         tokens_ + kRate * std::chrono::duration<double>(now - refilled_).count());
      refilled_ = now;
      if (tokens_ < 1) {
        ++refused_;
        return std::nullopt;
      }
      tokens_ -= 1;
    }
    const double latency = latency_(random_);
    latencySum_ += latency;
    return std::chrono::duration<double>(latency);
  }

  testing_support::TestServer http_;
  mutable std::mutex mutex_;
  std::mt19937 random_{20240115};
  std::lognormal_distribution<double> latency_{std::log(0.3), 0.5};
  std::uniform_real_distribution<double> share_{0.0, 1.0};
  Refusals refusals_ = Refusals::none;
  double tokens_ = kBucket;
  SteadyClock::time_point refilled_ = SteadyClock::now();
  int requests_ = 0;
  int refused_ = 0;
  double latencySum_ = 0;
  std::atomic<int> served_{0};
};

struct Outcome {
  double wallSeconds = 0;
  double peakMb = 0;
  int judged = 0;     // accepted plus rejected, from the console log
  int rateLines = 0;  // console lines that tell of a cut or of the return to the maximum
};

// Runs the binary in `dir` and waits for it.
Outcome runTool(WorkDirectory& dir, const FakeOpenRouter& server, int slots, bool cached) {
  const std::string out = dir.file("stdout.txt");
  const std::string err = dir.file("stderr.txt");
  for (const char* made : {"debug.log", "out.md", "temp_input.json", "temp_output.json", "cache.db",
                           "cache.db-wal", "cache.db-shm"}) {
    (void)dir.file(made);
  }
  const std::string slotsText = std::to_string(slots);
  const auto start = SteadyClock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string here = out.substr(0, out.rfind('/'));
    if (::chdir(here.c_str()) != 0) {
      ::_exit(127);
    }
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
    ::setenv("OPENROUTER_API_KEY", "sk-or-v1-benchmark-key", 1);
    ::setenv("QUORLANE_OPENROUTER_URL", server.url().c_str(), 1);
    ::execl(QUORLANE_BINARY, "quorlane", "-input-json", "in.json", "-criteria", "criteria.txt",
            "-output", "out.md", "-concurrency", slotsText.c_str(), cached ? "-cache" : nullptr,
            "cache.db", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child) {
    fail("cannot run " QUORLANE_BINARY);
  }
  Outcome outcome;
  outcome.wallSeconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  outcome.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  std::ifstream log(err);
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  std::smatch counts;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      !std::regex_search(text, counts,
                         std::regex("Processed decisions: (\\d+) accepted, (\\d+) rejected"))) {
    fail("the run failed:\n" + text.substr(text.size() > 2000 ? text.size() - 2000 : 0));
  }
  outcome.judged = std::stoi(counts[1]) + std::stoi(counts[2]);
  const std::regex rateLine("\\[quorlane\\] Rate limit");
  outcome.rateLines = static_cast<int>(std::distance(
      std::sregex_iterator(text.begin(), text.end(), rateLine), std::sregex_iterator()));
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  FakeOpenRouter server;
  const Scenario scenarios[] = {
      {"latency", 400, 32, Refusals::none},
      {"latency + 12 req/s", 400, 32, Refusals::tokenBucket},
      {"latency", 2000, 64, Refusals::none},
      {"latency + 5% 429s", 2000, 64, Refusals::scattered},
      {"latency + cache", 2000, 64, Refusals::none, true},
  };
  fmt::print("{:<20} {:>6} {:>5} {:>8} {:>8} {:>6} {:>8} {:>8} {:>6} {:>8} {:>6}\n", "scenario",
             "papers", "slots", "wall s", "ideal s", "ratio", "requests", "429s", "errors",
             "peak MB", "lines");
  double withoutRefusals = 0;  // wall time of the latest run without refusals and cache
  for (const Scenario& s : scenarios) {
    WorkDirectory dir(options.directory);
    {
      std::ofstream(dir.file("in.json")) << paperList(s.papers);
      std::ofstream(dir.file("criteria.txt")) << "Accept papers on sparse models.\n";
    }
    server.reset(s.refusals);
    const Outcome outcome = runTool(dir, server, s.slots, s.cached);
    double ideal = s.papers * (server.meanLatency() + 1.0) / s.slots;
    if (s.refusals == Refusals::tokenBucket) {
      ideal = std::max(ideal, s.papers / 12.0);
    }
    fmt::print("{:<20} {:>6} {:>5} {:>8.1f} {:>8.1f} {:>6.2f} {:>8} {:>8} {:>6} {:>8.1f} {:>6}\n",
               s.name, s.papers, s.slots, outcome.wallSeconds, ideal, outcome.wallSeconds / ideal,
               server.requests(), server.refused(), s.papers - outcome.judged, outcome.peakMb,
               outcome.rateLines);
    if (s.refusals == Refusals::none && !s.cached) {
      withoutRefusals = outcome.wallSeconds;
    }
    if (s.refusals == Refusals::scattered && withoutRefusals > 0) {
      fmt::print("  throughput with scattered 429s: {:.0f}% of the run without them\n",
                 100 * withoutRefusals / outcome.wallSeconds);
    }
    std::fflush(stdout);
  }
  return 0;
}
