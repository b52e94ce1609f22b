#include "processor/processor.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "client/usage.hpp"
#include "processor/failure_policy.hpp"
#include "processor/pace.hpp"
#include "processor/rate.hpp"
#include "processor/scheduler.hpp"
#include "processor/verdict.hpp"
#include "processor/votes.hpp"
#include "storage/results_file.hpp"
#include "storage/resume.hpp"
#include "storage/store.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <span>
#include <vector>

namespace quorlane::processor {
namespace {

constexpr int kCallsPerPaper = 3;
// The pace of a run is judged once this many papers are filed.
constexpr std::size_t kPaceSample = 32;

// What the papers of one batch share: the criteria text, read when its first paper starts and
// released when its last paper is done, and the batch context.
struct Batch {
  Context::Ptr ctx;
  std::string criteria;
  std::size_t unfinished = 0;  // papers of the batch to evaluate that are not done
};

// How a paper's calls ended: the text to file, and the last rejection when every call was
// rejected as such. A text that answers the question comes from the cache, with the cost its
// reply reported when it was asked, or from the model with the usage of its reply; the failure
// text from neither.
struct Evaluation {
  std::string text;
  std::optional<Error> rejection;
  bool fromCache = false;
  std::optional<client::Usage> answered;
  std::optional<double> storedCost;
  std::optional<double> acceptProbability;  // from the reply's log-probabilities, or the cache
};

// The member of a stored answer that keeps the probability of ACCEPT its reply gave.
constexpr std::string_view kStoredScore = "score";

// The answer as the cache keeps it: the evaluation text (a compact JSON object) with the
// probability of ACCEPT as its last member, when there is one.
std::string storedAnswer(const Evaluation& evaluation) {
  const std::string& text = evaluation.text;
  if (!evaluation.acceptProbability || text.empty() || text.back() != '}') {
    return text;
  }
  json::Writer number;
  number.number(*evaluation.acceptProbability);
  const bool empty = trimSpace(std::string_view(text).substr(0, text.size() - 1)).ends_with('{');
  return fmt::format("{}{}\"{}\":{}}}", std::string_view(text).substr(0, text.size() - 1),
                     empty ? "" : ",", kStoredScore, number.text());
}

// The probability of ACCEPT a stored answer keeps; none when it keeps none.
std::optional<double> storedProbability(std::string_view answer) {
  auto value = json::parseExactlyOne(answer);
  if (!value.ok()) {
    return std::nullopt;
  }
  std::optional<double> probability;
  const json::Value* member = value->find(kStoredScore);
  if (member == nullptr || !json::readNumber(*member, probability, "score").ok() || !probability ||
      !(*probability >= 0 && *probability <= 1)) {
    return std::nullopt;
  }
  return probability;
}

// What the verdict cache learns of a vote once its paper is filed: the vote's question and how
// it was answered, with the decision read from the answer.
struct Answered {
  storage::VerdictKey question;
  Evaluation evaluation;
  std::string decision;
};

// One vote as cast: its verdict with the explanation cleaned, whether it sent a request, and
// its calls' rejection as in Evaluation, what it spent; for the cache, how it was answered.
struct Cast {
  Verdict verdict;
  std::optional<double> acceptProbability;
  bool sent = false;
  std::optional<Error> rejection;
  client::UsageTotals spent;
  std::optional<Answered> answered;  // with a cache only
};

// A paper's record once its votes decided it; `rejection` when every call of every vote was
// rejected as such.
struct DecidedPaper {
  models::Result result;
  bool lastVoteSent = false;
  std::optional<Error> rejection;
  std::vector<Answered> answered;  // one per vote, with a cache only
};

bool isVerdict(std::string_view decision) {
  return decision == "ACCEPT" || decision == "REJECT";
}

// The panel a stage asks: the processor's, or its model alone when it names none.
Panel panelOf(const Processor& processor) {
  Panel panel = processor.panel;
  if (panel.models.empty()) {
    panel.models = {processor.modelName};
  }
  panel.votesPerModel = std::max(panel.votesPerModel, 1);
  return panel;
}

}  // namespace

// One run of the evaluation stage over a loaded paper list.
class Processor::Stage {
 public:
  Stage(const Processor& processor, std::span<const models::Paper> papers,
        const Context::Ptr& stageCtx, TimePoint startTime, const std::string& outputPath,
        Duration delay)
      : processor_(processor),
        papers_(papers),
        panel_(panelOf(processor)),
        batchSize_(processor.batchSize > 0 ? static_cast<std::size_t>(processor.batchSize) : 1),
        stageCtx_(stageCtx),
        delay_(delay),
        clock_(stageCtx->clock()),
        startTime_(startTime),
        writer_(outputPath, processor.print_, clock_, startTime) {
    batches_.resize((papers.size() + batchSize_ - 1) / batchSize_);
  }

  // Files the verdicts kept from an earlier run as the results file's first snapshot, each list
  // in list order, and leaves the other papers to evaluate.
  Status keep(const std::vector<models::Result>& earlier) {
    const auto kept = storage::matchEarlierVerdictIndices(papers_, earlier);
    for (std::size_t index = 0; index < papers_.size(); ++index) {
      if (!kept[index]) {
        todo_.push_back(index);
        ++batches_[index / batchSize_].unfinished;
        continue;
      }
      writer_.keep(index, earlier[*kept[index]]);
      tell(earlier[*kept[index]].decision, Decided::before);
    }
    return writer_.begin();
  }

  Status run(RateController& rate) {
    rate_ = &rate;
    StopSignal& stop = *processor_.stop;
    Scheduler scheduler(processor_.concurrency, rate, stop);
    scheduler.run(
        todo_.size(), [this](std::size_t job) { return prepare(todo_[job]); },
        [this](std::size_t job) { evaluateAndFile(todo_[job], job); });
    // Until the whole file is written, the snapshot and its journal hold every verdict, and
    // the report is put in list order from them all the same.
    if (Status whole = writer_.finish(); !whole.ok()) {
      processor_.console_(fmt::format("WARNING: {} could not be put in list order ({})",
                                      writer_.path(), whole.error().message()));
    }
    if (processor_.score && anyAnswer_ && !anyProbability_) {
      processor_.console_(
          "WARNING: the endpoint returned no log-probabilities; scores are the share of ACCEPT "
          "votes");
    }
    if (const std::size_t aside = writer_.inFallbackFile(); aside > 0) {
      processor_.console_(
          fmt::format("WARNING: {} verdicts could not be saved in {} and are in {}.fallback", aside,
                      writer_.path(), writer_.path()));
    }
    if (auto why = stop.reason()) {
      return *std::move(why);
    }
    return {};
  }

 private:
  // No paper starts once the spending cap is reached. The first paper of a batch to start makes
  // the batch context and reads the criteria.
  Status prepare(std::size_t index) {
    TRY(processor_.mayStartPaper());
    Batch& batch = batches_[index / batchSize_];
    if (batch.ctx) {
      return {};
    }
    batch.ctx = Context::withTimeout(stageCtx_, processor_.timeout);
    TRY_ASSIGN(batch.criteria, wrap(wrap(storage::loadCriteria(), "failed to load criteria"),
                                    "failed to process batch"));
    return {};
  }

  // Paper `index` of the list, the paper number `started` (from 0) to start in this stage.
  void evaluateAndFile(std::size_t index, std::size_t started) {
    Batch& batch = batches_[index / batchSize_];
    const Finish finish{*this, batch};
    auto decided = decide(batch, papers_[index]);
    if (!decided) {
      return;  // dropped by a stop, or left undecided by one
    }
    const std::string decision = decided->result.decision;
    const std::size_t first = index / batchSize_ * batchSize_;
    auto filed = writer_.file(index, index - first, std::min(batchSize_, papers_.size() - first),
                              std::move(decided->result));
    if (!filed) {
      processor_.stop->stop(Error::wrap("failed to process batch", std::move(filed).error()),
                            InFlight::cancel);
      return;
    }
    const bool fromCache = remember(decided->answered);
    tellAtOnce();
    // A paper the cache answered took no time of the stage, as one that kept its verdict.
    tell(decision, fromCache ? Decided::before : Decided::now);
    if (*filed == kPaceSample) {
      warnOfPace();
    }
    const Error* rejection = decided->rejection ? &*decided->rejection : nullptr;
    if (auto why = failures_.paperFiled(started, rejection)) {
      processor_.stop->stop(*std::move(why), InFlight::cancel);
      return;
    }
    if (decided->lastVoteSent && !processor_.stop->stopped()) {
      pause(delay_);
    }
  }

  // Asks the panel's votes in rounds until the outcome is settled (or, when every vote is
  // asked, until all are in), pausing after each vote that sent a request but the last; the
  // pause after the last one follows its filing. None when a stop drops the paper or keeps
  // its remaining votes from being asked.
  std::optional<DecidedPaper> decide(const Batch& batch, const models::Paper& paper) {
    Tally tally(panel_.rule());
    std::vector<models::Vote> votes;
    std::vector<std::optional<double>> shares;  // what each vote gives the score
    std::vector<Answered> answered;
    std::optional<Error> rejection;
    bool everyVoteRejected = true;
    for (int n = 0; n < panel_.total(); ++n) {
      if (n > 0 && !mayAskAnotherVote()) {
        return std::nullopt;
      }
      auto cast = vote(batch, paper, panel_.modelOf(n), panel_.roundOf(n));
      if (!cast) {
        return std::nullopt;
      }
      if (cast->answered) {
        keep(*cast->answered);
        answered.push_back(*std::move(cast->answered));
      }
      everyVoteRejected = everyVoteRejected && cast->rejection.has_value();
      if (cast->rejection) {
        rejection = std::move(cast->rejection);
      }
      tally.add(cast->verdict.decision);
      shares.push_back(voteShare(cast->verdict.decision, cast->acceptProbability));
      votes.push_back({panel_.modelOf(n), std::move(cast->verdict.decision),
                       std::move(cast->verdict.explanation)});
      if (panel_.askEvery) {
        // Kept for measuring each setup the panel could be.
        votes.back().requests = cast->spent.requests;
        votes.back().credits = cast->spent.cost;
      }
      // A score takes every vote, as does measuring each setup.
      const bool everyVote = panel_.askEvery || processor_.score;
      const bool last = tally.asked() == panel_.total() || (!everyVote && tally.settled());
      if (last) {
        return DecidedPaper{recordOf(paper, *tally.settled(), std::move(votes), shares), cast->sent,
                            everyVoteRejected ? std::move(rejection) : std::nullopt,
                            std::move(answered)};
      }
      if (cast->sent && !processor_.stop->stopped()) {
        pause(delay_);
      }
    }
    return std::nullopt;  // a panel without votes decides nothing
  }

  // The paper's record: decided by the panel's rule, or with a score threshold by the score.
  models::Result recordOf(const models::Paper& paper, std::string_view decision,
                          std::vector<models::Vote> votes,
                          const std::vector<std::optional<double>>& shares) const {
    std::optional<std::size_t> explaining;
    const bool byScore = processor_.score && processor_.acceptScore > 0;
    if (byScore) {
      const ScoredDecision scored = decideByScore(shares, processor_.acceptScore);
      decision = scored.decision;
      explaining = scored.explaining;
    }
    models::Result record;
    if (panel_.single()) {
      record = {paper, byScore ? std::string(decision) : std::move(votes.front().decision),
                std::move(votes.front().explanation)};
    } else {
      record = panelResult(paper, decision, std::move(votes), explaining);
    }
    if (processor_.score) {
      record.score = scoreOf(shares);
    }
    return record;
  }

  // A vote after a paper's first asks for more: none once the stage stops or the spending cap
  // is reached, and the paper is then left unfiled.
  bool mayAskAnotherVote() {
    StopSignal& stop = *processor_.stop;
    if (stop.stopped()) {
      return false;
    }
    if (Status budget = processor_.mayStartPaper(); !budget) {
      stop.stop(std::move(budget).error(), InFlight::finish);
      return false;
    }
    return true;
  }

  // One vote: a whole judgement of the paper by `model`, as a single verdict is reached: the
  // cache's answer to the question, else up to three calls; then the verdict read and cleaned
  // from the text. `number` is the vote's number for its model. None when a stop drops it.
  std::optional<Cast> vote(const Batch& batch, const models::Paper& paper, const std::string& model,
                           int number) {
    // Past the stage deadline every call fails at once: such a vote is cast without them.
    const auto expired = stageCtx_->err();
    const bool dead = expired && expired->isDeadline();
    const client::UsageTap tap;
    const auto question = questionOf(batch, paper, model, number);
    auto evaluation =
        dead ? std::optional(Evaluation{failureText(expired->message()), {}, false, {}, {}, {}})
             : cachedAnswer(question);
    if (!evaluation) {
      evaluation = evaluateWithRetries(batch, paper, model);
    }
    if (!evaluation) {
      return std::nullopt;
    }
    Verdict verdict = readVerdict(evaluation->text);
    if (evaluation->fromCache || evaluation->answered) {
      anyAnswer_ = true;
    }
    if (evaluation->acceptProbability) {
      anyProbability_ = true;
    }
    std::optional<Answered> answered;
    if (question) {
      answered = Answered{*question, *evaluation, verdict.decision};
    }
    verdict.explanation = cleanExplanation(std::move(verdict.explanation));
    client::UsageTotals spent = tap.totals();
    if (evaluation->fromCache) {
      // The setups a panel measures are priced as a run that asks would pay: the answer's one
      // request and its cost, so a rerun from the cache reports the same figures.
      spent.requests = 1;
      spent.cost = evaluation->storedCost;
    }
    return Cast{std::move(verdict),
                evaluation->acceptProbability,
                !dead && !evaluation->fromCache,
                std::move(evaluation->rejection),
                spent,
                std::move(answered)};
  }

  // The cache's key of the question a vote asks; none without a cache.
  std::optional<storage::VerdictKey> questionOf(const Batch& batch, const models::Paper& paper,
                                                const std::string& model, int number) const {
    if (!processor_.cache) {
      return std::nullopt;
    }
    // A question that asks for log-probabilities is another question, with answers of its own.
    const auto asked =
        processor_.score ? client::LogProbabilities::yes : client::LogProbabilities::no;
    auto key =
        storage::verdictKey(client::requestBody(model, batch.criteria, paper, asked), number);
    return key ? std::optional(*key) : std::nullopt;
  }

  // The stored answer to the question, used as the model's: nothing is sent.
  std::optional<Evaluation> cachedAnswer(const std::optional<storage::VerdictKey>& question) {
    if (!question) {
      return std::nullopt;
    }
    auto cached = processor_.cache->lookup(*question);
    // Only verdicts are stored: an answer that no longer reads as one was changed in the file,
    // and the model is asked again rather than the paper filed as an error.
    if (!cached || !isVerdict(readVerdict(cached->evaluation).decision)) {
      return std::nullopt;
    }
    const auto probability =
        processor_.score ? storedProbability(cached->evaluation) : std::nullopt;
    return Evaluation{
        std::move(cached->evaluation), std::nullopt, true, std::nullopt, cached->cost, probability};
  }

  // Each new ACCEPT or REJECT of the model is kept for later runs as soon as its vote is cast,
  // so a paper a stop leaves undecided does not pay again for the votes it had.
  void keep(const Answered& vote) const {
    const Evaluation& evaluation = vote.evaluation;
    if (processor_.cache && evaluation.answered && isVerdict(vote.decision)) {
      const client::Usage& usage = *evaluation.answered;
      processor_.cache->store(vote.question,
                              {storedAnswer(evaluation), vote.decision, usage.promptTokens,
                               usage.completionTokens, usage.cost});
    }
  }

  // Once the paper is filed, the cache counts where its votes came from. True when the cache
  // answered every vote.
  bool remember(const std::vector<Answered>& votes) {
    if (!processor_.cache || votes.empty()) {
      return false;
    }
    storage::VerdictCache& cache = *processor_.cache;
    bool everyFromCache = true;
    for (const Answered& vote : votes) {
      const Evaluation& evaluation = vote.evaluation;
      if (evaluation.fromCache || evaluation.answered) {
        cache.countVote(evaluation.fromCache);
      }
      everyFromCache = everyFromCache && evaluation.fromCache;
    }
    cache.countPaper(everyFromCache);
    return everyFromCache;
  }

  void tell(std::string_view decision, Decided when) const {
    if (processor_.onDecided) {
      processor_.onDecided(decision, when);
    }
  }

  void tellAtOnce() const {
    if (processor_.onAtOnce && rate_ != nullptr) {
      processor_.onAtOnce(rate_->allowed());
    }
  }

  void warnOfPace() {
    // Papers that keep an earlier verdict cost no time, so only those to evaluate count.
    if (auto warning = paceWarning(kPaceSample, clock_.now() - startTime_, todo_.size(),
                                   processor_.concurrency, processor_.timeout)) {
      processor_.console_(*warning);
    }
  }

  // The evaluation text of the paper's last call, or the failure text after three failed calls;
  // none when a stop drops the paper. A refusal that no retry changes stops the stage.
  std::optional<Evaluation> evaluateWithRetries(const Batch& batch, const models::Paper& paper,
                                                const std::string& model) {
    StopSignal& stop = *processor_.stop;
    std::string lastError;
    std::optional<Error> rejection;
    bool everyCallRejected = true;
    for (int call = 1; call <= kCallsPerPaper; ++call) {
      auto text = processor_.evaluate_(batch.ctx, paper, batch.criteria, model);
      if (stop.dropsInFlight()) {
        return std::nullopt;
      }
      if (text) {
        failures_.callSucceeded();
        return Evaluation{std::move(text->text), std::nullopt, false,
                          text->usage,           std::nullopt, text->acceptProbability};
      }
      if (const Error* refusal = text.error().find(ErrorKind::refused)) {
        stop.stop(FailurePolicy::refusalStop(*refusal), InFlight::cancel);
        return std::nullopt;
      }
      const Error* rejected = text.error().find(ErrorKind::rejected);
      everyCallRejected = everyCallRejected && rejected != nullptr;
      if (rejected != nullptr) {
        rejection = *rejected;
      }
      lastError = text.error().message();
      pause(std::chrono::seconds(call));
    }
    return Evaluation{failureText(lastError),
                      everyCallRejected ? std::move(rejection) : std::nullopt,
                      false,
                      std::nullopt,
                      std::nullopt,
                      std::nullopt};
  }

  // Ends a paper of `batch`, however it ends; the last one releases the criteria text, so that
  // memory does not grow with the number of batches.
  struct Finish {
    Stage& stage;
    Batch& batch;
    ~Finish() {
      std::string released;
      const std::lock_guard lock(stage.batchesMutex_);
      if (--batch.unfinished == 0) {
        released.swap(batch.criteria);
      }
    }
  };

  // Holds the slot; only a stop that cancels the papers in flight ends it early.
  void pause(Duration duration) {
    if (duration > Duration::zero()) {
      (void)clock_.wait(*processor_.stop->context(), duration);
    }
  }

  const Processor& processor_;
  const std::span<const models::Paper> papers_;
  const Panel panel_;
  const std::size_t batchSize_;
  const Context::Ptr stageCtx_;
  const Duration delay_;
  Clock& clock_;
  const TimePoint startTime_;
  ResultsWriter writer_;
  RateController* rate_ = nullptr;  // while the stage runs
  FailurePolicy failures_;
  std::vector<Batch> batches_;
  std::mutex batchesMutex_;  // guards each batch's `unfinished` and the release of its criteria
  std::vector<std::size_t> todo_;            // the papers to evaluate, by their place in the list
  std::atomic<bool> anyAnswer_{false};       // a vote was answered, by the model or the cache
  std::atomic<bool> anyProbability_{false};  // an answer gave a probability of ACCEPT
};

Processor::Processor(std::string model, int papersPerBatch,
                     std::shared_ptr<client::OpenRouterClient> openRouter)
    : modelName(std::move(model)),
      batchSize(papersPerBatch),
      client(std::move(openRouter)),
      usage(this->client->usage) {
  evaluate_ = [c = this->client](const Context::Ptr& ctx, const models::Paper& paper,
                                 std::string_view criteria, std::string_view modelId) {
    return c->evaluatePaperWithUsage(ctx, paper, criteria, modelId);
  };
  print_ = [c = this->client](std::string_view line) { c->writeOutput(line); };
  console_ = [](std::string_view line) { consoleLog().print(line); };
}

Processor::Processor(std::string model, int papersPerBatch, Evaluate evaluate, Print print,
                     Print console)
    : modelName(std::move(model)),
      batchSize(papersPerBatch),
      evaluate_([evaluate = std::move(evaluate)](
                    const Context::Ptr& ctx, const models::Paper& paper, std::string_view criteria,
                    std::string_view modelId) -> Result<client::Answer> {
        TRY_ASSIGN(std::string text, evaluate(ctx, paper, criteria, modelId));
        return client::Answer{std::move(text), {}};
      }),
      print_(std::move(print)),
      console_(console ? std::move(console)
                       : [](std::string_view line) { consoleLog().print(line); }) {}

Status Processor::mayStartPaper() const {
  if (usage && usage->budgetReached()) {
    return Error("the spending cap is reached", ErrorKind::budget);
  }
  return {};
}

Status Processor::processPapers(const Context::Ptr& parentCtx, const std::string& inputPath,
                                const std::string& outputPath, const std::string& criteriaPath,
                                Duration delay) const {
  const TimePoint startTime = parentCtx->clock().now();
  TRY_ASSIGN(const std::vector<models::Paper> papers,
             wrap(storage::loadPapers(inputPath), "failed to load papers"));
  return judge(parentCtx, startTime, papers, outputPath, criteriaPath, delay);
}

Status Processor::processPapers(const Context::Ptr& parentCtx,
                                std::span<const models::Paper> papers,
                                const std::string& outputPath, const std::string& criteriaPath,
                                Duration delay) const {
  return judge(parentCtx, parentCtx->clock().now(), papers, outputPath, criteriaPath, delay);
}

Status Processor::judge(const Context::Ptr& parentCtx, TimePoint startTime,
                        std::span<const models::Paper> papers, const std::string& outputPath,
                        const std::string& criteriaPath, Duration delay) const {
  stop->begin(parentCtx);
  const auto stage = Context::withTimeout(stop->context(), timeout);
  const CancelOnExit endStage(stage);

  storage::setCriteriaPath(criteriaPath);
  Stage run(*this, papers, stage, startTime, outputPath, delay);
  TRY(wrap(run.keep(earlier), "failed to initialize results file"));
  // What the controller allows is told after each change it says.
  std::shared_ptr<RateController> rate;
  rate = std::make_shared<RateController>(concurrency, stage->clock(),
                                          [this, &rate](std::string_view line) {
                                            console_(line);
                                            if (onAtOnce) {
                                              onAtOnce(rate->allowed());
                                            }
                                          });
  stop->onStop([&rate] { rate->wake(); });
  // A sequential run keeps the client's own pace: its back-off already waits out a Retry-After.
  const bool gated = client && concurrency > 1;
  if (gated) {
    client->setGate(rate);
  }
  if (client) {
    client->setLogProbabilities(score ? client::LogProbabilities::yes
                                      : client::LogProbabilities::no);
  }
  Status done = run.run(*rate);
  stop->end();
  if (gated) {
    client->setGate(nullptr);
  }
  return done;
}

Result<std::unique_ptr<Processor>> makeProcessor(std::string modelName, int batchSize,
                                                 std::string apiKey,
                                                 std::shared_ptr<client::UsageMeter> usage,
                                                 Output output) {
  client::ClientOptions options;
  if (usage) {
    options.usage = std::move(usage);
  }
  options.quiet = output == Output::quiet;
  TRY_ASSIGN(auto client, client::makeOpenRouterClient(std::move(apiKey), std::move(options)));
  return std::make_unique<Processor>(std::move(modelName), batchSize, std::move(client));
}

}  // namespace quorlane::processor
