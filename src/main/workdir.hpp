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
// Where a run without -resume moves the results an earlier run left.
inline constexpr const char* kPreviousResults = "temp_output.json.previous";
inline constexpr const char* kPapersFile = "papers.json";
inline constexpr const char* kDebugLog = "debug.log";
inline constexpr const char* kLockFile = ".quorlane.lock";

// An exclusive lock on the lock file of the working directory, held while the value lives and
// released by the kernel when the process ends, however it ends.
class DirectoryLock {
 public:
  // Takes the lock, or fails at once with the message that names the run holding it. A
  // directory where the lock file cannot be created gives no lock and no error: nothing else
  // can be written there either, and the run fails where it always did.
  static Result<DirectoryLock> acquire(const std::string& path = kLockFile);

 private:
  explicit DirectoryLock(File file) : file_(std::move(file)) {}
  File file_;
};

}  // namespace quorlane::cli
