/*
 * Guards that undo a test's changes to the file system and the environment when they go out of
 * scope. ScopedTempDir creates its directory on construction and reopens permissions before
 * deleting the tree; ScopedEnv remembers the earlier value and restores it.
 */
#include "scoped.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace quorlane::testing_support {
namespace {

namespace fs = std::filesystem;

std::string temporaryRoot() {
  for (const char* name : {"TEST_TMPDIR", "TMPDIR"}) {
    // A variable set to nothing counts as unset, so the next candidate is tried.
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      return value;
    }
  }
  return "/tmp";
}

// A test may have left a folder without write or search permission; give them back first.
void makeRemovable(const fs::path& root) {
  std::error_code ignored;
  // The root comes first, since the iterator must be able to read it.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links, so links are excluded to leave folders outside the tree alone. A
    // folder is opened up before the increment that descends into it.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
}

}  // namespace

ScopedTempDir::ScopedTempDir(std::string_view label) {
  std::string pattern = temporaryRoot() + "/quorlane-" + std::string(label) + "-XXXXXX";
  // mkdtemp writes the unique name over the X's in place, so `pattern` then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + pattern);
  }
  path_ = std::move(pattern);
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  makeRemovable(path_);
  fs::remove_all(path_, ignored);
}

std::string ScopedTempDir::file(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied, because changing the environment may invalidate the pointer. An unset variable leaves
  // previous_ empty, unlike one set to "".
  if (const char* old = std::getenv(name_.c_str()); old != nullptr) {
    previous_ = old;
  }
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace quorlane::testing_support
