#include "base/files.hpp"

#include "scoped.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace quorlane {
namespace {

using testing_support::ScopedTempDir;

TEST(CleanPath, RemovesDotsAndRepeatedSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/../c/./d/", "/a/c/d"},
      {"//a//b", "/a/b"},
      {"/..", "/"},
      {"a/../..", ".."},
      {"", "."},
      {"./", "."},
      {"/a/b/..", "/a"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(cleanPath(input), expected) << input;
  }
}

TEST(Files, ErrorsNameOperationAndPathAndKeepTheOsCode) {
  auto content = readFile("/nonexistent/dir/file.json");
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error().message(),
            "open /nonexistent/dir/file.json: no such file or directory");
  const Error wrapped = Error::wrap("failed to read", std::move(content).error());
  EXPECT_EQ(wrapped.osErrorCode(), ENOENT);
  EXPECT_EQ(Error("plain").osErrorCode(), std::nullopt);
}

TEST(Files, WriteThenReadRoundTrips) {
  const ScopedTempDir dir("files");
  const std::string path = dir.file("files_test.txt");
  ASSERT_TRUE(writeFile(path, "one\ntwo").ok());
  EXPECT_EQ(*readFile(path), "one\ntwo");
  ASSERT_TRUE(removeFile(path).ok());
  EXPECT_FALSE(removeFile(path).ok());
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(ReplaceFile, NewContentKeepsTheModeOfTheFileItReplaces) {
  const ScopedTempDir dir("replace");
  const std::string path = dir.file("out.json");
  ASSERT_TRUE(writeFile(path, "old, and longer than the new text", 0600).ok());
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(replaceFile(path, "new", 0666).ok());
  EXPECT_EQ(*readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0640u);

  const mode_t mask = ::umask(022);
  ASSERT_TRUE(replaceFile(dir.file("fresh.json"), "x", 0666).ok());
  ::umask(mask);
  EXPECT_EQ(modeOf(dir.file("fresh.json")), 0644u);
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"out.json", "fresh.json"}));
}

TEST(ReplaceFile, UncommittedVersionLeavesTheTargetAndNoTemporaryFile) {
  const ScopedTempDir dir("replace");
  const std::string path = dir.file("out.json");
  ASSERT_TRUE(writeFile(path, "whole").ok());
  {
    auto file = AtomicFile::open(path);
    ASSERT_TRUE(file.ok()) << file.error().message();
    ASSERT_TRUE(file->write("half").ok());
    EXPECT_EQ(entries(dir.path()).size(), 2u);  // the target and the new version beside it
  }
  EXPECT_EQ(*readFile(path), "whole");
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"out.json"}));
}

TEST(ReplaceFile, LinkInPlaceOfTheTargetIsReplacedNotFollowed) {
  const ScopedTempDir dir("replace");
  ASSERT_TRUE(writeFile(dir.file("elsewhere"), "keep me").ok());
  ASSERT_EQ(::symlink("elsewhere", dir.file("out.json").c_str()), 0);
  ASSERT_TRUE(replaceFile(dir.file("out.json"), "new").ok());
  EXPECT_EQ(*readFile(dir.file("elsewhere")), "keep me");
  EXPECT_EQ(*readFile(dir.file("out.json")), "new");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("out.json")));
}

TEST(ReplaceFile, MissingDirectoryFailsAtOpen) {
  const ScopedTempDir dir("replace");
  const std::string path = dir.file("no/such/out.json");
  const Status replaced = replaceFile(path, "x");
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().message(), "open " + path + ": no such file or directory");
}

TEST(AppendLine, AddsAtTheEndAndCreatesWithTheModeGiven) {
  const ScopedTempDir dir("append");
  const std::string path = dir.file("lines");
  const mode_t mask = ::umask(0);
  ASSERT_TRUE(appendLine(path, "one\n", 0640).ok());
  ::umask(mask);
  ASSERT_TRUE(appendLine(path, "two\n").ok());
  EXPECT_EQ(*readFile(path), "one\ntwo\n");
  EXPECT_EQ(modeOf(path), 0640u);
  const Status failed = appendLine(dir.file("no/lines"), "x\n");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().osErrorCode(), ENOENT);
}

}  // namespace
}  // namespace quorlane
