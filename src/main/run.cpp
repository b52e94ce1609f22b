#include "main/run.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "main/dates.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace quorlane::cli {
namespace {

constexpr const char* kTempInput = "temp_input.json";

const LineLogger& log() {
  return console_log();
}

}  // namespace

PaperList loadInputPapers(const Options& options) {
  log().print(fmt::format("Loading papers from {}", options.inputJSON));
  auto content = read_file(options.inputJSON);
  if (!content) {
    log().fatal(fmt::format("Failed to read input JSON: {}", content.error().message()));
  }
  auto papers = decodePaperList(*content);
  if (!papers) {
    log().fatal(fmt::format("Failed to parse input JSON: {}", papers.error().message()));
  }
  log().print(
      fmt::format("Loaded {} papers from JSON", papers->has_value() ? (*papers)->size() : 0));
  return std::move(papers).value();
}

PaperList fetchArxivPapers(const Options& options) {
  log().print(fmt::format("Fetching papers from arXiv for category {} between {} and {}",
                          quote(options.search), options.start, options.end));
  const auto read_date = [&](const std::string& text) {
    auto day = parseDate(text);
    if (!day) {
      log().fatal(fmt::format("Invalid date {}: {}", quote(text), day.error().message()));
    }
    return *day;
  };
  const auto start = read_date(options.start);
  const auto end = read_date(options.end);
  (void)start;
  (void)end;
  log().fatal("arXiv mode is not available yet: use -input-json");
}

void handOff(const PaperList& papers) {
  log().print("Processing papers:");
  if (papers) {
    for (std::size_t i = 0; i < papers->size(); ++i) {
      log().print(fmt::format("  {}. {}", i + 1, (*papers)[i].Title));
    }
  }
  const std::string encoded = encodePaperList(papers);
  if (auto written = write_file(kTempInput, encoded, 0644); !written) {
    log().fatal(fmt::format("Failed to save temp input JSON: {}", written.error().message()));
  }
}

void evaluateAndReport(const Options&) {
  log().print("Starting LLM processing");
  const char* key = std::getenv("OPENROUTER_API_KEY");
  if (key == nullptr || *key == '\0') {
    log().fatal("OPENROUTER_API_KEY environment variable is required");
  }
  log().fatal("The evaluation stage is not available yet");
}

int run(const Options& options) {
  const PaperList papers =
      options.usingArxiv() ? fetchArxivPapers(options) : loadInputPapers(options);
  handOff(papers);
  evaluateAndReport(options);
  return 0;
}

}  // namespace quorlane::cli
