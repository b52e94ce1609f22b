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
#include "models/models.hpp"
#include "storage/results_file.hpp"
#include "storage/store.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace quorlane;
using Clock = std::chrono::steady_clock;

constexpr int kSaves = 2000;

// Text of exactly `size` bytes cut from `pattern` repeated, not splitting a UTF-8 character.
std::string textOf(std::string_view pattern, std::size_t size, int seed) {
  std::string out = fmt::format("#{} ", seed);
  while (out.size() < size) {
    out += pattern;
  }
  std::size_t cut = size;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  out.resize(cut);
  return out;
}

std::vector<models::Result> makeResults() {
  static constexpr std::string_view kTitle =
      "Sparse \"Mixture\" <Models> & C:\\paths \xE2\x80\x94 na\xC3\xAFve \xCE\xB1-Fl\xC3\xBCsse; ";
  static constexpr std::string_view kAbstract =
      "We study sparse mixtures of experts under \"load\" constraints and prove that\n"
      "routing with k < n & m > 2 experts achieves O(\\log n) regret \xE2\x80\x94 "
      "\xC3\xA9tude des r\xC3\xA9seaux, \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.\n\n";
  static constexpr std::string_view kExplanation =
      "Meets criterion 2: the paper \\*proposes\\* a \"new\" method (<50% cost & faster).\n";
  static constexpr std::string_view kDecisions[] = {"ACCEPT", "REJECT", "REJECT", "ACCEPT",
                                                    "ERROR"};
  std::vector<models::Result> results;
  for (int i = 0; i < kSaves; ++i) {
    results.push_back({.Paper = {.Title = textOf(kTitle, 100, i),
                                 .Abstract = textOf(kAbstract, 1500, i),
                                 .ArxivID = fmt::format("2401.{:05d}", i)},
                       .Decision = std::string(kDecisions[i % 5]),
                       .Explanation = textOf(kExplanation, 300, i)});
  }
  return results;
}

double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "store_bench: {}\n", what);
  std::exit(1);
}

void check(const Status& status, std::string_view what) {
  if (!status.ok()) {
    fail(fmt::format("{}: {}", what, status.error().message()));
  }
}

void rawRead(const std::string& path, std::string& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::size_t size = 0;
  for (ssize_t n; (n = ::read(fd, buffer.data() + size, buffer.size() - size)) > 0;) {
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void rawWrite(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    fail("raw write of " + path);
  }
  ::close(fd);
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
  check(storage::InitializeResultsFile(storePath), "initialize");
  models::OrganizedResults empty{.Accepted = std::vector<models::Result>{},
                                 .Rejected = std::vector<models::Result>{},
                                 .Errors = std::vector<models::Result>{}};
  storage::ResultsText doc = storage::encodeResults(empty);
  rawWrite(floorPath, doc.text);
  std::string buffer(8 << 20, '\0');
  Sequence times;
  const auto save = [&](const models::Result& result) {
    const auto start = Clock::now();
    const Status saved = storage::SaveResult(result, storePath);
    times.store.push_back(millis(Clock::now() - start));
    check(saved, "save");
  };
  const auto floor = [&] {
    const auto start = Clock::now();
    rawRead(floorPath, buffer);
    rawWrite(floorPath, doc.text);
    times.floor.push_back(millis(Clock::now() - start));
  };
  for (std::size_t i = 0; i < results.size(); ++i) {
    const models::Result& result = results[i];
    storage::applySplice(doc,
                         storage::appendSplice(doc, storage::listFor(result.Decision), result));
    if (doc.text.size() > buffer.size()) {
      buffer.resize(doc.text.size() * 2);
    }
    if (i % 2 == 0) {
      save(result);
      floor();
    } else {
      floor();
      save(result);
    }
  }
  times.finalText = std::move(doc.text);
  return times;
}

// The plain save of the last result: decode the whole file, append, encode it all again.
double timePlainLastSave(const std::vector<models::Result>& results, const std::string& path) {
  std::vector<models::Result> before(results.begin(), results.end() - 1);
  models::OrganizedResults data{.Accepted = std::vector<models::Result>{},
                                .Rejected = std::vector<models::Result>{},
                                .Errors = std::vector<models::Result>{}};
  for (const auto& result : before) {
    auto list = storage::listFor(result.Decision);
    (list == storage::ListName::accepted   ? *data.Accepted
     : list == storage::ListName::rejected ? *data.Rejected
                                           : *data.Errors)
        .push_back(result);
  }
  check(storage::detail::saveToFile(path, data), "plain setup");
  const auto start = Clock::now();
  auto loaded = storage::detail::loadResults(path);
  if (!loaded.ok()) {
    fail(loaded.error().message());
  }
  loaded->Errors->push_back(results.back());
  check(storage::detail::saveToFile(path, *loaded), "plain save");
  return millis(Clock::now() - start);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double sum(const std::vector<double>& values) {
  double total = 0;
  for (const double v : values) {
    total += v;
  }
  return total;
}

double meanOfLast(const std::vector<double>& values, std::size_t count) {
  double total = 0;
  for (std::size_t i = values.size() - count; i < values.size(); ++i) {
    total += values[i];
  }
  return total / static_cast<double>(count);
}

struct Options {
  std::string directory;
  int repetitions = 3;
};

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--directory=")) {
      options.directory = arg.substr(std::string_view("--directory=").size());
    } else if (arg.starts_with("--repetitions=")) {
      options.repetitions = std::max(1, std::atoi(argv[i] + std::strlen("--repetitions=")));
    } else if (!arg.starts_with("--benchmark_")) {
      fail(
          fmt::format("unknown option {}; usage: store_bench [--directory=DIR] "
                      "[--repetitions=N]",
                      arg));
    }
  }
  return options;
}

std::string makeDirectory(const std::string& wanted) {
  if (!wanted.empty()) {
    std::error_code error;
    std::filesystem::create_directories(wanted, error);
    if (error) {
      fail(fmt::format("cannot create {}: {}", wanted, error.message()));
    }
    return wanted;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/store_bench_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    fail("cannot create a directory under " + pattern);
  }
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  const std::string dir = makeDirectory(options.directory);
  const int repetitions = options.repetitions;
  const std::string storePath = dir + "/temp_output.json";
  const std::string floorPath = dir + "/floor.json";
  const std::vector<models::Result> results = makeResults();

  std::vector<double> lastStore, lastFloor, totalStore, totalFloor, tailStore, tailFloor, plain;
  std::size_t finalSize = 0;
  for (int run = 0; run < repetitions; ++run) {
    const Sequence times = timeSequence(results, storePath, floorPath);
    const std::vector<double>& store = times.store;
    const std::vector<double>& floor = times.floor;
    auto written = quorlane::read_file(storePath);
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
  std::error_code ignored;
  std::filesystem::remove(storePath, ignored);
  std::filesystem::remove(floorPath, ignored);
  if (options.directory.empty()) {
    std::filesystem::remove(dir, ignored);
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
