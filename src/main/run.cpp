#include "main/run.hpp"

#include "arxiv/client.hpp"
#include "base/context.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "lib/decisions.hpp"
#include "lib/markdown.hpp"
#include "main/dates.hpp"
#include "processor/processor.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace quorlane::cli {
namespace {

constexpr const char* kTempInput = "temp_input.json";
constexpr const char* kTempOutput = "temp_output.json";
constexpr const char* kPapersFile = "papers.json";
constexpr int kBatchSize = 32;

const LineLogger& log() {
  return consoleLog();
}

std::chrono::sys_days readDate(const std::string& text) {
  auto day = parseDate(text);
  if (!day) {
    log().fatal(fmt::format("Invalid date {}: {}", quote(text), day.error().message()));
  }
  return *day;
}

arxiv::Query arxivQuery(const Options& options) {
  const auto start = readDate(options.start);
  const auto end = readDate(options.end);
  return arxiv::Query{
      .Category = options.search,
      .DateRange = fmt::format("{} TO {}", formatDate(start), formatDate(end)),
      .MaxResults = options.maxResults,
      .StartOffset = 0,
  };
}

std::string formatQuery(const arxiv::Query& query) {
  return formatRecord({{"Category", query.Category},
                       {"DateRange", query.DateRange},
                       {"MaxResults", std::to_string(query.MaxResults)},
                       {"StartOffset", std::to_string(query.StartOffset)}});
}

PaperList toLLMPapers(const std::vector<arxiv::Paper>& fetched) {
  std::vector<LLMPaper> papers;
  papers.reserve(fetched.size());
  for (const arxiv::Paper& paper : fetched) {
    std::vector<std::string> authors;
    authors.reserve(paper.Authors.size());
    for (const arxiv::Author& author : paper.Authors) {
      authors.push_back(author.Name);
    }
    papers.push_back({paper.Title, paper.Summary, paper.ID, std::move(authors)});
  }
  return papers;
}

}  // namespace

PaperList loadInputPapers(const Options& options) {
  log().print(fmt::format("Loading papers from {}", options.inputJSON));
  auto content = readFile(options.inputJSON);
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
  auto client = arxiv::NewClient();
  if (!client) {
    log().fatal(fmt::format("arXiv fetch failed: {}", client.error().message()));
  }
  const arxiv::Query query = arxivQuery(options);
  log().print(fmt::format("Executing arXiv query: {}", formatQuery(query)));
  auto fetched = client->FetchPapers(query);
  if (!fetched) {
    log().fatal(fmt::format("arXiv fetch failed: {}", fetched.error().message()));
  }
  log().print(fmt::format("Retrieved {} papers from arXiv", fetched->size()));
  if (static_cast<std::int64_t>(fetched->size()) >= options.maxResults) {
    log().print(fmt::format(
        "WARNING: Retrieved maximum number of papers ({}). There may be more papers available.",
        options.maxResults));
    log().print("Use --max-results flag to retrieve more papers (up to 2000)");
  }
  PaperList papers = toLLMPapers(*fetched);
  log().print(fmt::format("Saving papers to {}", kPapersFile));
  if (auto saved = writeFile(kPapersFile, encodePaperList(papers), 0644); !saved) {
    log().fatal(fmt::format("Failed to save papers JSON: {}", saved.error().message()));
  }
  log().print(fmt::format("Successfully saved papers to {}", kPapersFile));
  return papers;
}

void handOff(const PaperList& papers) {
  log().print("Processing papers:");
  if (papers) {
    for (std::size_t i = 0; i < papers->size(); ++i) {
      log().print(fmt::format("  {}. {}", i + 1, (*papers)[i].Title));
    }
  }
  const std::string encoded = encodePaperList(papers);
  if (auto written = writeFile(kTempInput, encoded, 0644); !written) {
    log().fatal(fmt::format("Failed to save temp input JSON: {}", written.error().message()));
  }
}

void evaluateAndReport(const Options& options, std::size_t paperCount) {
  log().print("Starting LLM processing");
  const char* key = std::getenv("OPENROUTER_API_KEY");
  if (key == nullptr || *key == '\0') {
    log().fatal("OPENROUTER_API_KEY environment variable is required");
  }
  const auto processor = processor::NewProcessor(options.model, kBatchSize, key);
  log().print(fmt::format("Initialized LLM processor with model {}", options.model));
  log().print(fmt::format("Processing papers with criteria from {}", options.criteria));
  if (auto done = processor->ProcessPapers(Context::background(), kTempInput, kTempOutput,
                                           options.criteria, std::chrono::seconds(1));
      !done) {
    log().fatal(fmt::format("LLM processing failed: {}", done.error().message()));
  }
  log().print(fmt::format("LLM processing complete, results saved to {}", kTempOutput));

  log().print("Generating markdown output");
  auto decisions = lib::ProcessJSONFile(kTempOutput);
  if (!decisions) {
    log().fatal(fmt::format("Failed to process JSON: {}", decisions.error().message()));
  }
  const std::size_t judged = decisions->Accepted.size() + decisions->Rejected.size();
  log().print(fmt::format("Processed decisions: {} accepted, {} rejected",
                          decisions->Accepted.size(), decisions->Rejected.size()));
  if (judged < paperCount) {
    log().print(
        fmt::format("WARNING: {} of {} papers could not be evaluated and are not in the report",
                    paperCount - judged, paperCount));
  }
  if (auto written = lib::GenerateMarkdown(*decisions, options.output); !written) {
    log().fatal(fmt::format("Markdown generation failed: {}", written.error().message()));
  }
  log().print(fmt::format("Generated markdown output at {}", options.output));

  // A temporary file that is already gone is no reason to fail a finished run.
  (void)removeFile(kTempInput);
  (void)removeFile(kTempOutput);
  log().print("Cleaned up temporary files");
  log().print(fmt::format("Process complete. Results saved to {}", options.output));
}

int run(const Options& options) {
  const PaperList papers =
      options.usingArxiv() ? fetchArxivPapers(options) : loadInputPapers(options);
  handOff(papers);
  evaluateAndReport(options, papers ? papers->size() : 0);
  return 0;
}

}  // namespace quorlane::cli
