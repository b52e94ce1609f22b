#pragma once

#include "base/error.hpp"
#include "models/models.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Reading the verdicts back for the report: a results file, or an array of status records.
namespace quorlane::lib {

// The judged papers of a decision file, by verdict; each record's decision is its list's word.
struct DecisionData {
  std::vector<models::Result> accepted;
  std::vector<models::Result> rejected;
};

// The accepted and rejected papers of a decision file, in file order. Tries, in turn: the first
// JSON value of the file as a results object (whatever follows it is not read), the whole text
// as a status array (printing a warning line for every record of another status), and the
// whole text as a results object.
Result<DecisionData> processJsonFile(const std::string& inputPath);
// The same, with the warning lines going to `print` instead of standard output.
using Print = std::function<void(std::string_view line)>;
Result<DecisionData> processJsonFile(const std::string& inputPath, const Print& print);

// Puts each list in order of score, the highest first; records of equal score, and those
// without one (at the end), keep their order.
void rankByScore(DecisionData& data);

// The accepted and rejected records of a fallback file (one compact result per line) from byte
// `offset` on, in file order: the records filed there since the file had that size. A missing
// file holds none; a line that does not read as a result is skipped.
Result<DecisionData> readFallbackDecisions(const std::string& path, std::uint64_t offset);

}  // namespace quorlane::lib
