/*
 * Runs the path and file helpers against the real file system, with a temporary directory for each
 * test that writes. Replacing a file goes through a temporary one beside the target, so several
 * tests list the directory to see what is left behind. The last two cover how such names are
 * parsed and when old ones are cleaned up. The umask, the file size limit and its signal belong to
 * the whole process, so tests that change them put them back for those that follow.
 */
#include "base/files.hpp"

#include "scoped.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace quorlane {
namespace {

using testing_support::ScopedTempDir;

TEST(CleanPath, RemovesDotsAndRepeatedSlashes) {
  // At the root ".." has nowhere to go and vanishes, while a relative path keeps what climbs above
  // its start: in "a/../.." the first ".." cancels a and the second remains.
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
  // The code is found through the added layer of text, so callers may wrap an error and still test
  // for ENOENT.
  EXPECT_EQ(wrapped.osErrorCode(), ENOENT);
  EXPECT_EQ(Error("plain").osErrorCode(), std::nullopt);
}

TEST(Files, WriteThenReadRoundTrips) {
  const ScopedTempDir dir("files");
  const std::string path = dir.file("files_test.txt");
  ASSERT_TRUE(writeFile(path, "one\ntwo").ok());
  EXPECT_EQ(*readFile(path), "one\ntwo");
  ASSERT_TRUE(removeFile(path).ok());
  // Removing a file that is already gone is reported as a failure, not taken as success.
  EXPECT_FALSE(removeFile(path).ok());
}

// lstat describes the entry itself even if it is a link. The mask 07777 drops the file type and
// keeps the permission, setuid, setgid and sticky bits.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The iterator also lists names that start with a dot, so temporary files show up; the set makes
// comparisons independent of directory order.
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
  // chmod is not filtered by the umask, so the mode is exactly 0640. It differs from both the 0600
  // above and the 0666 below, so finding it afterwards shows that it was taken from the old file.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(replaceFile(path, "new", 0666).ok());
  EXPECT_EQ(*readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0640u);

  // Without an old file the requested mode goes through the umask: 0666 without the bits of 022 is
  // 0644. The umask is set here so that the result does not depend on the caller's.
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
    // Leaving the block destroys the file without a commit, and that has to discard the
    // half-written version.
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
  // The link target is relative, so it resolves inside the temporary directory. Writing through
  // the link would change "elsewhere" and leave the link standing.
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
  EXPECT_EQ(replaced.error().message(),
            "open a new file beside " + path + ": no such file or directory");
}

TEST(AppendLine, AddsAtTheEndAndCreatesWithTheModeGiven) {
  const ScopedTempDir dir("append");
  const std::string path = dir.file("lines");
  // With an empty mask the 0640 reaches the new file unchanged. The second append passes no mode
  // and must leave the existing one alone.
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

// A file size limit makes writes beyond it fail as a full disk does, after a short write.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG instead, so
    // this has to come before the limit is lowered.
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    // Just the soft limit is lowered. Keeping the hard limit lets the destructor raise the soft
    // one again without privileges.
    const rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undone in reverse: the signal stays ignored until the low limit is gone.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }
  // A copy would restore the limit and the handler a second time from its own destructor.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t previous_{};
};

TEST(AppendLine, LineThatDoesNotFitIsNotAppendedAtAll) {
  const ScopedTempDir dir("append");
  const std::string path = dir.file("lines");
  ASSERT_TRUE(appendLine(path, "first\n").ok());
  // Declared outside the block so that the limit is lifted before the checks run.
  Status failed;
  {
    const FileSizeLimit limit(10);  // room for four of the second line's bytes
    // The file holds 6 bytes and this line has 12, so the write stops part way. The part that did
    // fit has to be taken back.
    failed = appendLine(path, "second line\n");
  }
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().osErrorCode(), EFBIG);
  EXPECT_EQ(*readFile(path), "first\n");
  // Any remnant of the failed line would show up here in front of "third".
  ASSERT_TRUE(appendLine(path, "third\n").ok());
  EXPECT_EQ(*readFile(path), "first\nthird\n");
}

TEST(TemporaryFiles, OwnerIsReadFromTheNamesAtomicFileGives) {
  // The pattern is process id, then number. Refused are a missing number, an empty, non-numeric,
  // zero or overflowing id, and text missing before or added after the pattern.
  const std::pair<const char*, std::optional<pid_t>> cases[] = {
      {".quorlane-4242-0.tmp", 4242},
      {".quorlane-1-17.tmp", 1},
      {".quorlane-4242.tmp", std::nullopt},
      {".quorlane--0.tmp", std::nullopt},
      {".quorlane-42x-0.tmp", std::nullopt},
      {".quorlane-0-0.tmp", std::nullopt},
      {".quorlane-99999999999999999999-0.tmp", std::nullopt},
      {"quorlane-4242-0.tmp", std::nullopt},
      {".quorlane-4242-0.tmp~", std::nullopt},
      {".quorlane.lock", std::nullopt},
  };
  for (const auto& [name, owner] : cases) {
    const auto parsed = parseTemporaryFileName(name);
    EXPECT_EQ(parsed ? std::optional(parsed->pid) : std::nullopt, owner) << name;
  }
  EXPECT_EQ(parseTemporaryFileName(".quorlane-1-17.tmp")->number, 17u);
  // An overflowing number makes the whole name invalid, just as an overflowing id does.
  EXPECT_FALSE(parseTemporaryFileName(".quorlane-1-99999999999999999999999.tmp"));
}

TEST(TemporaryFiles, OnlyThoseUnchangedForTenMinutesOfProcessesThatAreGoneAreRemoved) {
  const ScopedTempDir dir("stale");
  const pid_t child = ::fork();
  // _exit skips the exit handlers and stream flushing that the child inherited from the test
  // process.
  if (child == 0) {
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // reaped: its id names no process now
  // One this process makes now: its own, and in use.
  auto inUse = AtomicFile::open(dir.file("target.json"));
  ASSERT_TRUE(inUse.ok());
  // Listed before other files are added, so the one entry is the name AtomicFile chose.
  const auto madeHere = entries(dir.path());
  ASSERT_EQ(madeHere.size(), 1u);
  const std::string made = *madeHere.begin();
  const std::string gone = fmt::format(".quorlane-{}-0.tmp", child);
  // Same process id as this one, but not made by it: an earlier process 1 of a container.
  const std::string sameId = fmt::format(".quorlane-{}-1000000.tmp", ::getpid());
  const std::string parent = fmt::format(".quorlane-{}-0.tmp", ::getppid());
  for (const std::string& name : {gone, sameId, parent, std::string("notes.tmp")}) {
    ASSERT_TRUE(writeFile(dir.file(name), "x").ok());
  }
  const auto now = std::chrono::system_clock::now();

  // Passing a later time makes the files look old without waiting. At nine minutes even the file
  // of the dead process stays.
  removeStaleTemporaryFiles(dir.path(), now + std::chrono::minutes(9));
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{made, gone, sameId, parent, "notes.tmp"}))
      << "changed within the last ten minutes";

  removeStaleTemporaryFiles(dir.path(), now + std::chrono::minutes(11));
  // At eleven minutes two go: the dead process's file, and the one with this process's id that it
  // did not make. The open file, the running parent's file and the name outside the pattern stay.
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{made, parent, "notes.tmp"}));
}

}  // namespace
}  // namespace quorlane
