#include "main/run.hpp"

#include "arxiv/announcement.hpp"
#include "arxiv/client.hpp"
#include "base/context.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "client/usage.hpp"
#include "intake/intake.hpp"
#include "lib/decisions.hpp"
#include "lib/markdown.hpp"
#include "main/dates.hpp"
#include "main/exporting.hpp"
#include "main/status.hpp"
#include "main/workdir.hpp"
#include "processor/processor.hpp"
#include "screening/cutoff.hpp"
#include "screening/labels.hpp"
#include "screening/report.hpp"
#include "screening/sample.hpp"
#include "storage/journal.hpp"
#include "storage/results_file.hpp"
#include "storage/resume.hpp"
#include "storage/store.hpp"
#include "storage/verdict_cache.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <set>

namespace quorlane::cli {
namespace {

constexpr int kBatchSize = 32;
constexpr int kBudgetReachedStatus = 3;
// The reason a signal gives the evaluation stage for stopping.
constexpr std::string_view kInterruption = "interrupted by a signal";

// What the run is doing, for the one line that running out of memory leaves.
std::atomic<const char*> currentStep{"starting"};
void doing(const char* step) {
  currentStep = step;
}

const LineLogger& log() {
  return consoleLog();
}

Result<std::chrono::sys_days> readDate(const std::string& text) {
  return wrap(parseDate(text), fmt::format("Invalid date {}", quote(text)));
}

Result<arxiv::Query> arxivQuery(const Options& options) {
  TRY_ASSIGN(const auto start, readDate(options.start));
  TRY_ASSIGN(const auto end, readDate(options.end));
  return arxiv::Query{
      .category = options.search,
      .dateRange = fmt::format("{} TO {}", formatDate(start), formatDate(end)),
      .maxResults = options.maxResults,
      .startOffset = 0,
  };
}

std::string formatQuery(const arxiv::Query& query) {
  return formatRecord({{"Category", query.category},
                       {"DateRange", query.dateRange},
                       {"MaxResults", std::to_string(query.maxResults)},
                       {"StartOffset", std::to_string(query.startOffset)}});
}

// The papers' arXiv ids as the labels match them: without abstract-page URL or version.
std::set<std::string> idsOf(const PaperList& papers) {
  std::set<std::string> ids;
  if (papers) {
    for (const models::Paper& paper : *papers) {
      ids.insert(screening::matchingArxivId(paper.arxivId));
    }
  }
  return ids;
}

// True when `path` is a regular file (not a link, a folder or nothing).
bool isRegularFile(const char* path) {
  struct stat info {};
  return ::lstat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// A papers.json of other papers than `papers` (another set of arXiv ids, versions aside, or a
// file that does not read as a paper list) is moved to the first free papers.json.previous,
// .previous.2, ...; so is the report of that run, when -output names none of this one.
Status keepEarlierPapers(const Options& options, const PaperList& papers) {
  if (!isRegularFile(kPapersFile)) {
    return {};
  }
  if (auto content = readFile(kPapersFile); content.ok()) {
    if (auto earlier = decodePaperList(*content);
        earlier.ok() && idsOf(*earlier) == idsOf(papers)) {
      return {};
    }
  }
  TRY_ASSIGN(const std::string keptAs,
             wrap(moveToFreeName(kPapersFile, std::string(kPapersFile) + ".previous"),
                  "Failed to keep the papers of the last run"));
  log().print(fmt::format("WARNING: the papers of the last run are kept in {}", keptAs));
  if (!options.outputGiven && isRegularFile(options.output.c_str())) {
    TRY_ASSIGN(const std::string reportKeptAs,
               wrap(moveToFreeName(options.output, options.output + ".previous"),
                    "Failed to keep the report of the last run"));
    log().print(fmt::format("WARNING: the report of the last run is kept in {}", reportKeptAs));
  }
  return {};
}

// The fetched papers in papers.json, for the user to keep.
Status savePapers(const Options& options, const PaperList& papers) {
  TRY(keepEarlierPapers(options, papers));
  log().print(fmt::format("Saving papers to {}", kPapersFile));
  TRY(wrap(replaceFile(kPapersFile, encodePaperList(papers), 0644), "Failed to save papers JSON"));
  log().print(fmt::format("Successfully saved papers to {}", kPapersFile));
  return {};
}

// "Fetched 12 papers (9 new, 3 cross-listed)", with ", N replaced" when those are kept.
std::string fetchedLine(const arxiv::Announcement& kept, bool withReplacements) {
  std::string line = fmt::format("Fetched {} papers ({} new, {} cross-listed", kept.papers.size(),
                                 kept.fresh, kept.cross);
  if (withReplacements) {
    line += fmt::format(", {} replaced", kept.replaced);
  }
  return line + ")";
}

// The accepted and rejected records filed so far; 0 when the results file cannot be read.
std::size_t judgedSoFar() {
  auto filed = storage::loadResultsAndJournal(kTempOutput);
  if (!filed) {
    return 0;
  }
  return (filed->accepted ? filed->accepted->size() : 0) +
         (filed->rejected ? filed->rejected->size() : 0);
}

// The stage stopped at the spending cap: the files stay for a later look, and no report is made.
Error budgetReached(const client::UsageMeter& usage, std::size_t paperCount) {
  return Error::stop(
      fmt::format("Budget reached: {:.6f} of {:.6f} credits spent; {} of {} papers judged",
                  usage.totals().countedCost, usage.maxCost(), judgedSoFar(), paperCount),
      kBudgetReachedStatus);
}

std::uint64_t sizeOf(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Sorts records into the order of their papers in the list (same arXiv id and title; of
// repeated papers, each record takes the first place not yet taken). Records of no listed
// paper keep their order at the end.
void sortInListOrder(std::vector<models::Result>& records, const PaperList& papers) {
  std::multimap<std::pair<std::string_view, std::string_view>, std::size_t> places;
  if (papers) {
    for (std::size_t i = 0; i < papers->size(); ++i) {
      places.emplace(
          std::pair<std::string_view, std::string_view>((*papers)[i].arxivId, (*papers)[i].title),
          i);
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> keys;  // place, then file order
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto found = places.find({records[i].paper.arxivId, records[i].paper.title});
    std::size_t place = std::numeric_limits<std::size_t>::max();
    if (found != places.end()) {
      place = found->second;
      places.erase(found);
    }
    keys.emplace_back(place, i);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<models::Result> sorted;
  sorted.reserve(records.size());
  for (const auto& key : keys) {
    sorted.push_back(std::move(records[key.second]));
  }
  records = std::move(sorted);
}

// True when the records stand in the order of their papers in the list: their papers, in
// file order, are a subsequence of the list.
bool inListOrder(const std::vector<models::Result>& records, const PaperList& papers) {
  std::size_t next = 0;
  for (const models::Result& record : records) {
    while (papers && next < papers->size() &&
           ((*papers)[next].arxivId != record.paper.arxivId ||
            (*papers)[next].title != record.paper.title)) {
      ++next;
    }
    if (!papers || next == papers->size()) {
      return false;
    }
    ++next;
  }
  return true;
}

// The accepted and rejected records of the results file at `path` and of a journal the stage
// left beside it, each with its list's word as its decision.
Result<lib::DecisionData> decisionsOf(const std::string& path) {
  TRY_ASSIGN(models::OrganizedResults filed, storage::loadResultsAndJournal(path));
  lib::DecisionData decisions;
  if (filed.accepted) {
    decisions.accepted = std::move(*filed.accepted);
  }
  if (filed.rejected) {
    decisions.rejected = std::move(*filed.rejected);
  }
  // The list a record stands in is its verdict.
  for (models::Result& record : decisions.accepted) {
    record.decision = "ACCEPT";
  }
  for (models::Result& record : decisions.rejected) {
    record.decision = "REJECT";
  }
  return decisions;
}

// The verdicts of this run: those of the results file, then those that went to the fallback
// file during the stage, each list in the order of the paper list. The stage leaves the results
// file in that order, unless its closing rewrite failed.
Result<lib::DecisionData> readVerdicts(const PaperList& papers, std::uint64_t fallbackStart) {
  TRY_ASSIGN(lib::DecisionData decisions, wrap(decisionsOf(kTempOutput), "Failed to process JSON"));
  TRY_ASSIGN(
      lib::DecisionData fallback,
      wrap(lib::readFallbackDecisions(kFallbackFile, fallbackStart), "Failed to process JSON"));
  for (auto* records : {&decisions.accepted, &decisions.rejected}) {
    if (!inListOrder(*records, papers)) {
      sortInListOrder(*records, papers);
    }
  }
  sortInListOrder(fallback.accepted, papers);
  sortInListOrder(fallback.rejected, papers);
  std::move(fallback.accepted.begin(), fallback.accepted.end(),
            std::back_inserter(decisions.accepted));
  std::move(fallback.rejected.begin(), fallback.rejected.end(),
            std::back_inserter(decisions.rejected));
  return decisions;
}

// The papers of the list; none when the list is absent.
std::span<const models::Paper> papersOf(const PaperList& papers) {
  return papers ? std::span<const models::Paper>(*papers) : std::span<const models::Paper>();
}

// Without -resume, a results file that an earlier run left with records is moved aside before
// the stage starts a new one.
Status keepLeftoverResults() {
  TRY_ASSIGN(const auto moved, wrap(storage::moveLeftoverResults(kTempOutput),
                                    "Cannot keep the results of an earlier run"));
  if (moved && moved->unreadable) {
    log().print(fmt::format("WARNING: {} of an earlier run cannot be read ({}); it is kept as {}",
                            kTempOutput, moved->unreadable->message(), moved->keptAs));
  } else if (moved) {
    log().print(
        fmt::format("WARNING: {} holds {} verdicts of an earlier run; they are moved to "
                    "{} (use -resume to keep them)",
                    kTempOutput, moved->verdicts, moved->keptAs));
  }
  return {};
}

// The verdict cache of -cache, or none. A file that cannot serve says why once, and the run goes
// on as it would without the option.
std::shared_ptr<storage::VerdictCache> openCache(const Options& options) {
  if (options.cache.empty()) {
    return nullptr;
  }
  auto opened =
      storage::VerdictCache::open(options.cache, [](std::string_view line) { log().print(line); });
  if (!opened) {
    log().print(opened.error().message());
    return nullptr;
  }
  return std::move(opened).value();
}

// What the stage used: the cache's share of the verdicts, then what this run sent and spent.
void printUsage(const client::UsageMeter& usage, const storage::VerdictCache* cache) {
  if (cache != nullptr) {
    log().print(cache->summary());
  }
  const client::UsageTotals totals = usage.totals();
  // The cap had no effect when no reply had a cost; said right before what the stage used.
  if (auto warning = client::capWithoutCostWarning(totals, usage.maxCost())) {
    log().print(*warning);
  }
  log().print(client::formatTotals(totals));
}

// How the run ends after a signal stopped the stage: what the results file holds is kept.
Error interruption(int signal, std::size_t paperCount) {
  return Error::stop(fmt::format("Interrupted: {} of {} papers judged; their verdicts are kept in "
                                 "{}. Run the same command with -resume to judge the rest.",
                                 judgedSoFar(), paperCount, kTempOutput),
                     128 + signal);
}

// The stage, with a status line on the terminal while it runs.
Status judgeWithStatusLine(const Options& options, processor::Processor& processor,
                           client::UsageMeter& usage, const PaperList& papers) {
  StageStatus status({.total = papersOf(papers).size(),
                      .concurrency = static_cast<int>(options.concurrency),
                      .resumed = options.resume},
                     usage);
  processor.onDecided = [&status](std::string_view decision, processor::Decided when) {
    status.decided(decision, when);
  };
  processor.onAtOnce = [&status](int allowed) { status.atOnce(allowed); };
  // The list just handed off in temp_input.json: the stage need not read it back.
  Status done = processor.processPapers(Context::background(), papersOf(papers), kTempOutput,
                                        options.criteria, std::chrono::seconds(1));
  processor.onDecided = nullptr;
  processor.onAtOnce = nullptr;
  return done;
}

// The stage, with SIGINT and SIGTERM stopping it instead of the process while it runs. A signal
// ends the run as an interruption unless another stop came first.
Status evaluate(const Options& options, processor::Processor& processor, client::UsageMeter& usage,
                const PaperList& papers) {
  const std::size_t paperCount = papersOf(papers).size();
  auto stop = processor.stop;
  TRY_ASSIGN(const auto signals, wrap(StopOnSignals::install([stop](int) {
                                        stop->stop(Error(std::string(kInterruption)),
                                                   processor::InFlight::cancel);
                                      }),
                                      "LLM processing failed"));
  Status done = judgeWithStatusLine(options, processor, usage, papers);
  const int signal = signals->received();
  const bool interrupted = signal != 0 && (done.ok() || done.error().message() == kInterruption);
  if (done.ok() && !interrupted) {
    return {};
  }
  // A stage that ends early still says what it used, just before the line that ends the run.
  printUsage(usage, processor.cache.get());
  if (interrupted) {
    return interruption(signal, paperCount);
  }
  if (done.error().is(ErrorKind::budget)) {
    return budgetReached(usage, paperCount);
  }
  return wrap(std::move(done), "LLM processing failed");
}

// Every record of this run: the results file's, then the fallback lines it added. What does not
// read is left out, as the records only add to the screening section.
std::vector<models::Result> runRecords(std::uint64_t fallbackStart) {
  std::vector<models::Result> records;
  const auto keep = [&](const std::optional<std::vector<models::Result>>& list) {
    if (list) {
      records.insert(records.end(), list->begin(), list->end());
    }
  };
  if (auto filed = storage::loadResultsAndJournal(kTempOutput); filed.ok()) {
    keep(filed->accepted);
    keep(filed->rejected);
    keep(filed->errors);
  }
  if (auto fallback = storage::loadFallbackResults(kFallbackFile, fallbackStart); fallback.ok()) {
    keep(*fallback);
  }
  return records;
}

// The records of the papers that failed in this run; they lend their error texts to the
// screening section.
std::vector<models::Result> failedRecords(const std::vector<models::Result>& records) {
  std::vector<models::Result> failed;
  for (const models::Result& record : records) {
    if (storage::listFor(record.decision) == storage::ListName::errors) {
      failed.push_back(record);
    }
  }
  return failed;
}

processor::Panel panelOf(const Options& options) {
  return {.models = options.models(),
          .votesPerModel = static_cast<int>(options.votes),
          .acceptVotes = static_cast<int>(options.acceptVotes),
          .askEvery = !options.labels.empty()};
}

screening::Verdict verdictOf(const std::optional<std::string>& decision) {
  if (decision == "ACCEPT") {
    return screening::Verdict::accepted;
  }
  return decision == "REJECT" ? screening::Verdict::rejected : screening::Verdict::none;
}

// Each model alone and the panel under every rule, measured on the votes the records of this run
// hold, and how far the models agree, each by all its votes.
std::string setupTable(const processor::Panel& panel, std::span<const models::Paper> list,
                       const std::vector<models::Result>& records,
                       std::span<const screening::Label> labels) {
  const auto recordOf = storage::matchEarlierVerdicts(list, records);
  std::vector<screening::SetupRow> rows;
  std::vector<screening::SetupRow> models;
  for (const processor::VotingSetup& setup : processor::setupsOf(panel)) {
    screening::SetupRow row;
    row.name = setup.name;
    for (const auto& record : recordOf) {
      const auto outcome = record && record->votes
                               ? processor::judgeAs(panel, setup, *record->votes)
                               : processor::SetupOutcome{};
      row.requests += outcome.requests;
      row.credits += outcome.credits;
      row.verdicts.push_back(verdictOf(outcome.decision));
    }
    if (setup.model && setup.votes == panel.votesPerModel) {
      models.push_back({.name = panel.models[*setup.model], .verdicts = row.verdicts});
    }
    rows.push_back(std::move(row));
  }
  return screening::formatSetupTable(rows, labels) + screening::formatAgreement(models);
}

// The labelled papers of the run that have a score, in list order.
std::vector<screening::ScoredLabel> scoredLabels(std::span<const models::Paper> list,
                                                 const screening::PaperLabels& matched,
                                                 const lib::DecisionData& decisions,
                                                 const std::vector<models::Result>& failed) {
  const screening::RunVerdicts run = screening::verdictsOf(list, decisions, failed);
  std::vector<screening::ScoredLabel> scored;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const models::Result* record = run.records[i];
    if (matched.labels[i] != screening::Label::none && record != nullptr && record->score) {
      scored.push_back({*record->score, matched.labels[i] == screening::Label::relevant});
    }
  }
  return scored;
}

// With -score: the cut-off section, and its picture beside the report when a relevant
// labelled paper has a score.
Result<std::string> cutOffSection(const Options& options, std::span<const models::Paper> list,
                                  const screening::PaperLabels& matched,
                                  const lib::DecisionData& decisions,
                                  const std::vector<models::Result>& failed) {
  const auto scored = scoredLabels(list, matched, decisions, failed);
  std::string pictureName;
  if (std::any_of(scored.begin(), scored.end(), [](const auto& p) { return p.relevant; })) {
    const std::string path = screening::picturePath(options.output);
    TRY(wrap(replaceFile(path, screening::recallPicture(scored, options.targetRecall), 0644),
             "Markdown generation failed"));
    pictureName = std::filesystem::path(path).filename().string();
  }
  return screening::formatCutOffSection(scored, options.targetRecall, pictureName);
}

// The screening section after the report and its console line, when the labels match a paper;
// returns the section (empty when there is none).
Result<std::string> reportScreening(const Options& options, const PaperList& papers,
                                    const screening::Labels& labels,
                                    const lib::DecisionData& decisions,
                                    std::uint64_t fallbackStart) {
  const std::span<const models::Paper> list = papersOf(papers);
  const screening::PaperLabels matched = screening::labelPapers(labels, list);
  if (matched.labelled() == 0) {
    return std::string();
  }
  const std::vector<models::Result> records = runRecords(fallbackStart);
  const std::vector<models::Result> failed = failedRecords(records);
  const screening::Screening screened = screening::screen(matched, list, decisions, failed);
  const processor::Panel panel = panelOf(options);
  std::string beforeConfusion =
      panel.single() ? std::string() : setupTable(panel, list, records, matched.labels);
  if (options.score) {
    TRY_ASSIGN(const std::string cutOff, cutOffSection(options, list, matched, decisions, failed));
    beforeConfusion += cutOff;
  }
  std::string section = screening::formatSection(screened, beforeConfusion);
  TRY(wrap(screening::appendSection(options.output, section), "Markdown generation failed"));
  log().print(screening::labelsLine(screened));
  return section;
}

// Today's local date as YYYY-MM-DD.
std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// The -sample file: rejected papers of the report drawn at random, seeded from the list's titles.
Status writeSample(const Options& options, const PaperList& papers,
                   const lib::DecisionData& decisions) {
  const std::optional<SampleRequest> request = options.sampleRequest();
  if (!request) {
    return {};
  }
  doing("writing the sample");
  const std::vector<std::size_t> drawn =
      screening::drawSample(decisions.rejected.size(), static_cast<std::size_t>(request->size),
                            screening::seedFromTitles(papersOf(papers)));
  std::vector<models::Paper> sampled;
  sampled.reserve(drawn.size());
  for (const std::size_t i : drawn) {
    sampled.push_back(decisions.rejected[i].paper);
  }
  TRY(wrap(replaceFile(request->file, screening::renderSample(sampled), 0644),
           "Cannot write the sample"));
  log().print(
      fmt::format("Sampled {} of {} rejected papers into {}: label them and pass the "
                  "file to -labels",
                  sampled.size(), decisions.rejected.size(), request->file));
  return {};
}

// The report and its screening section (kept in `section` for the exports); how many papers it
// holds. The verdicts it reads are let go before the exports read them again.
Result<std::size_t> writeReport(const Options& options, const PaperList& papers,
                                const screening::Labels* labels, std::uint64_t fallbackStart,
                                std::string& section) {
  const std::size_t paperCount = papersOf(papers).size();
  TRY_ASSIGN(lib::DecisionData decisions, readVerdicts(papers, fallbackStart));
  if (options.score) {
    lib::rankByScore(decisions);
  }
  const std::size_t judged = decisions.accepted.size() + decisions.rejected.size();
  log().print(fmt::format("Processed decisions: {} accepted, {} rejected",
                          decisions.accepted.size(), decisions.rejected.size()));
  if (judged < paperCount) {
    log().print(
        fmt::format("WARNING: {} of {} papers could not be evaluated and are not in the report",
                    paperCount - judged, paperCount));
  }
  TRY(wrap(lib::generateMarkdown(decisions, options.output), "Markdown generation failed"));
  if (labels != nullptr) {
    TRY_ASSIGN(section, reportScreening(options, papers, *labels, decisions, fallbackStart));
  }
  log().print(fmt::format("Generated markdown output at {}", options.output));
  TRY(writeSample(options, papers, decisions));
  return judged;
}

// The -input-json list, read a paper at a time.
Result<PaperList> readInputList(const std::string& path) {
  TRY_ASSIGN(const File file, wrap(File::open(path, O_RDONLY), "Failed to read input JSON"));
  std::optional<Error> failedRead;
  auto papers = readPaperList([&](char* buffer, std::size_t capacity) -> Result<std::size_t> {
    auto count = file.readSome(buffer, capacity);
    if (!count.ok()) {
      failedRead = count.error();
    }
    return count;
  });
  if (failedRead) {
    return Error::wrap("Failed to read input JSON", *std::move(failedRead));
  }
  return wrap(std::move(papers), "Failed to parse input JSON");
}

}  // namespace

Result<screening::Labels> readLabels(const Options& options) {
  doing("reading the labels");
  return wrap(screening::readLabels(options.labels), "Cannot read labels");
}

void warnOfUnmatchedLabels(const Options& options, const PaperList& papers,
                           const screening::Labels& labels) {
  if (screening::labelPapers(labels, papersOf(papers)).labelled() == 0) {
    log().print(fmt::format("WARNING: no paper of this run is in {}", options.labels));
  }
}

Result<std::vector<models::Result>> earlierVerdicts(const PaperList& papers) {
  TRY_ASSIGN(storage::EarlierVerdicts earlier,
             wrap(storage::loadEarlierVerdicts(kTempOutput), "Cannot resume"));
  for (const storage::SkippedLine& line : earlier.skippedInJournal) {
    log().print(fmt::format("WARNING: {} line {} holds no result and is skipped: {}", kJournalFile,
                            line.number, line.why.message()));
  }
  if (earlier.tornJournalLine) {
    log().print(fmt::format("WARNING: {} line {} was cut short by the end of a run and is skipped",
                            kJournalFile, *earlier.tornJournalLine));
  }
  for (const storage::SkippedLine& line : earlier.skipped) {
    log().print(fmt::format("WARNING: {}.fallback line {} holds no result and is skipped: {}",
                            kTempOutput, line.number, line.why.message()));
  }
  const std::span<const models::Paper> list = papersOf(papers);
  std::size_t judged = 0;
  for (const auto& kept : storage::matchEarlierVerdicts(list, earlier.verdicts)) {
    judged += kept.has_value();
  }
  log().print(fmt::format("Resuming: {} of {} papers already judged", judged, list.size()));
  // The first save rewrites the results file with the kept verdicts only; the others are kept
  // beside it before that. The fallback file is never rewritten, so its records need no copy.
  const auto dropped = storage::unmatchedVerdicts(list, earlier.verdicts, earlier.inResultsFile);
  if (!dropped.empty()) {
    TRY_ASSIGN(const std::string keptAs,
               wrap(storage::keepVerdictsAside(kTempOutput, dropped),
                    "Cannot resume: failed to keep the verdicts of papers not in this list"));
    log().print(fmt::format(
        "WARNING: {} verdicts in {} are for papers not in this list; they are kept in {}",
        dropped.size(), kTempOutput, keptAs));
  }
  return std::move(earlier.verdicts);
}

Result<PaperList> loadInputPapers(const Options& options, const Step& beforeReading) {
  doing("loading the papers");
  const std::string& path = options.inputFile();
  log().print(fmt::format("Loading papers from {}", path));
  if (beforeReading) {
    TRY(beforeReading());
  }
  const auto format = options.input.empty() ? intake::Format::json : intake::formatFor(path);
  if (format == intake::Format::json) {
    TRY_ASSIGN(PaperList papers, readInputList(path));
    log().print(fmt::format("Loaded {} papers from JSON", papers ? papers->size() : 0));
    return papers;
  }
  const std::string failed = fmt::format("Failed to read input {}", path);
  TRY_ASSIGN(const std::string content, wrap(readFile(path), failed));
  TRY_ASSIGN(intake::Loaded loaded, wrap(intake::parseInput(*format, content), failed));
  log().print(
      fmt::format("Loaded {} papers from {}", loaded.papers.size(), intake::formatName(*format)));
  if (loaded.merged > 0) {
    log().print(fmt::format("Merged {} duplicate records", loaded.merged));
  }
  if (loaded.untitled > 0) {
    log().print(fmt::format("Skipped {} records without a title", loaded.untitled));
  }
  return PaperList(std::move(loaded.papers));
}

Result<PaperList> fetchArxivPapers(const Options& options, const Step& beforeFetching) {
  doing("fetching the papers from arXiv");
  log().print(fmt::format("Fetching papers from arXiv for category {} between {} and {}",
                          quote(options.search), options.start, options.end));
  if (beforeFetching) {
    TRY(beforeFetching());
  }
  arxiv::ClientOptions clientOptions;
  clientOptions.onRetry = [](std::string_view line) { log().print(line); };
  TRY_ASSIGN(arxiv::Client client,
             wrap(arxiv::makeClient(settings::arxivApiUrl(), std::move(clientOptions)),
                  "arXiv fetch failed"));
  TRY_ASSIGN(const arxiv::Query query, arxivQuery(options));
  log().print(fmt::format("Executing arXiv query: {}", formatQuery(query)));
  TRY_ASSIGN(const std::vector<arxiv::Paper> fetched,
             wrap(client.fetchPapers(query), "arXiv fetch failed"));
  log().print(fmt::format("Retrieved {} papers from arXiv", fetched.size()));
  if (static_cast<std::int64_t>(fetched.size()) >= options.maxResults) {
    log().print(fmt::format(
        "WARNING: Retrieved maximum number of papers ({}). There may be more papers available.",
        options.maxResults));
    log().print("Use --max-results flag to retrieve more papers (up to 2000)");
  }
  PaperList papers = arxiv::toPapers(fetched);
  TRY(savePapers(options, papers));
  return papers;
}

Result<PaperList> fetchAnnouncedPapers(const Options& options, const Step& beforeFetching) {
  doing("fetching today's announcement from arXiv");
  log().print(
      fmt::format("Fetching today's announcement from arXiv for {}", options.newCategories));
  if (beforeFetching) {
    TRY(beforeFetching());
  }
  arxiv::ClientOptions clientOptions;
  clientOptions.onRetry = [](std::string_view line) { log().print(line); };
  TRY_ASSIGN(arxiv::Client client,
             wrap(arxiv::makeClient(settings::arxivRssUrl(), std::move(clientOptions)),
                  "arXiv fetch failed"));
  TRY_ASSIGN(std::vector<arxiv::Paper> items,
             wrap(client.fetchAnnouncement(options.newCategories), "arXiv fetch failed"));
  const arxiv::Announcement kept = arxiv::keepAnnounced(std::move(items), options.newReplacements);
  if (kept.papers.empty()) {
    // Weekends and holidays: nothing to judge is a day like any other, so nothing is written.
    return Error::stop(fmt::format("No papers announced for {} today", options.newCategories), 0);
  }
  log().print(fetchedLine(kept, options.newReplacements));
  PaperList papers = arxiv::toPapers(kept.papers);
  TRY(savePapers(options, papers));
  return papers;
}

Status handOff(const PaperList& papers) {
  doing("writing the paper list");
  log().print("Processing papers:");
  if (papers) {
    for (std::size_t i = 0; i < papers->size(); ++i) {
      log().print(fmt::format("  {}. {}", i + 1, (*papers)[i].title));
    }
  }
  return wrap(replaceFile(kTempInput, encodePaperList(papers), 0644),
              "Failed to save temp input JSON");
}

Status evaluateAndReport(const Options& options, const PaperList& papers,
                         std::vector<models::Result> earlier, const screening::Labels* labels) {
  const std::size_t paperCount = papers ? papers->size() : 0;
  doing("evaluating the papers");
  log().print("Starting LLM processing");
  const char* key = std::getenv("OPENROUTER_API_KEY");
  if (key == nullptr || *key == '\0') {
    return Error("OPENROUTER_API_KEY environment variable is required");
  }
  const auto usage = std::make_shared<client::UsageMeter>(
      options.maxCost, [](std::string_view line) { log().print(line); });
  // Its error is already the whole console line ("Failed to open debug.log: ...").
  TRY_ASSIGN(const auto processor,
             processor::makeProcessor(
                 options.model, kBatchSize, key, usage,
                 options.quiet ? processor::Output::quiet : processor::Output::shown));
  processor->concurrency = static_cast<int>(options.concurrency);
  processor->panel = panelOf(options);
  processor->score = options.score;
  processor->acceptScore = options.acceptScore;
  log().print(fmt::format("Initialized LLM processor with model {}", options.model));
  log().print(fmt::format("Processing papers with criteria from {}", options.criteria));
  processor->cache = openCache(options);
  // The fallback file keeps the records of earlier runs; this run's start where it ends now.
  const std::uint64_t fallbackStart = sizeOf(kFallbackFile);
  if (!options.resume) {
    TRY(keepLeftoverResults());
  }
  processor->earlier = std::move(earlier);
  TRY(evaluate(options, *processor, *usage, papers));
  // What the slots freed stays with their threads' allocator arenas, where the reading below
  // cannot reuse it: handed back, it does not stand beside a second copy of the verdicts.
  ::malloc_trim(0);
  log().print(fmt::format("LLM processing complete, results saved to {}", kTempOutput));

  doing("writing the report");
  log().print("Generating markdown output");
  printUsage(*usage, processor->cache.get());
  exports::RunFacts facts{.date = today(),
                          .models = options.models(),
                          .criteria = options.criteria,
                          .credits = usage->totals().cost,
                          .screening = {}};
  TRY_ASSIGN(const std::size_t judged,
             writeReport(options, papers, labels, fallbackStart, facts.screening));
  std::optional<screening::PaperLabels> paperLabels;
  if (labels != nullptr) {
    paperLabels = screening::labelPapers(*labels, papersOf(papers));
  }
  TRY(writeExports(options, papers, fallbackStart, paperLabels ? &*paperLabels : nullptr,
                   std::move(facts)));
  if (paperCount > 0 && judged == 0) {
    // Nothing judged is no success: the exit status says so, and the temporary files stay for
    // a look at what went wrong.
    return Error::stop("", 1);
  }

  // A temporary file that is already gone is no reason to fail a finished run.
  (void)removeFile(kTempInput);
  (void)removeFile(kTempOutput);
  (void)removeFile(kJournalFile);  // left only when the closing rewrite failed
  log().print("Cleaned up temporary files");
  log().print(fmt::format("Process complete. Results saved to {}", options.output));
  return {};
}

Status run(const Options& options) {
  TRY_ASSIGN(const DirectoryLock lock, DirectoryLock::acquire());
  removeStaleTemporaryFiles(".", std::chrono::system_clock::now());
  try {
    // The labels are read before the papers, so that a bad file stops the run before anything
    // is fetched or sent.
    std::optional<screening::Labels> labels;
    const Step readTheLabels = [&]() -> Status {
      if (!options.labels.empty()) {
        TRY_ASSIGN(labels, readLabels(options));
      }
      return {};
    };
    TRY_ASSIGN(const PaperList papers,
               options.usingAnnouncement() ? fetchAnnouncedPapers(options, readTheLabels)
               : options.usingArxiv()      ? fetchArxivPapers(options, readTheLabels)
                                           : loadInputPapers(options, readTheLabels));
    TRY(handOff(papers));
    if (labels) {
      warnOfUnmatchedLabels(options, papers, *labels);
    }
    std::vector<models::Result> earlier;
    if (options.resume) {
      TRY_ASSIGN(earlier, earlierVerdicts(papers));
    }
    return evaluateAndReport(options, papers, std::move(earlier), labels ? &*labels : nullptr);
  } catch (const std::bad_alloc&) {
    // Unwinding has freed what the failed step held, so the line can be written; the verdicts
    // filed so far stay in the results file.
    return Error(fmt::format("out of memory while {}", currentStep.load()));
  }
}

Ending endingFor(const Error& failure) {
  if (const Error* stop = failure.stopping()) {
    return {stop->message().empty() ? std::nullopt : std::optional(stop->message()),
            *stop->exitStatus()};
  }
  return {failure.message(), 1};
}

}  // namespace quorlane::cli
