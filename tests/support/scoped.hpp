#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlane::testing_support {

// A new empty directory of a unique name under the test temporary directory, removed with all
// it holds when the owner goes away (read-only folders inside it included).
class ScopedTempDir {
 public:
  explicit ScopedTempDir(std::string_view label = "test");
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` inside the directory.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// Sets an environment variable (or removes it, given no value) for the owner's lifetime, then
// puts back what was there before.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace quorlane::testing_support
