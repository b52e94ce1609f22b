#pragma once

#include "base/error.hpp"
#include "models/models.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The file work of the evaluation stage: the paper list, the criteria, and the results file
// with its line-per-record fallback file beside it.
namespace quorlane::storage {

// The criteria file that LoadCriteria reads; "criteria.txt" until set.
void setCriteriaPath(std::string path);
// The whole criteria file, unchanged. A file of white space only fails ("criteria file PATH is
// empty"), as does one larger than 1 MiB ("criteria file PATH is larger than 1 MiB").
Result<std::string> loadCriteria();

// The papers of a paper list file in file order; [] and null give none. The causes of its
// errors show the file's absolute path.
Result<std::vector<models::Paper>> loadPapers(std::string_view filePath);

// Replaces the results file with the empty document (three empty lists).
Status initializeResultsFile(const std::string& filePath);

// Files `result` at the end of the list its decision chooses and rewrites the results file.
// When the results file cannot be rewritten, the result is appended to `filePath` + ".fallback"
// instead, and that counts as success.
Status saveResult(models::Result result, const std::string& filePath);

// Which file took a result.
enum class FiledIn { resultsFile, fallbackFile };
// As SaveResult, and says which file took the result.
Result<FiledIn> fileResult(models::Result result, const std::string& filePath);

// The results document as it is on disk, and its whole rewrite (atomic, mode kept).
Result<models::OrganizedResults> loadResults(const std::string& filePath);
Status rewriteResults(const std::string& filePath, const models::OrganizedResults& data);

// The records of the fallback file at `fallbackPath` from byte `offset` on, in file order: the
// records filed there since the file had that size. A missing file holds none; a line that
// holds no record is skipped.
Result<std::vector<models::Result>> loadFallbackResults(const std::string& fallbackPath,
                                                        std::uint64_t offset);

namespace detail {

Result<models::OrganizedResults> loadResults(const std::string& filePath);
Status saveToFile(const std::string& filePath, const models::OrganizedResults& data);
Status saveFallback(const models::Result& result, const std::string& filePath);

}  // namespace detail
}  // namespace quorlane::storage
