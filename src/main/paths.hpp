#pragma once

#include "main/options.hpp"

#include <optional>
#include <string>

namespace quorlane::cli {

// True when both paths name one file: the same file where both exist, else the same absolute
// path once "." and ".." and the links of the existing directories above it are resolved.
bool sameFile(const std::string& a, const std::string& b);

// The file, as the user or the run names it, that writing the report to -output would
// overwrite or lose: the paper list or criteria being read, or a file the run keeps in the
// working directory.
std::optional<std::string> collidingOutput(const Options& options);

}  // namespace quorlane::cli
