// Files 2000 results of realistic size one after the other, as the batch processor does, and
// sets the time of each save beside its I/O floor: a raw read of the file as it was and a raw
// write of the file as it becomes.
//
//   store_bench [--directory=DIR] [--repetitions=N]
//
// DIR (default: a new directory under $TMPDIR or /tmp) should be on the disk the tool runs on;
// the files made there are removed afterwards. Figures are the median over N runs (default 3).
// Options for Google Benchmark programs (--benchmark_*), which scripts/run-benchmarks may pass on,
// are ignored.

#include "base/files.hpp"
#include "bench_support.hpp"
#include "models/models.hpp"
#include "storage/results_file.hpp"
#include "storage/store.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace quorlane;
using namespace quorlane::bench;
using Clock = std::chrono::steady_clock;

constexpr int kSaves = 2000;

std::vector<models::Result> makeResults() {
  static constexpr std::string_view kDecisions[] = {"ACCEPT", "REJECT", "REJECT", "ACCEPT",
                                                    "ERROR"};
  std::vector<models::Result> results;
  for (int i = 0; i < kSaves; ++i) {
    results.push_back({.paper = realisticPaper(i),
                       .decision = std::string(kDecisions[i % 5]),
                       .explanation = realisticExplanation(i)});
  }
  return results;
}

struct Sequence {
  std::vector<double> store;  // each save's time, in milliseconds
  std::vector<double> floor;  // each save's floor: the file as it was read, as it becomes written
  std::string finalText;      // what the floor wrote last
};

// Files every result with the store and, in step with it, reads and writes the same files raw,
// so that both meet the same load of the machine; which goes first alternates.
Sequence timeSequence(const std::vector<models::Result>& results, const std::string& storePath,
                      const std::string& floorPath) {
  check(storage::initializeResultsFile(storePath), "initialize");
  RawResultsFile raw(floorPath);
  Sequence times;
  const auto save = [&](const models::Result& result) {
    const auto start = Clock::now();
    const Status saved = storage::saveResult(result, storePath);
    times.store.push_back(millis(Clock::now() - start));
    check(saved, "save");
  };
  const auto floor = [&] { times.floor.push_back(raw.timeReadWrite()); };
  for (std::size_t i = 0; i < results.size(); ++i) {
    const models::Result& result = results[i];
    raw.append(result);
    if (i % 2 == 0) {
      save(result);
      floor();
    } else {
      floor();
      save(result);
    }
  }
  times.finalText = raw.text();
  return times;
}

// The plain save of the last result: decode the whole file, append, encode it all again.
double timePlainLastSave(const std::vector<models::Result>& results, const std::string& path) {
  std::vector<models::Result> before(results.begin(), results.end() - 1);
  models::OrganizedResults data{.accepted = std::vector<models::Result>{},
                                .rejected = std::vector<models::Result>{},
                                .errors = std::vector<models::Result>{}};
  for (const auto& result : before) {
    auto list = storage::listFor(result.decision);
    (list == storage::ListName::accepted   ? *data.accepted
     : list == storage::ListName::rejected ? *data.rejected
                                           : *data.errors)
        .push_back(result);
  }
  check(storage::detail::saveToFile(path, data), "plain setup");
  const auto start = Clock::now();
  auto loaded = storage::detail::loadResults(path);
  if (!loaded.ok()) {
    fail(loaded.error().message());
  }
  loaded->errors->push_back(results.back());
  check(storage::detail::saveToFile(path, *loaded), "plain save");
  return millis(Clock::now() - start);
}

double meanOfLast(const std::vector<double>& values, std::size_t count) {
  double total = 0;
  for (std::size_t i = values.size() - count; i < values.size(); ++i) {
    total += values[i];
  }
  return total / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  WorkDirectory dir(options.directory);
  const int repetitions = options.repetitions;
  const std::string storePath = dir.file("temp_output.json");
  const std::string floorPath = dir.file("floor.json");
  const std::vector<models::Result> results = makeResults();

  std::vector<double> lastStore, lastFloor, totalStore, totalFloor, tailStore, tailFloor, plain;
  std::size_t finalSize = 0;
  for (int run = 0; run < repetitions; ++run) {
    const Sequence times = timeSequence(results, storePath, floorPath);
    const std::vector<double>& store = times.store;
    const std::vector<double>& floor = times.floor;
    auto written = quorlane::readFile(storePath);
    if (!written.ok() || *written != times.finalText) {
      fail("the store and the floor made different files");
    }
    finalSize = times.finalText.size();
    lastStore.push_back(store.back());
    lastFloor.push_back(floor.back());
    totalStore.push_back(sum(store));
    totalFloor.push_back(sum(floor));
    tailStore.push_back(meanOfLast(store, 100));
    tailFloor.push_back(meanOfLast(floor, 100));
    plain.push_back(timePlainLastSave(results, floorPath));
  }

  const auto row = [](std::string_view name, double store, double floor) {
    fmt::print("{:<28}{:>12.2f}{:>12.2f}{:>9.2f}x\n", name, store, floor, store / floor);
  };
  fmt::print("{} saves, final file {:.2f} MB, median of {} runs\n", kSaves,
             static_cast<double>(finalSize) / 1e6, repetitions);
  fmt::print("{:<28}{:>12}{:>12}{:>10}\n", "", "store (ms)", "floor (ms)", "ratio");
  row("2000th save", median(lastStore), median(lastFloor));
  row("mean of saves 1901-2000", median(tailStore), median(tailFloor));
  row("all 2000 saves", median(totalStore), median(totalFloor));
  fmt::print("plain decode+encode 2000th save: {:.2f} ms ({:.1f}x floor)\n", median(plain),
             median(plain) / median(lastFloor));
  return 0;
}
