// Reading a large labels file and matching it to a run's papers: 200,000 CSV rows against 2,000
// papers, the whole of what -labels adds before the first request and after the report.
//
//   ./build/bench/screening_bench
//
// The file is written once to a new directory under $TMPDIR or /tmp (removed afterwards), in the
// shape of a screening tool's export: record_id, arxiv_id (every other row; the rest are matched
// by title), title, authors, label_included, and with /1 an abstract of about 1,200 characters,
// which makes a file of some 280 MB. Counters: file_MB, rows_per_s, and peak_RSS_MB, the
// largest resident set of the whole process so far (the file is written in pieces, so it is
// the reading and matching that sets it). The targets: under 0.5 s and under 150 MB.

#include "screening/labels.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <csv.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace quorlane;

constexpr int kRows = 200'000;
constexpr int kPapers = 2'000;

std::string titleOf(int i) {
  return fmt::format(
      "Towards na\xC3\xAFve, \"robust\" screening of paper {} \xE2\x80\x94 a study of "
      "recall, precision and work saved in systematic reviews",
      i);
}

// A CSV field in quotes, its quotes doubled.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    out += c;
    if (c == '"') {
      out += '"';
    }
  }
  return out + '"';
}

// A temporary directory of its own, removed with the benchmark.
class BenchDir {
 public:
  BenchDir() {
    const char* root = std::getenv("TMPDIR");
    std::string pattern = std::string(root != nullptr && *root != '\0' ? root : "/tmp") +
                          "/quorlane-screening-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

BenchDir& benchDir() {
  static BenchDir dir;
  return dir;
}

// Writes the labels file row by row, so that writing it leaves the resident set small.
const std::string& labelsFile(bool withAbstracts) {
  static std::string paths[2];
  std::string& path = paths[withAbstracts ? 1 : 0];
  if (!path.empty()) {
    return path;
  }
  path = benchDir().path() + (withAbstracts ? "/labels-abstracts.csv" : "/labels.csv");
  std::ofstream out(path, std::ios::binary);
  out << "record_id,arxiv_id,title,authors," << (withAbstracts ? "abstract," : "")
      << "label_included\r\n";
  const std::string abstract = [] {
    std::string text = "\"We measure how often \"\"relevant\"\" papers are lost, in a screening";
    while (text.size() < 1200) {
      text += " of titles and abstracts, with criteria written by hand, 97.8% recall";
    }
    return text + ".\"";
  }();
  for (int i = 0; i < kRows; ++i) {
    out << i + 1 << ',' << (i % 2 == 0 ? fmt::format("http://arxiv.org/abs/2401.{:06}v2", i) : "")
        << ',' << quoted(titleOf(i)) << ",\"A. Author, B. Author\",";
    if (withAbstracts) {
      out << abstract << ',';
    }
    out << (i % 40 == 0 ? "1" : i % 7 == 0 ? "" : "0") << "\r\n";
  }
  return path;
}

// The run's papers: a quarter matched by id, a quarter by title, half in no row.
const std::vector<models::Paper>& papers() {
  static const std::vector<models::Paper> kList = [] {
    std::vector<models::Paper> out;
    for (int i = 0; i < kPapers; ++i) {
      const int row = i * 50;
      if (i % 4 == 0) {
        out.push_back({titleOf(row), "", fmt::format("2401.{:06}", row)});
      } else if (i % 4 == 1) {
        out.push_back({titleOf(row + 1), "", ""});
      } else {
        out.push_back({titleOf(kRows + i), "", fmt::format("2402.{:06}", i)});
      }
    }
    return out;
  }();
  return kList;
}

double peakResidentMb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void bmReadAndMatchLabels(benchmark::State& state) {
  const std::string& path = labelsFile(state.range(0) != 0);
  std::size_t labelled = 0;
  for (auto _ : state) {
    auto labels = screening::readLabels(path);
    if (!labels.ok()) {
      state.SkipWithError(labels.error().message().c_str());
      return;
    }
    const screening::PaperLabels matched = screening::labelPapers(*labels, papers());
    labelled = matched.labelled();
    benchmark::DoNotOptimize(matched);
  }
  // Of the 1,000 papers with a row, those whose row is unlabelled (every 7th) have no label.
  if (labelled < 800 || labelled > 1000) {
    state.SkipWithError("the papers did not match their rows");
    return;
  }
  const auto fileBytes = static_cast<double>(std::filesystem::file_size(path));
  state.counters["file_MB"] = fileBytes / 1e6;
  state.counters["rows_per_s"] =
      benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["labelled"] = static_cast<double>(labelled);
  state.counters["peak_RSS_MB"] = peakResidentMb();
}
BENCHMARK(bmReadAndMatchLabels)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// libcsv alone over the same file, with callbacks that do nothing: the floor of the reading.
void bmLibcsvWithEmptyCallbacks(benchmark::State& state) {
  const std::string& path = labelsFile(state.range(0) != 0);
  std::vector<char> buffer(1 << 16);
  for (auto _ : state) {
    csv_parser parser{};
    csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    for (std::size_t got = 0; (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) {
      csv_parse(
          &parser, buffer.data(), got, [](void*, std::size_t, void*) {}, [](int, void*) {},
          nullptr);
    }
    csv_fini(
        &parser, [](void*, std::size_t, void*) {}, [](int, void*) {}, nullptr);
    std::fclose(file);
    csv_free(&parser);
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(bmLibcsvWithEmptyCallbacks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
