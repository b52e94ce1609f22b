#include "processor/results_writer.hpp"

#include "base/text.hpp"
#include "storage/results_file.hpp"
#include "storage/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <optional>

namespace quorlane::processor {
namespace {

double secondsSince(const Clock& clock, TimePoint start) {
  return std::chrono::duration<double>(clock.now() - start).count();
}

std::optional<std::vector<models::Result>>& listOf(models::OrganizedResults& data,
                                                   std::size_t list) {
  switch (static_cast<storage::ListName>(list)) {
    case storage::ListName::accepted:
      return data.accepted;
    case storage::ListName::rejected:
      return data.rejected;
    case storage::ListName::errors:
      break;
  }
  return data.errors;
}

// Puts `records` in the order of `indices`, which names each record's place in the paper list.
void sortByIndex(std::vector<models::Result>& records, const std::vector<std::size_t>& indices) {
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return indices[a] < indices[b]; });
  std::vector<models::Result> sorted;
  sorted.reserve(records.size());
  for (std::size_t i : order) {
    sorted.push_back(std::move(records[i]));
  }
  records = std::move(sorted);
}

}  // namespace

ResultsWriter::ResultsWriter(std::string path, Print print, Clock& clock, TimePoint startTime)
    : path_(std::move(path)), print_(std::move(print)), clock_(clock), startTime_(startTime) {}

Result<std::size_t> ResultsWriter::file(std::size_t index, std::size_t position,
                                        std::size_t batchSize, models::Result result) {
  const std::lock_guard lock(mutex_);
  const std::string title = result.paper.title;
  const auto list = static_cast<std::size_t>(storage::listFor(result.decision));
  // The lines go out in one piece after the save, so no other thread's line comes between them.
  std::string lines = fmt::format("Saving result for paper {} to {}\n", quote(title), path_);
  auto filed = storage::fileResult(std::move(result), path_);
  if (!filed) {
    lines += fmt::format("Failed to save result for paper {}: {}\n", quote(title),
                         filed.error().message());
    print_(lines);
    return Error::wrap("failed to save result", std::move(filed).error());
  }
  if (*filed == storage::FiledIn::resultsFile) {
    order_[list].push_back(index);
  }
  lines += fmt::format("Successfully saved result for paper {}\n", quote(title));
  lines += fmt::format("Processed paper {}/{} ({}) - Total runtime: {:.2f} seconds\n", position + 1,
                       batchSize, title, secondsSince(clock_, startTime_));
  print_(lines);
  return ++filed_;
}

void ResultsWriter::noteKept(std::size_t index, std::string_view decision) {
  const std::lock_guard lock(mutex_);
  order_[static_cast<std::size_t>(storage::listFor(decision))].push_back(index);
}

Status ResultsWriter::restoreOrder() {
  const std::lock_guard lock(mutex_);
  if (std::all_of(order_.begin(), order_.end(), [](const auto& indices) {
        return std::is_sorted(indices.begin(), indices.end());
      })) {
    return {};
  }
  TRY_ASSIGN(models::OrganizedResults data, storage::loadResults(path_));
  for (std::size_t list = 0; list < order_.size(); ++list) {
    auto& records = listOf(data, list);
    const std::size_t count = records ? records->size() : 0;
    if (count != order_[list].size()) {
      return Error(fmt::format("{} holds records this stage did not file", path_));
    }
    if (records) {
      sortByIndex(*records, order_[list]);
    }
  }
  TRY(storage::rewriteResults(path_, data));
  for (auto& indices : order_) {
    std::sort(indices.begin(), indices.end());
  }
  return {};
}

}  // namespace quorlane::processor
