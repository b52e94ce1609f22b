// Runs the real quorlane binary at review scale: a list of 2,000 and one of 50,000 papers (title
// 100 B, abstract 1.5 KB) at -concurrency 64 against a fake OpenRouter server on 127.0.0.1 that
// answers at once: judged, judged again with a new -cache file, then answered wholly from that
// cache. For each run it prints the wall time, the tool's CPU time per paper, the bytes it
// wrote (wchar of /proc/PID/io) beside what such a run must write at least, its peak resident
// memory beside the size of its paper list, and its voluntary context switches per paper.
//
//   scale_bench [--directory=DIR] [--papers=N]
//
// --papers sets the size of the large list (50000 by default). The judged runs keep the
// one-second pause after each paper, so each large one takes about 50000 / 64 s (13 minutes).
//
// What a run must write at least: each file it writes once at its final size (temp_input.json,
// temp_output.json before its removal, the report, debug.log) and what it prints.

#include "base/json_writer.hpp"
#include "bench_support.hpp"
#include "storage/results_file.hpp"
#include "test_server.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorlane;
using namespace quorlane::bench;
using SteadyClock = std::chrono::steady_clock;

std::string verdictOf(int i) {
  return fmt::format(R"({{"decision": "{}", "explanation": "Paper {} fits the criteria."}})",
                     i % 2 == 0 ? "ACCEPT" : "REJECT", i);
}

// Answers every chat completion at once; the paper's number is read from its arXiv id.
class FastOpenRouter {
 public:
  FastOpenRouter() {
    httplib::Server& server = http_.routes();
    server.new_task_queue = [] { return new httplib::ThreadPool(128); };
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1'000'000);
    server.set_keep_alive_timeout(30);
    server.Post("/api/v1/chat/completions", [this](const httplib::Request& req,
                                                   httplib::Response& res) {
      ++requests_;
      const std::size_t at = req.body.find("2401.");
      const int i = at == std::string::npos ? 0 : std::atoi(req.body.c_str() + at + 5);
      std::string body = fmt::format(
          R"({{"id":"gen-{}","choices":[{{"index":0,"message":{{"role":"assistant","content":)", i);
      json::appendString(body, verdictOf(i));
      body += R"(}}],"usage":{"prompt_tokens":612,"completion_tokens":96,"total_tokens":708}})";
      res.set_content(body, "application/json");
    });
    http_.start();
  }
  std::string url() const { return http_.url("/api/v1/chat/completions"); }
  int takeRequests() { return requests_.exchange(0); }

 private:
  testing_support::TestServer http_;
  std::atomic<int> requests_{0};
};

// The results file the run leaves just before it removes it: every paper with its verdict.
std::uint64_t finalResultsSize(int count) {
  models::OrganizedResults data{.accepted = std::vector<models::Result>{},
                                .rejected = std::vector<models::Result>{},
                                .errors = std::vector<models::Result>{}};
  for (int i = 0; i < count; ++i) {
    models::Result record{realisticPaper(i), i % 2 == 0 ? "ACCEPT" : "REJECT",
                          fmt::format("Paper {} fits the criteria.", i)};
    (i % 2 == 0 ? data.accepted : data.rejected)->push_back(std::move(record));
  }
  return storage::encodeResults(data).text.size();
}

std::uint64_t sizeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// The wchar line of /proc/PID/io: every byte the process handed to write(2) and its kin.
std::uint64_t bytesWritten(pid_t pid) {
  std::ifstream io(fmt::format("/proc/{}/io", pid));
  for (std::string line; std::getline(io, line);) {
    if (line.starts_with("wchar: ")) {
      return std::stoull(line.substr(7));
    }
  }
  return 0;
}

struct Outcome {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  double peakMb = 0;
  std::uint64_t written = 0;
  long voluntarySwitches = 0;
  std::uint64_t floor = 0;  // what the run must write at least, but the results file
};

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs the binary in `dir` and waits for it.
Outcome runTool(WorkDirectory& dir, const FastOpenRouter& server, bool cached) {
  const std::string out = dir.file("stdout.txt");
  const std::string err = dir.file("stderr.txt");
  for (const char* made : {"debug.log", "out.md", "cache.db", "cache.db-wal", "cache.db-shm"}) {
    (void)dir.file(made);
  }
  (void)::unlink(dir.file("debug.log").c_str());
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
            "-output", "out.md", "-concurrency", "64", cached ? "-cache" : nullptr, "cache.db",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  siginfo_t info{};
  // Waited for without reaping, so that its /proc entry can still be read.
  if (child < 0 || ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0) {
    fail("cannot run " QUORLANE_BINARY);
  }
  Outcome outcome;
  outcome.wallSeconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  outcome.written = bytesWritten(child);
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) {
    fail("cannot reap " QUORLANE_BINARY);
  }
  outcome.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  outcome.peakMb = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;
  outcome.voluntarySwitches = usage.ru_nvcsw;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream log(err);
    std::stringstream text;
    text << log.rdbuf();
    const std::string tail = text.str();
    fail("the run failed:\n" + tail.substr(tail.size() > 2000 ? tail.size() - 2000 : 0));
  }
  // temp_input.json holds the list as read; the run writes it once.
  outcome.floor = sizeOf(dir.file("in.json")) + sizeOf(dir.file("out.md")) +
                  sizeOf(dir.file("debug.log")) + sizeOf(out) + sizeOf(err);
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  const int large = options.papers > 0 ? options.papers : 50000;
  FastOpenRouter server;
  fmt::print("{:<8} {:>6} {:>8} {:>8} {:>10} {:>10} {:>7} {:>8} {:>8} {:>6} {:>9}\n", "run",
             "papers", "requests", "wall s", "CPU ms/pp", "written MB", "min MB", "x min",
             "peak MB", "x list", "vcsw/pp");
  for (const int papers : {2000, large}) {
    WorkDirectory dir(options.directory);
    {
      std::ofstream(dir.file("in.json")) << paperList(papers);
      std::ofstream(dir.file("criteria.txt")) << "Accept papers on sparse models.\n";
    }
    const double listMb = static_cast<double>(sizeOf(dir.file("in.json"))) / 1e6;
    const double resultsMb = static_cast<double>(finalResultsSize(papers)) / 1e6;
    // Judged without a cache, judged again into a new cache, and answered from that cache.
    for (const char* run : {"judged", "caching", "cached"}) {
      const Outcome outcome = runTool(dir, server, run != std::string_view("judged"));
      const double writtenMb = static_cast<double>(outcome.written) / 1e6;
      const double floorMb = static_cast<double>(outcome.floor) / 1e6 + resultsMb;
      fmt::print(
          "{:<8} {:>6} {:>8} {:>8.2f} {:>10.3f} {:>10.1f} {:>7.1f} {:>8.2f} {:>8.1f} {:>6.2f} "
          "{:>9.2f}\n",
          run, papers, server.takeRequests(), outcome.wallSeconds,
          outcome.cpuSeconds * 1000 / papers, writtenMb, floorMb, writtenMb / floorMb,
          outcome.peakMb, outcome.peakMb / listMb,
          static_cast<double>(outcome.voluntarySwitches) / papers);
      std::fflush(stdout);
    }
  }
  return 0;
}
