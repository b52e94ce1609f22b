#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"
#include "models/models.hpp"
#include "storage/journal.hpp"

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quorlane::processor {

// Writes one progress line to standard output.
using Print = std::function<void(std::string_view line)>;

// The one writer of a stage's results file: files each verdict the moment it comes, one at a
// time, with its three progress lines kept together, and at the end leaves the whole results
// file with every list in the order of the paper list.
class ResultsWriter {
 public:
  ResultsWriter(std::string path, Print print, Clock& clock, TimePoint startTime);

  // Paper `index` of the list keeps a verdict of an earlier run; called before `begin`.
  void keep(std::size_t index, const models::Result& result);
  // Starts the results file with the kept verdicts.
  Status begin();

  // Files the result of paper `index` of the list; `position` (from 0) and `batchSize` are its
  // place in its batch, for the progress line. Returns how many results are filed so far.
  Result<std::size_t> file(std::size_t index, std::size_t position, std::size_t batchSize,
                           models::Result result);

  const std::string& path() const { return journal_.path(); }

  // Writes the whole results file in list order; until that succeeds, its journal keeps what
  // the snapshot lacks.
  Status finish();
  // How many results went to the fallback file, the results file refusing them.
  std::size_t inFallbackFile() const;

 private:
  const Print print_;
  Clock& clock_;
  const TimePoint startTime_;
  mutable std::mutex mutex_;
  std::size_t filed_ = 0;
  storage::ResultsJournal journal_;
  std::size_t inFallback_ = 0;
};

}  // namespace quorlane::processor
