#include "main/paths.hpp"

#include "base/files.hpp"
#include "main/workdir.hpp"

#include <sys/stat.h>

#include <filesystem>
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

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }
  return normalised(a) == normalised(b);
}

std::optional<std::string> collidingOutput(const Options& options) {
  if (options.output.empty()) {
    return std::nullopt;
  }
  std::vector<std::string> kept;
  if (!options.usingArxiv()) {
    kept.push_back(options.inputJSON);
  }
  kept.push_back(options.criteria);
  for (const char* name : {kTempInput, kTempOutput, kFallbackFile, kPreviousResults, kDebugLog}) {
    kept.emplace_back(name);
  }
  if (options.usingArxiv()) {
    kept.emplace_back(kPapersFile);
  }
  kept.emplace_back(kLockFile);
  for (const std::string& path : kept) {
    if (sameFile(options.output, path)) {
      return path;
    }
  }
  return std::nullopt;
}

}  // namespace quorlane::cli
