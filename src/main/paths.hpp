#pragma once

#include "main/options.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quorlane::cli {

// True when both paths name one file: the same file where both exist, else the same absolute
// path once "." and ".." and the links of the existing directories above it are resolved.
bool sameFile(const std::string& a, const std::string& b);

// The file, as the user or the run names it, that writing the report to -output would
// overwrite or lose: the paper list or criteria being read, a file the run keeps in the
// working directory, the -cache file or the -sample file.
std::optional<std::string> collidingOutput(const Options& options);

// The paper list and criteria being read and the files the run keeps in the working directory,
// as the user or the run names them: no file the run writes may take their place.
std::vector<std::string> workingFiles(const Options& options);

// The first file, as the user or the run names it, that writing the -export files in turn would
// overwrite: a working file, the report, the cache, the sample, or an earlier export file.
std::optional<std::string> collidingExport(const Options& options);

// The file, as named, that the -cache database must not be: one the run reads or keeps, or the
// -sample file.
std::optional<std::string> collidingCache(const Options& options);

// The file, as named, that the -sample file must not be: one the run reads or keeps.
std::optional<std::string> collidingSample(const Options& options);

}  // namespace quorlane::cli
