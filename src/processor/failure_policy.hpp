#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace quorlane::processor {

// Decides when the endpoint's answers show that the rest of the stage cannot succeed. A
// refusal that no retry changes (a bad key, an empty account, an unknown model) stops it at
// once. Requests rejected as such stop it once the first papers started had every call rejected
// and no call of the run has succeeded: then every request would be. The one owner of this state
// in a stage; every method may be called from any slot.
class FailurePolicy {
 public:
  // How many papers, the first to start, must have had every call rejected.
  static constexpr std::size_t kRejectedPapers = 3;

  // The stop for a refusal of kind `refused`: its message is the run's last line.
  static Error refusalStop(const Error& refusal);

  void callSucceeded();
  // Paper `index` (in start order) is filed; `rejection` is the error of kind `rejected` of its
  // last call when every one of its calls was rejected as such. Returns the stop to make, if any.
  std::optional<Error> paperFiled(std::size_t index, const Error* rejection);

 private:
  std::mutex mutex_;
  bool anySucceeded_ = false;
  std::size_t rejectedPapers_ = 0;  // among the first kRejectedPapers
};

}  // namespace quorlane::processor
