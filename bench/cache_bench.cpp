// The verdict cache: looks up the 2000 papers of a daily list (as the evaluation stage does,
// request body and SHA-256 included) in a cache of 1,000,000 verdicts of realistic size, and
// 2000 questions it does not hold; and tells the file's size per 1,000 verdicts as a run stores
// them, one short transaction each.
//
//   cache_bench [--directory=DIR] [--repetitions=N]
//
// The large cache is about 2 GB and takes a minute or two to build; it is removed afterwards.

#include "base/json_writer.hpp"
#include "bench_support.hpp"
#include "client/openrouter.hpp"
#include "storage/verdict_cache.hpp"

#include <fmt/format.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace quorlane;
using namespace quorlane::bench;
using SteadyClock = std::chrono::steady_clock;

constexpr int kVerdicts = 1'000'000;
constexpr int kPapers = 2000;
constexpr std::string_view kModel = "nvidia/llama-3.1-nemotron-70b-instruct";
constexpr std::string_view kCriteria =
    "Accept papers that make large language models more reliable: evaluation methods, "
    "calibration, robustness to distribution shift, and studies of failure modes. Reject "
    "surveys, position papers and work on other model families.\n";

// The evaluation text a primary-form answer gives for paper `i`.
std::string evaluationText(const models::Paper& paper, int i) {
  json::Writer out;
  out.beginObject()
      .member("decision", i % 2 == 0 ? "ACCEPT" : "REJECT")
      .member("explanation", "Original decision: ACCEPT\n" + realisticExplanation(i))
      .key("paper")
      .beginObject()
      .member("abstract", paper.abstract)
      .member("arxiv_id", paper.arxivId)
      .member("title", paper.title)
      .endObject()
      .endObject();
  return out.take();
}

storage::VerdictKey keyOf(const models::Paper& paper) {
  auto key = storage::verdictKey(client::requestBody(kModel, kCriteria, paper), 1);
  if (!key) {
    fail(key.error().message());
  }
  return *key;
}

std::uint64_t sizeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

std::unique_ptr<storage::VerdictCache> openCache(const std::string& path) {
  auto cache = storage::VerdictCache::open(
      path, [](std::string_view line) { fail(fmt::format("the cache warned: {}", line)); });
  if (!cache) {
    fail(cache.error().message());
  }
  return std::move(cache).value();
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(fmt::format("{}: {}", sql, sqlite3_errmsg(db)));
  }
}

// Fills the cache with `count` verdicts in one transaction, the papers' own first; the others
// are the same texts under keys of other questions.
void seed(const std::string& path, const std::vector<models::Paper>& papers, int count) {
  openCache(path);  // the schema
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    fail("cannot open the cache to seed it");
  }
  exec(db, "PRAGMA journal_mode = OFF");  // so the seed is written once, not through the WAL
  exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO verdicts (request_sha256, vote, evaluation, decision, "
                     "prompt_tokens, completion_tokens, cost, stored_at) VALUES (?1, 1, ?2, ?3, "
                     "720, 60, 0.000240, '2026-01-15T09:12:03Z')",
                     -1, &insert, nullptr);
  std::vector<std::string> texts;
  for (int i = 0; i < kPapers; ++i) {
    texts.push_back(evaluationText(papers[static_cast<std::size_t>(i)], i));
  }
  for (int i = 0; i < count; ++i) {
    const storage::VerdictKey key =
        i < kPapers ? keyOf(papers[static_cast<std::size_t>(i)])
                    : *storage::verdictKey(fmt::format("another question {}", i), 1);
    const std::string& text = texts[static_cast<std::size_t>(i % kPapers)];
    sqlite3_bind_blob(insert, 1, key.requestSha256.data(), 32, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, i % 2 == 0 ? "ACCEPT" : "REJECT", -1, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      fail(fmt::format("seeding: {}", sqlite3_errmsg(db)));
    }
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec(db, "COMMIT");
  exec(db, "PRAGMA journal_mode = WAL");
  sqlite3_close(db);
}

// The milliseconds that looking up every paper takes, request body and key included; `found`
// counts the hits.
double timeLookups(storage::VerdictCache& cache, const std::vector<models::Paper>& papers,
                   int& found) {
  found = 0;
  const auto start = SteadyClock::now();
  for (const models::Paper& paper : papers) {
    found += cache.lookup(keyOf(paper)).has_value();
  }
  return millis(SteadyClock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  std::vector<models::Paper> held;
  std::vector<models::Paper> unknown;
  for (int i = 0; i < kPapers; ++i) {
    held.push_back(realisticPaper(i));
    unknown.push_back(realisticPaper(kPapers + i));
  }

  // What a run leaves: 2000 verdicts stored one after the other through the cache.
  WorkDirectory small(options.directory);
  const std::string smallPath = small.file("small.db");
  for (const char* suffix : {"-wal", "-shm"}) {
    (void)small.file(std::string("small.db") + suffix);
  }
  {
    auto cache = openCache(smallPath);
    const auto start = SteadyClock::now();
    for (int i = 0; i < kPapers; ++i) {
      const models::Paper& paper = held[static_cast<std::size_t>(i)];
      cache->store(keyOf(paper), {evaluationText(paper, i), "ACCEPT", 720, 60, 0.000240});
    }
    fmt::print("stored {} verdicts one by one: {:.1f} ms, {:.1f} us each\n", kPapers,
               millis(SteadyClock::now() - start),
               millis(SteadyClock::now() - start) * 1000 / kPapers);
  }
  fmt::print("file size per 1,000 verdicts: {:.0f} KB ({} verdicts in {} bytes)\n",
             static_cast<double>(sizeOf(smallPath)) / 1024 / (kPapers / 1000.0), kPapers,
             sizeOf(smallPath));

  WorkDirectory large(options.directory);
  const std::string path = large.file("large.db");
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    (void)large.file(std::string("large.db") + suffix);
  }
  const auto seeding = SteadyClock::now();
  seed(path, held, kVerdicts);
  fmt::print("seeded {} verdicts in {:.1f} s: {:.0f} MB, {:.0f} KB per 1,000\n", kVerdicts,
             millis(SteadyClock::now() - seeding) / 1000,
             static_cast<double>(sizeOf(path)) / 1024 / 1024,
             static_cast<double>(sizeOf(path)) / 1024 / (kVerdicts / 1000.0));

  auto cache = openCache(path);
  const auto keying = SteadyClock::now();
  std::vector<storage::VerdictKey> keys;
  for (const models::Paper& paper : held) {
    keys.push_back(keyOf(paper));
  }
  fmt::print("request bodies and keys of {} papers alone: {:.1f} ms\n", kPapers,
             millis(SteadyClock::now() - keying));
  for (int round = 0; round < 3; ++round) {
    const auto querying = SteadyClock::now();
    for (const storage::VerdictKey& key : keys) {
      (void)cache->lookup(key);
    }
    fmt::print("the queries of {} papers alone: {:.1f} ms\n", kPapers,
               millis(SteadyClock::now() - querying));
  }
  std::mt19937 random(20240115);
  std::vector<double> hits;
  std::vector<double> misses;
  for (int round = 0; round < options.repetitions; ++round) {
    std::shuffle(held.begin(), held.end(), random);
    int found = 0;
    hits.push_back(timeLookups(*cache, held, found));
    if (found != kPapers) {
      fail(fmt::format("found {} of {} papers", found, kPapers));
    }
    misses.push_back(timeLookups(*cache, unknown, found));
    if (found != 0) {
      fail("found papers the cache does not hold");
    }
  }
  fmt::print(
      "looking up {} papers in {} verdicts: first {:.1f} ms, median {:.1f} ms (held); "
      "first {:.1f} ms, median {:.1f} ms (not held); {} rounds\n",
      kPapers, kVerdicts, hits.front(), median(hits), misses.front(), median(misses),
      options.repetitions);
  return 0;
}
