// Reading a list exported by a database: 50,000 RIS records with 1,500-character abstracts,
// parsed and merged as -input reads them (the goal: under 1 s). Run with
//   build/bench/intake_bench
#include "intake/intake.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string risList(int records) {
  const std::string abstract(1500, 'a');
  std::string text;
  text.reserve(static_cast<std::size_t>(records) * 1800);
  for (int i = 0; i < records; ++i) {
    const std::string n = std::to_string(i);
    text += "TY  - JOUR\r\nTI  - A study of sparse mixtures, part " + n + "\r\n";
    text += "AU  - Lovelace, Ada\r\nAU  - Turing, Alan\r\nAU  - Hopper, Grace\r\n";
    text += "AB  - " + abstract + "\r\nPY  - 2024/05/01/\r\nDO  - 10.1000/x." + n + "\r\n";
    text += "UR  - https://example.org/papers/" + n + "\r\nID  - rec" + n + "\r\nER  - \r\n\r\n";
  }
  return text;
}

void readRis(benchmark::State& state) {
  const std::string text = risList(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto loaded = quorlane::intake::parseInput(quorlane::intake::Format::ris, text);
    if (!loaded.ok() || loaded->papers.size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("the list did not read whole");
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(readRis)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
