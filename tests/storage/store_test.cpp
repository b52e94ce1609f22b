/*
 * Checks the results file, its fallback file and the loaders of criteria and papers against real
 * files in a fresh directory, comparing exact bytes, modes, directory listings and error messages.
 * Tests of saving start from a document made by initializeResultsFile or written by hand, call
 * saveResult, and then look at both the results file and the fallback beside it. Failures are
 * provoked with permission bits, a directory in the fallback's place, or a file-size limit. The
 * loader tests also change the working directory and the criteria path, which are shared by the
 * whole process and so are put back after each test.
 */
#include "storage/store.hpp"

#include "base/files.hpp"
#include "scoped.hpp"
#include "storage/results_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

namespace quorlane::storage {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

constexpr std::string_view kEmptyDocument =
    "{\n"
    "  \"accepted\": [],\n"
    "  \"rejected\": [],\n"
    "  \"errors\": []\n"
    "}\n";

// A failed read is recorded as a test failure but does not stop the test; the caller goes on with
// an empty string.
std::string contentOf(const std::string& path) {
  auto text = readFile(path);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? *text : std::string();
}

// The mask drops the file-type bits, so the value compares directly with octal modes such as 0600.
// If stat fails, the zeroed struct gives 0.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// Expected JSON in the tests spells out these defaults, so changing one means changing those
// texts. The decision is a free string, which lets a test file an unknown one such as "accept".
models::Result result(std::string title, std::string decision, std::string explanation = "ok") {
  return {.paper = {.title = std::move(title), .abstract = "abstract", .arxivId = "2401.00001"},
          .decision = std::move(decision),
          .explanation = std::move(explanation)};
}

// Makes permission bits bind this thread for the scope also when it runs as root, by lowering
// the capability that overrides them.
class PermissionBitsBind {
 public:
  // Saves the thread's capability sets first, since the destructor writes exactly these back. If
  // they cannot be read, nothing is changed and nothing will be restored.
  PermissionBitsBind() {
    lowered_ = ::syscall(SYS_capget, &header_, saved_) == 0;
    if (!lowered_) {
      return;
    }
    // Version 3 of the capability interface passes 64 bits as two 32-bit halves, hence the array
    // of two. CAP_DAC_OVERRIDE is bit 1, so it lies in the first half. Only the effective bit is
    // cleared: the permitted one stays, which is what allows the destructor to raise it again.
    __user_cap_data_struct lowered[2];
    std::memcpy(lowered, saved_, sizeof lowered);
    lowered[0].effective &= ~(1U << CAP_DAC_OVERRIDE);
    // From here the flag means that the lowering itself worked, the one case in which the
    // destructor has something to undo.
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~PermissionBitsBind() {
    if (lowered_) {
      ::syscall(SYS_capset, &header_, saved_);
    }
  }
  // A copy would restore the capabilities when it ended, while the first object still counted on
  // them being lowered.
  PermissionBitsBind(const PermissionBitsBind&) = delete;
  PermissionBitsBind& operator=(const PermissionBitsBind&) = delete;

 private:
  // Process id 0 addresses the calling thread, so other threads already running keep their
  // capabilities.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

// Opens with neither O_CREAT nor O_TRUNC, so probing never makes a file or changes its content.
// Tests use it to skip where write access survives the read-only bits.
bool openableForWriting(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
  }
  return fd >= 0;
}

// A fresh directory per test; the results file is `results` inside it.
class StoreTest : public testing::Test {
 protected:
  // Saves are given only the results path, so the suffix here has to match the one the storage
  // code appends.
  void SetUp() override {
    results_ = dir_ + "/temp_output.json";
    fallback_ = results_ + ".fallback";
  }
  // Comparing the full listing, rather than testing for single files, also reveals a temporary
  // file left behind under any name.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // Must stay ahead of dir_, whose initializer reads it; members are initialized in order of
  // declaration.
  testing_support::ScopedTempDir tempDir_{"store"};
  std::string dir_ = tempDir_.path();
  std::string results_;
  std::string fallback_;
};

TEST_F(StoreTest, InitializeWritesTheFiveLineEmptyDocumentOverAnyOldFile) {
  ASSERT_TRUE(writeFile(results_, "left over from an earlier run, longer than the document").ok());
  ASSERT_TRUE(initializeResultsFile(results_).ok());
  EXPECT_EQ(contentOf(results_), kEmptyDocument);
  EXPECT_EQ(entries(), std::set<std::string>{"temp_output.json"});
}

TEST_F(StoreTest, NewResultsFileGets0666BeforeTheUmaskAndAnExistingOneKeepsItsBits) {
  // With the mask at 0 the mode asked for at creation shows unchanged. The mask belongs to the
  // whole process, so it is put back before the first assertion that could leave the test.
  const mode_t oldMask = ::umask(0);
  const Status created = initializeResultsFile(results_);
  ::umask(oldMask);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(modeOf(results_), 0666);

  // 0600 differs from the creation mode, so a save or a new initialization that put a file with
  // default bits in its place would show.
  ASSERT_EQ(::chmod(results_.c_str(), 0600), 0);
  ASSERT_TRUE(saveResult(result("t", "ACCEPT"), results_).ok());
  ASSERT_TRUE(initializeResultsFile(results_).ok());
  EXPECT_EQ(modeOf(results_), 0600);
}

TEST_F(StoreTest, ResultsAreFiledByDecisionInFilingOrderAsIndentedEscapedJson) {
  ASSERT_TRUE(initializeResultsFile(results_).ok());
  models::Result first{.paper = {.title = "Sparse \"Mixture\" <Models> & C:\\path",
                                 .abstract = "Line one.\nLine two\tend \xC3\xA9 \xE2\x80\xA8",
                                 .arxivId = "2401.01234"},
                       .decision = "ACCEPT",
                       .explanation = "Meets \\*criterion\\* 2."};
  ASSERT_TRUE(saveResult(first, results_).ok());
  ASSERT_TRUE(saveResult(result("Plain", "REJECT", "No."), results_).ok());
  // Decisions match by exact case, so "accept" is filed under errors, with its text kept as given.
  ASSERT_TRUE(saveResult(result("Lower", "accept", ""), results_).ok());
  ASSERT_TRUE(saveResult(result("Second", "ACCEPT"), results_).ok());

  EXPECT_EQ(contentOf(results_), R"json({
  "accepted": [
    {
      "paper": {
        "title": "Sparse \"Mixture\" \u003cModels\u003e \u0026 C:\\path",
        "abstract": "Line one.\nLine two\tend é \u2028",
        "arxiv_id": "2401.01234"
      },
      "decision": "ACCEPT",
      "explanation": "Meets \\*criterion\\* 2."
    },
    {
      "paper": {
        "title": "Second",
        "abstract": "abstract",
        "arxiv_id": "2401.00001"
      },
      "decision": "ACCEPT",
      "explanation": "ok"
    }
  ],
  "rejected": [
    {
      "paper": {
        "title": "Plain",
        "abstract": "abstract",
        "arxiv_id": "2401.00001"
      },
      "decision": "REJECT",
      "explanation": "No."
    }
  ],
  "errors": [
    {
      "paper": {
        "title": "Lower",
        "abstract": "abstract",
        "arxiv_id": "2401.00001"
      },
      "decision": "accept",
      "explanation": ""
    }
  ]
}
)json");
  EXPECT_FALSE(exists(fallback_));
}

TEST_F(StoreTest, RewriteKeepsAnEmptyListAndWritesAMissingOrNullListAsNull) {
  // Each list meets a different case: "ACCEPTED" is matched regardless of case and stays [], the
  // absent "rejected" is created to hold the new result, and "errors" stays null. The unknown
  // "other" is dropped.
  ASSERT_TRUE(writeFile(results_, R"({"ACCEPTED": [], "errors": null, "other": 1})").ok());
  ASSERT_TRUE(saveResult(result("t", "REJECT"), results_).ok());
  EXPECT_EQ(contentOf(results_),
            "{\n"
            "  \"accepted\": [],\n"
            "  \"rejected\": [\n"
            "    {\n"
            "      \"paper\": {\n"
            "        \"title\": \"t\",\n"
            "        \"abstract\": \"abstract\",\n"
            "        \"arxiv_id\": \"2401.00001\"\n"
            "      },\n"
            "      \"decision\": \"REJECT\",\n"
            "      \"explanation\": \"ok\"\n"
            "    }\n"
            "  ],\n"
            "  \"errors\": null\n"
            "}\n");
}

// Whatever shortcut a save takes, it must write what decoding the file, appending the result
// and encoding the document gives, also when the file was changed between saves.
TEST_F(StoreTest, EverySaveWritesTheReEncodedFileWithTheResultAppended) {
  struct Step {
    models::Result filed;
    std::function<void(std::string&)> editBefore;  // changes the file on disk first
  };
  // Turns "two" into "Two", a change that a check of the file's size alone would miss. It needs
  // the result "two" to be in the file already.
  const auto sameSizeEdit = [](std::string& text) { text[text.find("two")] = 'T'; };
  // Leaves out the rejected list and adds an error entry with only a decision, so the next save
  // has to create the list and fill in the missing members.
  const auto dropRejected = [](std::string& text) {
    text = R"({"accepted": [], "errors": [{"decision": "x"}]})";
  };
  // The order matters: "four" edits text that "two" stored, "five" is rejected just after its list
  // vanished, and "after bad" saves on top of a document whose invalid byte was replaced.
  const Step steps[] = {
      {result("one", "ACCEPT"), nullptr},           {result("two", "REJECT"), nullptr},
      {result("three", "ERROR"), nullptr},          {result("four", "ACCEPT"), sameSizeEdit},
      {result("five", "REJECT"), dropRejected},     {result("six", "ERROR"), nullptr},
      {result("bad \xFF byte", "REJECT"), nullptr}, {result("after bad", "ACCEPT"), nullptr},
  };
  ASSERT_TRUE(initializeResultsFile(results_).ok());
  for (const Step& step : steps) {
    std::string before = contentOf(results_);
    if (step.editBefore) {
      step.editBefore(before);
      ASSERT_TRUE(writeFile(results_, before).ok());
    }
    // The expected document is built from the bytes read before the save, because afterwards the
    // file already holds the result.
    auto data = decodeResults(before);
    ASSERT_TRUE(data.ok());
    auto& list = listFor(step.filed.decision) == ListName::accepted   ? data->accepted
                 : listFor(step.filed.decision) == ListName::rejected ? data->rejected
                                                                      : data->errors;
    // An absent or null list decodes to an empty optional, which must be given a list before
    // anything can be appended.
    if (!list) {
      list.emplace();
    }
    list->push_back(step.filed);

    ASSERT_TRUE(saveResult(step.filed, results_).ok());
    EXPECT_EQ(contentOf(results_), encodeResults(*data).text) << step.filed.paper.title;
  }
  // The lone byte FF is not valid UTF-8 and is written as U+FFFD, bytes EF BF BD.
  EXPECT_THAT(contentOf(results_), HasSubstr("\"title\": \"bad \xEF\xBF\xBD byte\""));
}

TEST_F(StoreTest, MissingResultsFileFailsToLoadAndWritesNothing) {
  const Status saved = saveResult(result("t", "ACCEPT"), results_);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "failed to load results: failed to read results file: open " +
                                         results_ + ": no such file or directory");
  // Each layer adds its prefix and keeps the error below as its cause, so two steps down lies the
  // plain open error.
  ASSERT_NE(saved.error().cause(), nullptr);
  ASSERT_NE(saved.error().cause()->cause(), nullptr);
  EXPECT_EQ(saved.error().cause()->cause()->message(),
            "open " + results_ + ": no such file or directory");
  // A failure to load is reported to the caller and does not divert the record to the fallback
  // file.
  EXPECT_TRUE(entries().empty());
}

TEST_F(StoreTest, UnreadableDocumentFailsToLoadAndTouchesNeitherFile) {
  // Valid JSON of the wrong type: the decision is a number. Its content must survive, since a save
  // that started over from an empty document would lose it.
  const std::string broken = R"({"accepted": [{"decision": 5}]})";
  ASSERT_TRUE(writeFile(results_, broken).ok());
  const Status saved = saveResult(result("t", "ACCEPT"), results_);
  ASSERT_FALSE(saved.ok());
  EXPECT_THAT(saved.error().message(),
              StartsWith("failed to load results: failed to parse results JSON: "));
  EXPECT_EQ(contentOf(results_), broken);
  EXPECT_FALSE(exists(fallback_));
}

TEST_F(StoreTest, ReadOnlyResultsFileSendsTheRecordToTheFallbackFile) {
  ASSERT_TRUE(initializeResultsFile(results_).ok());
  // The directory stays writable, so a new file could still be renamed over this one. The save
  // must respect the read-only bit all the same.
  ASSERT_EQ(::chmod(results_.c_str(), 0444), 0);
  const PermissionBitsBind bind;
  if (openableForWriting(results_)) {
    GTEST_SKIP() << "permission bits do not stop this process from writing";
  }
  // A mask of 0 shows that 0644 is the fallback's own creation mode and not the result of a umask.
  const mode_t oldMask = ::umask(0);
  const Status first = saveResult(result("T <1>\n2", "ACCEPT", "\\*x\\*"), results_);
  const Status second = saveResult(result("two", "REJECT"), results_);
  ::umask(oldMask);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok()) << second.error().message();

  EXPECT_EQ(contentOf(results_), kEmptyDocument);
  // One compact JSON object per line. The line break inside the first title is escaped, so a
  // record never spans two lines.
  EXPECT_EQ(contentOf(fallback_),
            R"({"paper":{"title":"T \u003c1\u003e\n2","abstract":"abstract",)"
            R"("arxiv_id":"2401.00001"},"decision":"ACCEPT","explanation":"\\*x\\*"})"
            "\n"
            R"({"paper":{"title":"two","abstract":"abstract","arxiv_id":"2401.00001"},)"
            R"("decision":"REJECT","explanation":"ok"})"
            "\n");
  EXPECT_EQ(modeOf(fallback_), 0644);
  EXPECT_EQ(entries(), (std::set<std::string>{"temp_output.json", "temp_output.json.fallback"}));
}

TEST_F(StoreTest, FailingBothFilesReportsTheWriteAndTheFallbackError) {
  ASSERT_TRUE(initializeResultsFile(results_).ok());
  ASSERT_EQ(::chmod(results_.c_str(), 0444), 0);
  // A directory in the fallback's place makes opening it for writing fail whatever the permissions
  // are.
  ASSERT_EQ(::mkdir(fallback_.c_str(), 0755), 0);
  const PermissionBitsBind bind;
  if (openableForWriting(results_)) {
    GTEST_SKIP() << "permission bits do not stop this process from writing";
  }
  const Status saved = saveResult(result("t", "ACCEPT"), results_);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "failed to save results: failed to create file: open " +
                                         results_ + ": permission denied (fallback also failed: " +
                                         "failed to open fallback file: open " + fallback_ +
                                         ": is a directory)");
  // The message names both failures, but the cause chain follows the write to the results file,
  // not the fallback.
  ASSERT_NE(saved.error().cause(), nullptr);
  EXPECT_EQ(saved.error().cause()->message(),
            "failed to create file: open " + results_ + ": permission denied");
}

// A save cut short by the file-size limit stands for a disk that fills up mid-write.
TEST_F(StoreTest, FailedWriteKeepsTheEarlierResultsWholeAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(initializeResultsFile(results_).ok());
  ASSERT_TRUE(saveResult(result("kept", "ACCEPT"), results_).ok());
  const std::string before = contentOf(results_);
  const models::Result big = result("big", "REJECT", std::string(4000, 'x'));
  // Worked through: the line takes 4109 bytes, so the limit is 4125. The present document has 240
  // bytes and would grow past 240 + 4000 = 4240, so it cannot fit, while the line can.
  const std::size_t lineSize = encodeResultLine(big).size();
  // The limit lets the fallback line through but cuts the new document short.
  ASSERT_LT(lineSize + 16, before.size() + big.explanation.size());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
  // without privileges.
  rlimit lowered = saved;
  lowered.rlim_cur = lineSize + 16;
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with an
  // error that the save can handle.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  const Status status = saveResult(big, results_);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(contentOf(results_), before);
  // The save reports success because the record reached the fallback, even though the results file
  // did not take it.
  EXPECT_EQ(contentOf(fallback_), encodeResultLine(big));
  EXPECT_EQ(entries(), (std::set<std::string>{"temp_output.json", "temp_output.json.fallback"}));
}

TEST_F(StoreTest, AResultsFileInADirectoryThatTakesNoNewFileIsNeverRewrittenInPlace) {
  ASSERT_TRUE(initializeResultsFile(results_).ok());
  const std::string before = contentOf(results_);
  // Mode 0555 forbids new names in the directory but leaves the existing results file writable, so
  // an in-place rewrite would succeed and be noticed.
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  const PermissionBitsBind bind;
  const std::string probe = dir_ + "/probe";
  if (writeFile(probe, "").ok()) {
    GTEST_SKIP() << "permission bits do not stop this process from writing";
  }
  // No fallback file can be made either: the save fails and both files stay as they were.
  const Status failed = saveResult(result("one", "ACCEPT"), results_);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(),
              testing::StartsWith("failed to save results: failed to create file: open "));
  EXPECT_EQ(contentOf(results_), before);
  EXPECT_FALSE(exists(fallback_));

  ::chmod(dir_.c_str(), 0755);
  // Made while the directory is writable again: appending to an existing fallback needs no new
  // directory entry, so the same save now succeeds.
  ASSERT_TRUE(writeFile(fallback_, "").ok());
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  ASSERT_TRUE(saveResult(result("two", "ACCEPT"), results_).ok());
  EXPECT_EQ(contentOf(results_), before);
  EXPECT_EQ(contentOf(fallback_), encodeResultLine(result("two", "ACCEPT")));
}

TEST_F(StoreTest, FallbackFileKeepsGrowingAcrossRuns) {
  // Works before any results file exists; the path given is that of the results file, from which
  // the fallback's name follows. The initialization in between starts a new run and must not empty
  // the fallback.
  ASSERT_TRUE(detail::saveFallback(result("one", "ERROR"), results_).ok());
  ASSERT_TRUE(initializeResultsFile(results_).ok());
  ASSERT_TRUE(detail::saveFallback(result("two", "ERROR"), results_).ok());
  EXPECT_EQ(contentOf(fallback_),
            encodeResultLine(result("one", "ERROR")) + encodeResultLine(result("two", "ERROR")));
}

// Runs each test in a fresh working directory, and leaves the criteria path as it started.
class WorkingDirectoryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_NE(::getcwd(oldCwd_, sizeof oldCwd_), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    char cwd[4096];
    // Asks for the directory again because getcwd returns it with symbolic links resolved, which
    // may differ from dir_. Expected absolute paths are built from this form.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
  }
  void TearDown() override {
    // The path outlives a test, so without this a later one would look for the file set by an
    // earlier one.
    setCriteriaPath("criteria.txt");
    ASSERT_EQ(::chdir(oldCwd_), 0);
  }
  char oldCwd_[4096] = {};
  std::string cwd_;
};

TEST_F(WorkingDirectoryTest, CriteriaComeFromCriteriaTxtUntilAnotherPathIsSet) {
  // Leading blanks, the CRLF and a byte that is not UTF-8 all come back as they were: nothing is
  // trimmed, converted or replaced.
  ASSERT_TRUE(writeFile("criteria.txt", "  keep\r\nas is \xFF").ok());
  auto criteria = loadCriteria();
  ASSERT_TRUE(criteria.ok()) << criteria.error().message();
  EXPECT_EQ(*criteria, "  keep\r\nas is \xFF");

  setCriteriaPath("missing.txt");
  criteria = loadCriteria();
  ASSERT_FALSE(criteria.ok());
  EXPECT_EQ(criteria.error().message(),
            "failed to read criteria file: open missing.txt: no such file or directory");
}

TEST_F(WorkingDirectoryTest, CriteriaThatCannotServeFailTheirRead) {
  // Exactly the limit, 1 << 20 = 1048576 bytes, which still loads; one byte more is refused.
  const std::string mebibyte(std::size_t{1} << 20, 'c');
  const struct {
    std::string content;
    std::string error;  // empty: read as it is
  } cases[] = {
      {"", "criteria file criteria.txt is empty"},
      {" \n\t\r\n\xE3\x80\x80", "criteria file criteria.txt is empty"},  // U+3000 is white space
      {mebibyte, ""},
      {mebibyte + "c", "criteria file criteria.txt is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFile("criteria.txt", c.content).ok());
    auto criteria = loadCriteria();
    if (c.error.empty()) {
      // On failure only the size is printed, to keep a mebibyte of text out of the log.
      EXPECT_TRUE(criteria.ok() && *criteria == c.content) << c.content.size();
    } else {
      ASSERT_FALSE(criteria.ok()) << c.content.size();
      EXPECT_EQ(criteria.error().message(), c.error);
    }
  }
}

TEST_F(WorkingDirectoryTest, PaperListsOfNoPapersAreEmpty) {
  // A bare null, even with white space around it, counts as an empty list and not as a parse
  // error.
  for (const char* content : {"[]", " null\n"}) {
    ASSERT_TRUE(writeFile("papers.json", content).ok());
    auto papers = loadPapers("papers.json");
    ASSERT_TRUE(papers.ok()) << content;
    EXPECT_TRUE(papers->empty()) << content;
  }
}

TEST_F(WorkingDirectoryTest, PapersAreReadByKeyIgnoringAuthorsAndOtherMembers) {
  // The number under "authors" does no harm because that member is not read. A null element still
  // yields a paper, with empty fields, so positions are kept; keys match in any case, and a null
  // value reads as an empty string.
  ASSERT_TRUE(writeFile("papers.json",
                        R"([{"title":"A","abstract":"B","arxiv_id":"1","authors":5,"x":{}},)"
                        R"(null,{"TITLE":"C","Arxiv_ID":null}])")
                  .ok());
  auto papers = loadPapers("papers.json");
  ASSERT_TRUE(papers.ok()) << papers.error().message();
  ASSERT_EQ(papers->size(), 3U);
  EXPECT_EQ((*papers)[0].title, "A");
  EXPECT_EQ((*papers)[0].abstract, "B");
  EXPECT_EQ((*papers)[0].arxivId, "1");
  EXPECT_EQ((*papers)[1].title, "");
  EXPECT_EQ((*papers)[2].title, "C");
  EXPECT_EQ((*papers)[2].arxivId, "");
}

TEST_F(WorkingDirectoryTest, PaperListsOfAnotherShapeFailToParse) {
  // In turn: an object instead of a list, a title of the wrong type, an element that is no object,
  // a second document after the first, and an empty file.
  const char* contents[] = {
      R"({"title":"one object"})", R"([{"title":5}])", "[1]", "[] []", "",
  };
  for (const char* content : contents) {
    ASSERT_TRUE(writeFile("papers.json", content).ok());
    auto papers = loadPapers("papers.json");
    ASSERT_FALSE(papers.ok()) << content;
    EXPECT_THAT(papers.error().message(), StartsWith("failed to parse papers JSON: ")) << content;
    EXPECT_NE(papers.error().cause(), nullptr);
  }
}

TEST_F(WorkingDirectoryTest, PaperListErrorsShowTheCleanAbsolutePath) {
  // The directory has to exist for the system to resolve "sub/..", so the missing file is the only
  // reason for the failure.
  ASSERT_EQ(::mkdir("sub", 0755), 0);
  auto papers = loadPapers("./sub/..//missing.json");
  ASSERT_FALSE(papers.ok());
  // The given "./sub/..//missing.json" is shown with its dots and doubled slash resolved, unlike
  // the criteria error, which shows the path as it was set.
  EXPECT_EQ(papers.error().message(), "failed to read papers file: open " + cwd_ +
                                          "/missing.json: no such file or directory");
}

}  // namespace
}  // namespace quorlane::storage
