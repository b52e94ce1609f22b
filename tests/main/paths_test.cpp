/*
 * Checks sameFile on a small directory tree built with hard, symbolic and directory links, for
 * files that exist and for paths that do not yet.
 */
#include "main/paths.hpp"

#include "base/files.hpp"
#include "scoped.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quorlane::cli {
namespace {

using testing_support::ScopedTempDir;

TEST(SameFile, ExistingFilesByIdentityOthersByResolvedPath) {
  const ScopedTempDir dir("paths");
  ASSERT_TRUE(writeFile(dir.file("list.json"), "[]").ok());
  // Holds the same bytes as list.json, so comparing contents instead of identity would fail.
  ASSERT_TRUE(writeFile(dir.file("other.json"), "[]").ok());
  ASSERT_EQ(::link(dir.file("list.json").c_str(), dir.file("hard.json").c_str()), 0);
  ASSERT_EQ(::symlink("list.json", dir.file("soft.json").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  // Points back at the directory itself, so up/sub/../new.md resolves to new.md beside it.
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.file("up").c_str()), 0);

  struct Case {
    std::string a, b;
    bool same;
  };
  // In the last row the second path is relative and therefore starts at the working directory, not
  // at the temporary one.
  const Case cases[] = {
      {dir.file("list.json"), dir.file("list.json"), true},
      {dir.file("list.json"), dir.file("sub/../list.json"), true},
      {dir.file("list.json"), dir.file("hard.json"), true},
      {dir.file("list.json"), dir.file("soft.json"), true},
      {dir.file("list.json"), dir.file("other.json"), false},
      // Neither exists: the same place once "..", "." and linked directories are resolved.
      {dir.file("new.md"), dir.file("sub/.././new.md"), true},
      {dir.file("new.md"), dir.file("up/sub/../new.md"), true},
      {dir.file("new.md"), dir.file("sub/new.md"), false},
      {dir.file("new.md"), dir.file("list.json"), false},
      {dir.file("sub/new.md"), "sub/new.md", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameFile(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace quorlane::cli
