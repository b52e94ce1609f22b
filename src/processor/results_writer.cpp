/*
 * Puts one mutex around a results journal and adds the progress text and the counts that go with
 * each save. Kept verdicts enter through `keep`, `begin` then starts the file, `file` takes one
 * result at a time from whichever thread calls, and `finish` ends the sequence. Both counters
 * change under the same mutex as the journal, so they agree with what it has accepted.
 */
#include "processor/results_writer.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

namespace quorlane::processor {
namespace {

double secondsSince(const Clock& clock, TimePoint start) {
  return std::chrono::duration<double>(clock.now() - start).count();
}

}  // namespace

ResultsWriter::ResultsWriter(std::string path, Print print, Clock& clock, TimePoint startTime)
    : print_(std::move(print)), clock_(clock), startTime_(startTime), journal_(std::move(path)) {}

void ResultsWriter::keep(std::size_t index, const models::Result& result) {
  const std::lock_guard lock(mutex_);
  journal_.keep(index, result);
}

Status ResultsWriter::begin() {
  const std::lock_guard lock(mutex_);
  return journal_.begin();
}

Result<std::size_t> ResultsWriter::file(std::size_t index, std::size_t position,
                                        std::size_t batchSize, models::Result result) {
  // `title` refers into `result`, so `result` must not be moved from before the last line that
  // uses the title.
  const std::string& title = result.paper.title;
  std::string lines = fmt::format("Saving result for paper {} to {}\n", quote(title), path());
  // The lines go out in one piece after the save, so no other thread's line comes between them,
  // and in filing order: the lock is held until they are out.
  const std::lock_guard lock(mutex_);
  auto filed = journal_.file(index, result);
  if (!filed) {
    lines += fmt::format("Failed to save result for paper {}: {}\n", quote(title),
                         filed.error().message());
    print_(lines);
    return Error::wrap("failed to save result", std::move(filed).error());
  }
  if (*filed == storage::FiledIn::fallbackFile) {
    ++inFallback_;
  }
  lines += fmt::format("Successfully saved result for paper {}\n", quote(title));
  lines += fmt::format("Processed paper {}/{} ({}) - Total runtime: {:.2f} seconds\n", position + 1,
                       batchSize, title, secondsSince(clock_, startTime_));
  print_(lines);
  // Counts this result too; kept verdicts and failed saves are not in the number.
  return ++filed_;
}

std::size_t ResultsWriter::inFallbackFile() const {
  const std::lock_guard lock(mutex_);
  return inFallback_;
}

Status ResultsWriter::finish() {
  const std::lock_guard lock(mutex_);
  return journal_.finish();
}

}  // namespace quorlane::processor
