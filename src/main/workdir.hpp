#pragma once

#include "base/error.hpp"
#include "base/files.hpp"

#include <string>

// The files a run keeps in its working directory, and the lock that gives one run at a time
// the use of them.
namespace quorlane::cli {

inline constexpr const char* kTempInput = "temp_input.json";
inline constexpr const char* kTempOutput = "temp_output.json";
inline constexpr const char* kFallbackFile = "temp_output.json.fallback";
// The verdicts filed since the results file was last written whole, while the stage runs.
inline constexpr const char* kJournalFile = "temp_output.json.journal";
// Where a run without -resume moves the results an earlier run left.
inline constexpr const char* kPreviousResults = "temp_output.json.previous";
inline constexpr const char* kPapersFile = "papers.json";
inline constexpr const char* kDebugLog = "debug.log";
inline constexpr const char* kLockFile = ".quorlane.lock";

// An exclusive lock on the lock file of the working directory, held while the value lives and
// released by the kernel when the process ends, however it ends.
class DirectoryLock {
 public:
  // Takes the lock, or fails at once: with the message that names the run holding it, or with
  // "Cannot lock this directory: ..." when the lock file is a link, not a regular file, or
  // cannot be opened or locked. A run never goes on without the lock.
  static Result<DirectoryLock> acquire(const std::string& path = kLockFile);

 private:
  explicit DirectoryLock(File file) : file_(std::move(file)) {}
  File file_;
};

}  // namespace quorlane::cli
