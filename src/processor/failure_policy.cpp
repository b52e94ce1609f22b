/*
 * Turns refused or rejected requests into the error that ends the stage, with one mutex over the
 * success flag and the rejection count.
 */
#include "processor/failure_policy.hpp"

#include <fmt/format.h>

namespace quorlane::processor {
namespace {

// Ends the run through the fatal path with exactly this line.
Error evaluationStopped(std::string_view why) {
  return Error::stop(fmt::format("Evaluation stopped: {}", why), 1, ErrorKind::refused);
}

}  // namespace

Error FailurePolicy::refusalStop(const Error& refusal) {
  return evaluationStopped(refusal.message());
}

void FailurePolicy::callSucceeded() {
  const std::lock_guard lock(mutex_);
  anySucceeded_ = true;
}

std::optional<Error> FailurePolicy::paperFiled(std::size_t index, const Error* rejection) {
  if (index >= kRejectedPapers || rejection == nullptr) {
    return std::nullopt;
  }
  const std::lock_guard lock(mutex_);
  // Counted before the flag is read, so a rejected paper counts even after a success. Only indexes
  // 0 to 2 get here, so the third rejection is the one that can stop the run.
  if (++rejectedPapers_ < kRejectedPapers || anySucceeded_) {
    return std::nullopt;
  }
  return evaluationStopped(
      fmt::format("{}\nevery request so far was rejected", rejection->message()));
}

}  // namespace quorlane::processor
