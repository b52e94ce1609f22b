#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/openrouter.hpp"
#include "models/models.hpp"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quorlane::processor {

// Evaluates one paper: the OpenRouter client in a run, a stand-in in tests.
using Evaluate =
    std::function<quorlane::Result<std::string>(const Context::Ptr& ctx, const models::Paper& paper,
                                                std::string_view criteria, std::string_view model)>;

// Writes one progress line to standard output.
using Print = std::function<void(std::string_view line)>;

// Runs the evaluation stage: loads the papers, walks them in batches, files every verdict at
// once. Pauses and elapsed times use the clock of the context it is given.
class Processor {
 public:
  Processor(std::string modelName, int batchSize, std::shared_ptr<client::OpenRouterClient> client);
  Processor(std::string modelName, int batchSize, Evaluate evaluate, Print print);

  Status ProcessPapers(const Context::Ptr& parentCtx, const std::string& inputPath,
                       const std::string& outputPath, const std::string& criteriaPath,
                       Duration delay) const;

  const std::string modelName;
  const int batchSize;
  const Duration timeout = std::chrono::hours(1);
  const std::shared_ptr<client::OpenRouterClient> client;

 private:
  Status processBatch(const Context::Ptr& ctx, std::span<const models::Paper> papers,
                      Duration delay, TimePoint startTime, const std::string& outputPath) const;
  std::string evaluateWithRetries(const Context::Ptr& ctx, const models::Paper& paper,
                                  const std::string& criteria) const;

  Evaluate evaluate_;
  Print print_;
};

// Makes the run's one OpenRouter client; its errors pass through unchanged.
Result<std::unique_ptr<Processor>> NewProcessor(std::string modelName, int batchSize,
                                                std::string apiKey);

}  // namespace quorlane::processor
