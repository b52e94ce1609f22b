#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"
#include "models/models.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::processor {

// Writes one progress line to standard output.
using Print = std::function<void(std::string_view line)>;

// The one writer of a stage's results file: files each verdict the moment it comes, one at a
// time, with its three progress lines kept together, and at the end puts every list back in
// the order of the paper list.
class ResultsWriter {
 public:
  ResultsWriter(std::string path, Print print, Clock& clock, TimePoint startTime);

  // Files the result of paper `index` of the list; `position` (from 0) and `batchSize` are its
  // place in its batch, for the progress line. Returns how many results are filed so far.
  Result<std::size_t> file(std::size_t index, std::size_t position, std::size_t batchSize,
                           models::Result result);

  // Paper `index` of the list keeps a verdict the results file already holds when the stage
  // begins; called in list order before anything is filed.
  void noteKept(std::size_t index, std::string_view decision);

  const std::string& path() const { return path_; }

  // Rewrites the results file in list order if filing mixed it; the file stays valid throughout.
  Status restoreOrder();

 private:
  const std::string path_;
  const Print print_;
  Clock& clock_;
  const TimePoint startTime_;
  std::mutex mutex_;
  std::size_t filed_ = 0;
  // For each list, the list index of every record the results file took, in file order.
  std::array<std::vector<std::size_t>, 3> order_;
};

}  // namespace quorlane::processor
