// Runs the evaluation stage over 2000 papers of realistic size against a fake OpenRouter server
// on 127.0.0.1 that answers at once, with no pause between papers, and sets the tool's own cost
// (the stage's wall time less the time the server spent in its handler) beside the results
// store's I/O floor for the same run: a raw read and a raw write of each successive results
// file. Also reports the peak resident memory.
//
//   processor_bench [--directory=DIR] [--repetitions=N]
//
// DIR (default: a new directory under $TMPDIR or /tmp) should be on the disk the tool runs on;
// the files made there are removed afterwards. Times are the median over N runs (default 3);
// the memory figures are those of the first run, the one a real process makes.

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "bench_support.hpp"
#include "client/openrouter.hpp"
#include "processor/processor.hpp"
#include "storage/results_file.hpp"
#include "test_server.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorlane;
using namespace quorlane::bench;
using SteadyClock = std::chrono::steady_clock;

constexpr int kPapers = 2000;
constexpr std::string_view kModel = "nvidia/llama-3.1-nemotron-70b-instruct";

// A chat completion as OpenRouter sends it, whose content is the model's JSON verdict.
std::string chatCompletion(int i) {
  json::Writer verdict;
  verdict.beginObject()
      .member("decision", i % 2 == 0 ? "ACCEPT" : "REJECT")
      .member("explanation", realisticExplanation(i))
      .endObject();
  std::string body = fmt::format(
      R"({{"id":"gen-1759510642-J9qupM2EtKoYTfG{:05d}","provider":"Nebius","model":"{}",)"
      R"("object":"chat.completion","created":1759510642,"choices":[{{"logprobs":null,)"
      R"("finish_reason":"stop","native_finish_reason":"stop","index":0,"message":)"
      R"({{"role":"assistant","content":)",
      i, kModel);
  json::appendString(body, verdict.text());
  body += R"(,"refusal":null,"reasoning":null}}],"usage":{"prompt_tokens":612,)"
          R"("completion_tokens":96,"total_tokens":708}})";
  return body;
}

// The OpenRouter chat-completions endpoint on 127.0.0.1, answering from its own thread with
// ready-made replies, alternately ACCEPT and REJECT. Counts the time spent in its handler.
class FakeOpenRouter {
 public:
  FakeOpenRouter() {
    httplib::Server& server = http_.routes();
    for (int i = 0; i < 16; ++i) {
      replies_.push_back(chatCompletion(i));
    }
    // Without it, delayed ACKs add some 40 ms to every exchange.
    server.set_tcp_nodelay(true);
    // One connection for the whole run, as the real service keeps it.
    server.set_keep_alive_max_count(1'000'000);
    server.Post("/api/v1/chat/completions",
                [this](const httplib::Request&, httplib::Response& response) {
                  const auto start = SteadyClock::now();
                  const std::size_t n = requests_.fetch_add(1);
                  response.set_content(replies_[n % replies_.size()], "application/json");
                  handlerNs_ += std::chrono::nanoseconds(SteadyClock::now() - start).count();
                });
    http_.start();
  }
  ~FakeOpenRouter() { http_.stop(); }
  FakeOpenRouter(const FakeOpenRouter&) = delete;
  FakeOpenRouter& operator=(const FakeOpenRouter&) = delete;

  std::string endpoint() const { return http_.url("/api/v1/chat/completions"); }
  std::size_t requests() const { return requests_; }
  std::chrono::nanoseconds handlerTime() const { return std::chrono::nanoseconds(handlerNs_); }
  void reset() {
    requests_ = 0;
    handlerNs_ = 0;
  }

 private:
  testing_support::TestServer http_;
  std::vector<std::string> replies_;
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::int64_t> handlerNs_{0};
};

// The paper list file as the driver writes it, written paper by paper so that the benchmark's
// own memory stays out of the peak.
void writePaperList(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << '[';
  for (int i = 0; i < kPapers; ++i) {
    const models::Paper paper = realisticPaper(i);
    json::Writer element;
    element.beginObject()
        .member("title", paper.title)
        .member("abstract", paper.abstract)
        .member("arxiv_id", paper.arxivId)
        .key("authors")
        .beginArray()
        .string(
            "Ana Mar\xC3\xAD"
            "a L\xC3\xB3pez")
        .string("J. O'Neil")
        .endArray()
        .endObject();
    out << (i > 0 ? "," : "") << element.text();
  }
  out << ']';
  if (!out.flush()) {
    fail("cannot write " + path);
  }
}

constexpr std::string_view kCriteria =
    "Accept papers that:\n"
    "1. Propose a new method for sparse or mixture-of-experts models, or\n"
    "2. Give theoretical results on routing, load balancing or regret, and\n"
    "3. Report experiments on public benchmarks (\"GLUE\", \"MMLU\" & similar).\n"
    "Reject surveys, position papers and work on hardware <only>.\n"
    "Pr\xC3\xA9"
    "f\xC3\xA9rez les travaux reproductibles; C:\\data paths do not count.\n";

struct Memory {
  double peakMb = 0;     // the whole process's peak (ru_maxrss) until the end of the run
  double beforeMb = 0;   // resident set just before the run
  double runPeakMb = 0;  // highest resident set during the run; 0 when it cannot be told
};

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
long statusKb(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

double maxRssMb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Lets VmHWM start again from the present resident set. That may reset ru_maxrss too.
bool resetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

struct Run {
  double wallMs = 0;
  double handlerMs = 0;
  double evaluateMs = 0;  // inside evaluatePaper: the client's share, the handler's included
};

// One evaluation stage, as the driver runs it but with no pause.
Run runStage(FakeOpenRouter& server, WorkDirectory& dir, int devNull, Memory* memory) {
  server.reset();
  if (memory != nullptr) {
    memory->peakMb = maxRssMb();
    memory->beforeMb = static_cast<double>(statusKb("VmRSS")) / 1024.0;
    if (!resetPeakRss()) {
      memory->beforeMb = 0;
    }
  }
  auto client =
      client::makeOpenRouterClient("sk-or-v1-benchmark-key",
                                   client::ClientOptions{.endpoint = server.endpoint(),
                                                         .debugLogPath = dir.file("debug.log"),
                                                         .standardOutput = devNull})
          .value();
  SteadyClock::duration evaluating{};
  const processor::Processor stage(
      std::string(kModel), 32,
      [&client, &evaluating](const Context::Ptr& ctx, const models::Paper& paper,
                             std::string_view criteria, std::string_view model) {
        const auto start = SteadyClock::now();
        auto text = client->evaluatePaper(ctx, paper, criteria, model);
        evaluating += SteadyClock::now() - start;
        return text;
      },
      [devNull](std::string_view line) { writeAll(devNull, line); });
  const auto start = SteadyClock::now();
  const Status done =
      stage.processPapers(Context::background(), dir.file("temp_input.json"),
                          dir.file("temp_output.json"), dir.file("criteria.txt"), Duration::zero());
  const Run run{.wallMs = millis(SteadyClock::now() - start),
                .handlerMs = millis(server.handlerTime()),
                .evaluateMs = millis(evaluating)};
  check(done, "processPapers");
  if (server.requests() != kPapers) {
    fail(fmt::format("{} requests for {} papers", server.requests(), kPapers));
  }
  if (memory != nullptr) {
    memory->peakMb = std::max(memory->peakMb, maxRssMb());
    if (memory->beforeMb > 0) {
      memory->runPeakMb = static_cast<double>(statusKb("VmHWM")) / 1024.0;
    }
  }
  return run;
}

// The results in the order they were filed, told by the paper's place in the input.
std::vector<models::Result> filingOrder(const models::OrganizedResults& data) {
  std::vector<models::Result> order(kPapers);
  for (const auto* list : {&data.accepted, &data.rejected, &data.errors}) {
    for (const models::Result& result : list->value_or(std::vector<models::Result>{})) {
      const int i = std::atoi(result.paper.arxivId.c_str() + std::strlen("2401."));
      if (i < 0 || i >= kPapers || !order[i].paper.arxivId.empty()) {
        fail("unexpected paper " + result.paper.arxivId);
      }
      order[i] = result;
    }
  }
  return order;
}

// The floor of the run just made: the same sequence of results files, each read and written
// raw. The text is rebuilt from the final file, which it must then match byte for byte.
double timeFloor(const std::string& resultsText, const std::string& floorPath) {
  auto data = storage::decodeResults(resultsText);
  if (!data.ok()) {
    fail("results file: " + data.error().message());
  }
  if (data->accepted->size() != kPapers / 2 || data->rejected->size() != kPapers / 2) {
    fail("the run filed results other than ACCEPT and REJECT");
  }
  const std::vector<models::Result> results = filingOrder(*data);
  RawResultsFile raw(floorPath);
  double total = 0;
  for (const models::Result& result : results) {
    raw.append(result);
    total += raw.timeReadWrite();
  }
  if (raw.text() != resultsText) {
    fail("the floor rebuilt a results file other than the store's");
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  WorkDirectory dir(options.directory);
  writePaperList(dir.file("temp_input.json"));
  check(writeFile(dir.file("criteria.txt"), kCriteria), "criteria file");
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) {
    fail("cannot open /dev/null");
  }
  FakeOpenRouter server;

  Memory memory;
  std::vector<double> wall, handler, own, client, floor, ratio;
  std::size_t resultsSize = 0;
  for (int run = 0; run < options.repetitions; ++run) {
    const Run times = runStage(server, dir, devNull, run == 0 ? &memory : nullptr);
    auto text = readFile(dir.file("temp_output.json"));
    if (!text.ok()) {
      fail(text.error().message());
    }
    resultsSize = text->size();
    wall.push_back(times.wallMs);
    handler.push_back(times.handlerMs);
    own.push_back(times.wallMs - times.handlerMs);
    client.push_back(times.evaluateMs - times.handlerMs);
    floor.push_back(timeFloor(*text, dir.file("floor.json")));
    ratio.push_back(own.back() / floor.back());
  }
  ::close(devNull);

  const double ownMs = median(own);
  const double floorMs = median(floor);
  const auto row = [](std::string_view name, double total) {
    fmt::print("{:<30}{:>12.1f}{:>16.3f}\n", name, total, total / kPapers);
  };
  fmt::print("{} papers, final results file {:.2f} MB, median of {} runs\n", kPapers,
             static_cast<double>(resultsSize) / 1e6, options.repetitions);
  fmt::print("{:<30}{:>12}{:>16}\n", "", "total (ms)", "per paper (ms)");
  row("processPapers wall time", median(wall));
  row("fake server's handler", median(handler));
  row("own cost", ownMs);
  row("  in the client", median(client));
  row("  in the processor and store", ownMs - median(client));
  row("store I/O floor", floorMs);
  row("own cost above the floor", ownMs - floorMs);
  fmt::print("own cost / floor: {:.2f}x (median of the runs' ratios; goal: at most 1.50x)\n",
             median(ratio));
  fmt::print(
      "peak RSS: {:.1f} MB (goal: under 50 MB; whole process: fake server threads and the "
      "benchmark's buffers included)\n",
      memory.peakMb);
  if (memory.runPeakMb > 0) {
    fmt::print("RSS during the run: {:.1f} MB before, {:.1f} MB at the peak (+{:.1f} MB)\n",
               memory.beforeMb, memory.runPeakMb, memory.runPeakMb - memory.beforeMb);
  }
  return 0;
}
