#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/openrouter.hpp"
#include "models/models.hpp"
#include "processor/results_writer.hpp"
#include "processor/stop.hpp"
#include "processor/votes.hpp"
#include "storage/verdict_cache.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::processor {

// Evaluates one paper: the OpenRouter client in a run, a stand-in in tests.
using Evaluate =
    std::function<quorlane::Result<std::string>(const Context::Ptr& ctx, const models::Paper& paper,
                                                std::string_view criteria, std::string_view model)>;
// The same, with the usage of the reply that gave the text.
using EvaluateWithUsage = std::function<quorlane::Result<client::Answer>(
    const Context::Ptr& ctx, const models::Paper& paper, std::string_view criteria,
    std::string_view model)>;

// Whether a paper was decided before the stage (it keeps an earlier verdict, or the verdict cache
// held the answer of each of its votes) or by it.
enum class Decided { before, now };
// Hears of every paper decided, from any slot, once its verdict is filed: for a display of how
// far the stage has got. The papers that keep an earlier verdict come first.
using OnDecided = std::function<void(std::string_view decision, Decided when)>;
// Hears how many papers the rate controller lets be in evaluation at once, from any slot: after
// each change it tells of and after each paper filed, so that the climbs it does not tell of are
// heard too.
using OnAtOnce = std::function<void(int allowed)>;

// Runs the evaluation stage: loads the papers, walks them in batches with up to `concurrency`
// papers in evaluation at once, files every verdict at once and leaves each list of the results
// file in list order. Pauses and elapsed times use the clock of the context it is given.
class Processor {
 public:
  Processor(std::string modelName, int batchSize, std::shared_ptr<client::OpenRouterClient> client);
  // `console` takes the stage's console log lines; the process's console log by default.
  Processor(std::string modelName, int batchSize, Evaluate evaluate, Print print,
            Print console = {});

  // Returns the reason of a stop, unchanged, once the papers in flight are done.
  Status processPapers(const Context::Ptr& parentCtx, const std::string& inputPath,
                       const std::string& outputPath, const std::string& criteriaPath,
                       Duration delay) const;
  // The same over the papers of the list the caller holds, which it keeps: the list is not
  // loaded a second time.
  Status processPapers(const Context::Ptr& parentCtx, std::span<const models::Paper> papers,
                       const std::string& outputPath, const std::string& criteriaPath,
                       Duration delay) const;

  const std::string modelName;
  const int batchSize;
  const Duration timeout = std::chrono::hours(1);
  const std::shared_ptr<client::OpenRouterClient> client;
  int concurrency = 1;  // papers in evaluation at once
  // The models whose votes decide each paper; `modelName` alone, once, when it names none.
  Panel panel;
  // Every vote is asked with the token log-probabilities of its reply, every vote of a paper is
  // asked, and each record carries the paper's score.
  bool score = false;
  // With `score`, above 0: a paper is ACCEPT when its score reaches this, REJECT otherwise, in
  // place of the panel's rule.
  double acceptScore = 0;
  // The verdicts an earlier run of the list left: the papers they stand for keep them and are
  // not evaluated again.
  std::vector<models::Result> earlier;
  // Stops the stage from outside or from within; see StopSignal.
  const std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  // Where the spending cap is kept: once it is reached, no new paper starts. The client's meter
  // in a run; none in tests that do not set one.
  std::shared_ptr<const client::UsageMeter> usage;
  OnDecided onDecided;  // none by default
  OnAtOnce onAtOnce;    // none by default
  // Answers the votes whose questions it holds before the model is asked, and keeps every new
  // ACCEPT or REJECT once its paper is filed; none without a cache file.
  std::shared_ptr<storage::VerdictCache> cache;

 private:
  class Stage;

  Status judge(const Context::Ptr& parentCtx, TimePoint startTime,
               std::span<const models::Paper> papers, const std::string& outputPath,
               const std::string& criteriaPath, Duration delay) const;
  // Fails with a budget error once the spending cap is reached.
  Status mayStartPaper() const;

  EvaluateWithUsage evaluate_;
  Print print_;
  Print console_;
};

// Where the lines of the client and of the stage go: standard output (and, for the client's
// log, debug.log), or debug.log alone.
enum class Output { shown, quiet };

// Makes the run's one OpenRouter client, which counts into `usage` (a meter of its own when
// null); its errors pass through unchanged.
Result<std::unique_ptr<Processor>> makeProcessor(
    std::string modelName, int batchSize, std::string apiKey,
    std::shared_ptr<client::UsageMeter> usage = nullptr, Output output = Output::shown);

}  // namespace quorlane::processor
