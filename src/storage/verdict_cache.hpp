#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane::storage {

// The question a vote asks: the SHA-256 of the exact request body, and the vote's number for its
// model (1 for a single verdict).
struct VerdictKey {
  std::array<std::uint8_t, 32> requestSha256{};
  int vote = 1;
};

Result<VerdictKey> verdictKey(std::string_view requestBody, int vote);

// What the cache keeps of an answer: the evaluation text, the decision it led to and the usage
// its reply reported (absent when the reply did not say).
struct CachedVerdict {
  std::string evaluation;
  std::string decision;
  std::optional<std::int64_t> promptTokens;
  std::optional<std::int64_t> completionTokens;
  std::optional<double> cost;
};

// The verdicts of earlier runs, in an SQLite file that several runs may share. An aid, never a
// reason to stop: a failure warns once (through `Warn`) and the cache answers no more (a file
// found corrupt) or stores no more (a write that fails). The one owner of its database handle:
// every method may be called from any slot.
class VerdictCache {
 public:
  using Warn = std::function<void(std::string_view line)>;
  static constexpr int kSchemaVersion = 1;

  // Opens the cache at `path`, creating it (mode 0644) when missing. The error is the whole
  // warning line that says why the run goes on without it; a file that is not a cache this
  // version can use is left as it is. A cache in a folder the run cannot write (or on a
  // read-only mount) is opened for reading only, with one warning through `warn`: it answers,
  // and stores nothing. A stored answer longer than 64 KiB is a miss.
  static Result<std::unique_ptr<VerdictCache>> open(std::string path, Warn warn,
                                                    Clock& clock = realClock());
  ~VerdictCache();
  VerdictCache(const VerdictCache&) = delete;
  VerdictCache& operator=(const VerdictCache&) = delete;

  std::optional<CachedVerdict> lookup(const VerdictKey& key);
  // Keeps the first answer stored for a key.
  void store(const VerdictKey& key, const CachedVerdict& verdict);

  // A vote that the cache or the model settled.
  void countVote(bool fromCache);
  // A paper filed; `withoutRequest` when every one of its votes came from the cache.
  void countPaper(bool withoutRequest);
  // "Cache: 3 of 5 verdicts from cache.db; 3 of 5 papers answered without a request"
  std::string summary() const;

 private:
  struct Connection;
  VerdictCache(std::string path, Warn warn, Clock& clock, std::unique_ptr<Connection> connection);
  static Result<std::unique_ptr<VerdictCache>> openedForReading(
      std::string path, Warn warn, Clock& clock, std::unique_ptr<Connection> connection,
      int schemaVersion);

  // Drops the cache for the rest of the run, with the warning for a file it cannot use.
  void drop(std::string_view why);

  const std::string path_;
  const Warn warn_;
  Clock& clock_;
  mutable std::mutex mutex_;
  std::unique_ptr<Connection> connection_;  // none once dropped
  bool storing_ = true;
  int votesFromCache_ = 0;
  int votesSettled_ = 0;
  int papersWithoutRequest_ = 0;
  int papersFiled_ = 0;
};

}  // namespace quorlane::storage
