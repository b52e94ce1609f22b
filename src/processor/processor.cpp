#include "processor/processor.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "processor/verdict.hpp"
#include "storage/store.hpp"

#include <fmt/format.h>

namespace quorlane::processor {
namespace {

constexpr int kCallsPerPaper = 3;

double secondsSince(const Clock& clock, TimePoint start) {
  return std::chrono::duration<double>(clock.now() - start).count();
}

}  // namespace

Processor::Processor(std::string modelName, int batchSize,
                     std::shared_ptr<client::OpenRouterClient> client)
    : modelName(std::move(modelName)), batchSize(batchSize), client(std::move(client)) {
  evaluate_ = [c = this->client](const Context::Ptr& ctx, const models::Paper& paper,
                                 std::string_view criteria, std::string_view model) {
    return c->EvaluatePaper(ctx, paper, criteria, model);
  };
  print_ = printOut;
}

Processor::Processor(std::string modelName, int batchSize, Evaluate evaluate, Print print)
    : modelName(std::move(modelName)),
      batchSize(batchSize),
      evaluate_(std::move(evaluate)),
      print_(std::move(print)) {}

Status Processor::ProcessPapers(const Context::Ptr& parentCtx, const std::string& inputPath,
                                const std::string& outputPath, const std::string& criteriaPath,
                                Duration delay) const {
  const TimePoint startTime = parentCtx->clock().now();
  const auto stage = Context::withTimeout(parentCtx, timeout);
  const CancelOnExit endStage(stage);

  auto papers = storage::LoadPapers(inputPath);
  if (!papers) {
    return Error::wrap("failed to load papers", std::move(papers).error());
  }
  storage::SetCriteriaPath(criteriaPath);
  if (auto created = storage::InitializeResultsFile(outputPath); !created) {
    return Error::wrap("failed to initialize results file", std::move(created).error());
  }
  const std::span<const models::Paper> all(*papers);
  const std::size_t size = batchSize > 0 ? static_cast<std::size_t>(batchSize) : 1;
  for (std::size_t i = 0; i < all.size(); i += size) {
    const auto batch = all.subspan(i, std::min(size, all.size() - i));
    if (auto done = processBatch(stage, batch, delay, startTime, outputPath); !done) {
      return Error::wrap("failed to process batch", std::move(done).error());
    }
  }
  return {};
}

std::string Processor::evaluateWithRetries(const Context::Ptr& ctx, const models::Paper& paper,
                                           const std::string& criteria) const {
  std::string lastError;
  for (int call = 1; call <= kCallsPerPaper; ++call) {
    auto text = evaluate_(ctx, paper, criteria, modelName);
    if (text) {
      return std::move(text).value();
    }
    lastError = text.error().message();
    ctx->clock().sleep_for(std::chrono::seconds(call));
  }
  return failureText(lastError);
}

Status Processor::processBatch(const Context::Ptr& ctx, std::span<const models::Paper> papers,
                               Duration delay, TimePoint startTime,
                               const std::string& outputPath) const {
  const auto batch = Context::withTimeout(ctx, timeout);
  const CancelOnExit endBatch(batch);
  auto criteria = storage::LoadCriteria();
  if (!criteria) {
    return Error::wrap("failed to load criteria", std::move(criteria).error());
  }
  Clock& clock = ctx->clock();
  for (std::size_t k = 0; k < papers.size(); ++k) {
    const models::Paper& paper = papers[k];
    Verdict verdict = readVerdict(evaluateWithRetries(batch, paper, *criteria));
    models::Result result{paper, std::move(verdict.Decision),
                          cleanExplanation(std::move(verdict.Explanation))};

    print_(fmt::format("Saving result for paper {} to {}\n", quote(paper.Title), outputPath));
    if (auto saved = storage::SaveResult(std::move(result), outputPath); !saved) {
      print_(fmt::format("Failed to save result for paper {}: {}\n", quote(paper.Title),
                         saved.error().message()));
      return Error::wrap("failed to save result", std::move(saved).error());
    }
    print_(fmt::format("Successfully saved result for paper {}\n", quote(paper.Title)));
    print_(fmt::format("Processed paper {}/{} ({}) - Total runtime: {:.2f} seconds\n", k + 1,
                       papers.size(), paper.Title, secondsSince(clock, startTime)));
    if (delay > Duration::zero()) {
      clock.sleep_for(delay);
    }
  }
  return {};
}

Result<std::unique_ptr<Processor>> NewProcessor(std::string modelName, int batchSize,
                                                std::string apiKey) {
  TRY_ASSIGN(auto client, client::NewOpenRouterClient(std::move(apiKey)));
  return std::make_unique<Processor>(std::move(modelName), batchSize, std::move(client));
}

}  // namespace quorlane::processor
