#pragma once

#include "base/json_reader.hpp"

#include <optional>

namespace quorlane::client {

// The probability of ACCEPT that a reply's token log-probabilities give (its first choice's
// `logprobs` member): at the first token that holds a letter of the decision's value, the
// alternatives whose text (quotes and blanks removed, case folded) begins "ACCEPT" weighed
// against those that begin "REJECT". Nothing when the member is absent, null, empty or of
// another shape, or when no alternative is of either kind.
std::optional<double> acceptProbability(const json::Value& logprobs);

}  // namespace quorlane::client
