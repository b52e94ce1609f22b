/*
 * Finds clashes between the files a run writes and those it reads or keeps. Each check gathers the
 * taken names, starting from the working files, and compares its candidate with them by file
 * identity, not spelling. The pairs are split among the checks: the output check covers cache and
 * sample, the cache check covers the sample, and the export check covers all of these and earlier
 * exports.
 */
#include "main/paths.hpp"

#include "base/files.hpp"
#include "main/workdir.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorlane::cli {
namespace {

// Resolves links in the part of the path that exists, so a file not yet created can still be
// compared. If the filesystem calls fail, it falls back to the helpers absolutePath and then
// cleanPath.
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

// Returns the other file's spelling, not that of the path tested; with several matches, the order
// of the list decides.
std::optional<std::string> firstSameFile(const std::string& path,
                                         const std::vector<std::string>& others) {
  for (const std::string& other : others) {
    if (sameFile(path, other)) {
      return other;
    }
  }
  return std::nullopt;
}

// The names a file of an earlier run may be kept under: `previous` (temp_output.json.previous,
// papers.json.previous), then the same with .2, .3, ...
bool isPreviousName(std::string_view name, std::string_view previous) {
  if (!name.starts_with(previous)) {
    return false;
  }
  // Only the suffix is left: "papers.json.previous.2" leaves ".2", which passes, as does an empty
  // rest. A lone "." fails on its size and ".2a" on its letter.
  name.remove_prefix(previous.size());
  return name.empty() || (name.size() > 1 && name.front() == '.' &&
                          name.find_first_not_of("0123456789", 1) == std::string_view::npos);
}

// Those names as they stand in the working directory, and those that -output or an -export
// gives: of the results file, and in a run that fetches its papers, of papers.json.
std::vector<std::string> previousNames(const Options& options) {
  std::vector<std::string> bases = {kPreviousResults};
  if (options.fetchesPapers()) {
    bases.push_back(std::string(kPapersFile) + ".previous");
  }
  const auto isPrevious = [&bases](std::string_view name) {
    return std::any_of(bases.begin(), bases.end(),
                       [name](const std::string& base) { return isPreviousName(name, base); });
  };
  std::vector<std::string> names;
  std::error_code error;
  // A directory that cannot be opened gives an end iterator, so the loop then adds no names.
  for (const auto& entry : std::filesystem::directory_iterator(".", error)) {
    if (std::string name = entry.path().filename().string(); isPrevious(name)) {
      names.push_back(std::move(name));
    }
  }
  // These names count even before such a file exists, so an output called papers.json.previous
  // clashes in a fetching run. Only the last path component is kept, so the same name in another
  // folder is compared with the one in the working directory and normally differs.
  std::vector<std::string> written = options.exports;
  written.push_back(options.output);
  for (const std::string& path : written) {
    if (std::string name = std::filesystem::path(path).filename().string(); isPrevious(name)) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

// Adds the -sample file, when the run writes one.
void addSampleFile(std::vector<std::string>& taken, const Options& options) {
  if (auto request = options.sampleRequest()) {
    taken.push_back(std::move(request->file));
  }
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  // stat follows links, so a symbolic or hard link matches its target. Inode numbers repeat across
  // filesystems, hence the device check. If either path cannot be examined, the resolved paths are
  // compared instead.
  if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }
  return normalised(a) == normalised(b);
}

std::vector<std::string> workingFiles(const Options& options) {
  std::vector<std::string> kept;
  if (!options.fetchesPapers()) {
    kept.push_back(options.inputFile());
  }
  kept.push_back(options.criteria);
  if (!options.labels.empty()) {
    kept.push_back(options.labels);
  }
  for (const char* name : {kTempInput, kTempOutput, kJournalFile, kFallbackFile, kDebugLog}) {
    kept.emplace_back(name);
  }
  for (std::string& name : previousNames(options)) {
    kept.push_back(std::move(name));
  }
  // Only a fetching run reserves this name; otherwise the paper list being read takes its place at
  // the front.
  if (options.fetchesPapers()) {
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
  addSampleFile(taken, options);
  return firstSameFile(options.output, taken);
}

// The output is not tested here, since collidingOutput already compares that pair.
std::optional<std::string> collidingCache(const Options& options) {
  if (options.cache.empty()) {
    return std::nullopt;
  }
  std::vector<std::string> taken = workingFiles(options);
  addSampleFile(taken, options);
  return firstSameFile(options.cache, taken);
}

std::optional<std::string> collidingSample(const Options& options) {
  const auto request = options.sampleRequest();
  if (!request) {
    return std::nullopt;
  }
  return firstSameFile(request->file, workingFiles(options));
}

std::optional<std::string> collidingExport(const Options& options) {
  std::vector<std::string> taken = workingFiles(options);
  for (const std::string* kept : {&options.output, &options.cache}) {
    if (!kept->empty()) {
      taken.push_back(*kept);
    }
  }
  addSampleFile(taken, options);
  // Each accepted export joins the taken names, so for a.csv, b.csv, a.csv the third is reported
  // as clashing with the first.
  for (const std::string& file : options.exports) {
    if (auto colliding = firstSameFile(file, taken)) {
      return colliding;
    }
    taken.push_back(file);
  }
  return std::nullopt;
}

}  // namespace quorlane::cli
