#include "base/files.hpp"

#include <gtest/gtest.h>

namespace quorlane {
namespace {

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

TEST(Files, ReadErrorNamesOperationAndPath) {
  auto content = readFile("/nonexistent/dir/file.json");
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error().message(),
            "open /nonexistent/dir/file.json: no such file or directory");
}

TEST(Files, WriteThenReadRoundTrips) {
  const std::string path = testing::TempDir() + "/files_test.txt";
  ASSERT_TRUE(writeFile(path, "one\ntwo").ok());
  EXPECT_EQ(*readFile(path), "one\ntwo");
  ASSERT_TRUE(removeFile(path).ok());
  EXPECT_FALSE(removeFile(path).ok());
}

}  // namespace
}  // namespace quorlane
