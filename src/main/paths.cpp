#include "main/paths.hpp"

#include "base/files.hpp"
#include "main/workdir.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorlane::cli {
namespace {

std::string normalised(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  const std::filesystem::path resolved =
      error ? absolute : std::filesystem::weakly_canonical(absolute, error);
  if (!error) {
    return resolved.string();
  }
  auto lexical = absolutePath(path);
  return lexical.ok() ? *lexical : cleanPath(path);
}

std::optional<std::string> firstSameFile(const std::string& path,
                                         const std::vector<std::string>& others) {
  for (const std::string& other : others) {
    if (sameFile(path, other)) {
      return other;
    }
  }
  return std::nullopt;
}

// The names a leftover results file may be kept under: temp_output.json.previous, then the
// same with .2, .3, ...
bool isPreviousResultsName(std::string_view name) {
  if (!name.starts_with(kPreviousResults)) {
    return false;
  }
  name.remove_prefix(std::string_view(kPreviousResults).size());
  return name.empty() || (name.size() > 1 && name.front() == '.' &&
                          name.find_first_not_of("0123456789", 1) == std::string_view::npos);
}

// Those names as they stand in the working directory, and those that -output or an -export
// gives.
std::vector<std::string> previousResultsNames(const Options& options) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(".", error)) {
    if (std::string name = entry.path().filename().string(); isPreviousResultsName(name)) {
      names.push_back(std::move(name));
    }
  }
  std::vector<std::string> written = options.exports;
  written.push_back(options.output);
  for (const std::string& path : written) {
    if (std::string name = std::filesystem::path(path).filename().string();
        isPreviousResultsName(name)) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }
  return normalised(a) == normalised(b);
}

std::vector<std::string> workingFiles(const Options& options) {
  std::vector<std::string> kept;
  if (!options.usingArxiv()) {
    kept.push_back(options.inputFile());
  }
  kept.push_back(options.criteria);
  if (!options.labels.empty()) {
    kept.push_back(options.labels);
  }
  for (const char* name : {kTempInput, kTempOutput, kFallbackFile, kDebugLog}) {
    kept.emplace_back(name);
  }
  for (std::string& name : previousResultsNames(options)) {
    kept.push_back(std::move(name));
  }
  if (options.usingArxiv()) {
    kept.emplace_back(kPapersFile);
  }
  kept.emplace_back(kLockFile);
  return kept;
}

std::optional<std::string> collidingOutput(const Options& options) {
  if (options.output.empty()) {
    return std::nullopt;
  }
  std::vector<std::string> taken = workingFiles(options);
  if (!options.cache.empty()) {
    taken.push_back(options.cache);
  }
  return firstSameFile(options.output, taken);
}

std::optional<std::string> collidingCache(const Options& options) {
  if (options.cache.empty()) {
    return std::nullopt;
  }
  return firstSameFile(options.cache, workingFiles(options));
}

std::optional<std::string> collidingExport(const Options& options) {
  std::vector<std::string> taken = workingFiles(options);
  for (const std::string* kept : {&options.output, &options.cache}) {
    if (!kept->empty()) {
      taken.push_back(*kept);
    }
  }
  for (const std::string& file : options.exports) {
    if (auto colliding = firstSameFile(file, taken)) {
      return colliding;
    }
    taken.push_back(file);
  }
  return std::nullopt;
}

}  // namespace quorlane::cli
