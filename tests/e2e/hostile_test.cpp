// Runs of the real binary under hostile conditions: a second run in the same folder, output
// paths that collide, planted links, huge replies, too little memory, an endpoint that echoes
// the key, a reader that goes away, a full disk and a results file that turns read-only.
#include "base/files.hpp"
#include "base/json_writer.hpp"
#include "child_process.hpp"
#include "process.hpp"
#include "scoped.hpp"
#include "test_server.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace quorlane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::readTextFile;
using testing_support::ScopedTempDir;
using testing_support::writeTextFile;

// Starts the built binary as a child process in a fresh temporary folder per test, points it at a
// local HTTP server inside the test process, and judges it by exit status, output text and the
// files it leaves. The server's reply hook is also where a test changes the folder in the middle
// of a run, since a request arriving shows how far the run has got. Hooks run on server threads,
// so what they share with the test body is atomic or is read only after the run has passed that
// point. Modes, limits and capabilities are set in the child before exec, which keeps the test
// process itself unrestricted. Folders made unwritable are opened again before the files are
// examined.
constexpr const char* kKey = "sk-or-v1-hostile-KEY-0123456789-never-shown";

#if defined(__SANITIZE_ADDRESS__)
// Tests that measure or limit memory consult this, because AddressSanitizer's own reservations
// would swamp the numbers they check.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in a nested #if because a preprocessor without __has_feature could not
// parse the call, even behind a defined() check in the same condition.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Builds the smallest reply the tests need. The content goes in as a JSON string, quotes and
// escapes included, so a verdict that is itself JSON travels as text: {"decision":"ACCEPT"}
// becomes "{\"decision\":\"ACCEPT\"}" within the message.
std::string chatReply(std::string_view content) {
  std::string body = R"({"choices":[{"message":{"role":"assistant","content":)";
  json::appendString(body, content);
  return body + "}}]}";
}

// The paper's title as the prompt carries it.
std::string titleIn(const std::string& requestBody) {
  // The request body is JSON, so the line break after the title appears as a backslash and an n.
  // The capture stops at the first backslash, which means a title holding an escaped character
  // would not match and the result would be empty. The pattern is compiled once and shared by the
  // server's threads.
  static const std::regex kTitle(R"(Paper Title: ([^\\]*)\\n)");
  std::smatch match;
  return std::regex_search(requestBody, match, kTitle) ? match[1].str() : "";
}

// A chat-completions endpoint on 127.0.0.1. By default it accepts papers whose title ends in an
// odd digit and rejects the others; `reply` replaces that for the requests it answers.
class FakeOpenRouter {
 public:
  // Called with the request number (from 1), the request; returns true when it has answered.
  using Reply = std::function<bool(int, const httplib::Request&, httplib::Response&)>;

  // The route is registered before the server starts, so no request can arrive without a handler.
  // The handler keeps a pointer to this object, which therefore has to stay where it was built.
  explicit FakeOpenRouter(Reply reply = {}) : reply_(std::move(reply)) {
    server_.routes().Post(".*", [this](const httplib::Request& request, auto& response) {
      // Counted before the hook is asked, so the hook sees the request's own number and requests()
      // includes requests still being answered. The atomic increment gives concurrent requests
      // different numbers.
      const int number = ++requests_;
      if (reply_ && reply_(number, request, response)) {
        return;
      }
      const std::string title = titleIn(request.body);
      // The last character decides: "Paper 3" gives 3 % 2 == 1 and is accepted, "Paper 4" is
      // rejected. A body without a recognisable title is rejected as well.
      const bool odd = !title.empty() && (title.back() - '0') % 2 == 1;
      response.set_content(chatReply(odd ? R"({"decision":"ACCEPT","explanation":"fits"})"
                                         : R"({"decision":"REJECT","explanation":"off"})"),
                           "application/json");
    });
    server_.start();
  }

  std::string url() const { return server_.url("/api/v1/chat/completions"); }
  int requests() const { return requests_; }

 private:
  Reply reply_;
  std::atomic<int> requests_{0};
  // Declared last and so destroyed first: the hook and the counter its handler uses outlive the
  // server.
  testing_support::TestServer server_;
};

// A folder with a criteria file and a paper list of `count` papers named Paper 1, Paper 2, ...
class HostileRun : public ::testing::Test {
 protected:
  void SetUp() override { writeTextFile(dir_.file("criteria.txt"), "Anything.\n"); }

  // The abstract is pasted into the JSON as it stands, so it must need no escaping. Ids are padded
  // to five digits: paper 3 gets 2501.00003.
  void writePapers(int count, const std::string& abstract = "An abstract.") {
    std::string list = "[";
    for (int i = 1; i <= count; ++i) {
      list += fmt::format(R"({}{{"title":"Paper {}","abstract":"{}","arxiv_id":"2501.{:05}"}})",
                          i > 1 ? "," : "", i, abstract, i);
    }
    writeTextFile(dir_.file("list.json"), list + "]");
  }

  // The options of a run in this folder against `server`.
  ProcessOptions against(const FakeOpenRouter& server, ProcessOptions options = {}) const {
    // Entries the caller put in the environment survive, as with the arXiv address in one test,
    // but the working directory and the list of unset variables are replaced. The proxy variables
    // are removed so that a proxy configured on the machine cannot come between the run and the
    // local server.
    options.workingDirectory = dir_.path();
    options.environment["OPENROUTER_API_KEY"] = kKey;
    options.environment["QUORLANE_OPENROUTER_URL"] = server.url();
    options.unset = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
    return options;
  }
  ProcessResult quorlane(const FakeOpenRouter& server, std::vector<std::string> args,
                         ProcessOptions options = {}) {
    auto result =
        testing_support::runProcess(QUORLANE_BINARY, args, against(server, std::move(options)));
    // Checked here rather than in one test, so each run made through this helper also proves that
    // the key stays out of both output streams, whatever went wrong in it.
    EXPECT_THAT(result.out, Not(HasSubstr(kKey)));
    EXPECT_THAT(result.err, Not(HasSubstr(kKey)));
    return result;
  }
  ProcessResult inputRun(const FakeOpenRouter& server, ProcessOptions options = {}) {
    return quorlane(server, {"-input-json", "list.json", "-criteria", "criteria.txt"},
                    std::move(options));
  }
  // Starts an input run on a thread of its own into `result` and waits for its first request
  // (a bounded wait: the caller checks that it came).
  std::thread runBeside(const FakeOpenRouter& server, ProcessResult& result,
                        ProcessOptions options = {}) {
    // The options are copied into the thread because the parameter is gone once this method
    // returns. The server and the result are held by reference: both must outlive the thread, and
    // the result may be read only after join().
    std::thread running([this, &server, &result, options] { result = inputRun(server, options); });
    // Waits at most 2000 times 10 ms, or 20 seconds. Once a request has come, the run is past its
    // start-up and holds the folder's lock.
    for (int waited = 0; server.requests() == 0 && waited < 2000; ++waited) {
      std::this_thread::sleep_for(10ms);
    }
    return running;
  }

  std::string read(const std::string& name) const { return readTextFile(dir_.file(name)); }
  // Names only, of the top level, dot files included. Tests compare two of these sets to show that
  // a refused run created and removed nothing.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  ScopedTempDir dir_{"hostile"};
};

// Replies as FakeOpenRouter does by default, after 300 ms: a run that a second one can meet.
bool slowReplies(int, const httplib::Request&, httplib::Response&) {
  // The sleep keeps the first run busy while a second one starts. Returning false hands the
  // request on to the default verdict.
  std::this_thread::sleep_for(300ms);
  return false;
}

// Root writes any file whatever its mode, so a run that must meet file modes gives up that
// capability before it starts. Dropping it from the bounding set keeps it out of the binary's
// permitted set after exec.
ProcessOptions boundByFileModes(ProcessOptions options = {}) {
  // Replaces a hook already in the options. If root cannot drop the capability, the child exits
  // with 126 instead of running, so a test cannot pass merely because file modes were ignored.
  options.inChild = [] {
    if (::geteuid() == 0 && ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0) {
      ::_exit(126);
    }
  };
  return options;
}

// A final line break does not produce an extra empty line, while an empty line in the middle is
// kept: "a\n\nb\n" gives "a", "" and "b". Text after the last break counts as a line, so a record
// cut short is still seen.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    out.push_back(text.substr(begin, end - begin));
    begin = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t found = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++found;
  }
  return found;
}

TEST_F(HostileRun, SecondRunInTheSameFolderIsRefusedAndTheFirstCompletes) {
  writePapers(3);
  FakeOpenRouter slow(slowReplies);
  ProcessResult first;
  std::thread running = runBeside(slow, first);
  ASSERT_GT(slow.requests(), 0);
  // Read while the first run is still going, so the process id in it is the one the second run has
  // to name.
  const std::string holder = read(".quorlane.lock");

  const ProcessResult second = inputRun(slow);
  // Joined before the first run's result is examined, since its thread writes that result.
  running.join();

  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_EQ(second.out, "");
  const std::string pid = holder.substr(0, holder.find('\n'));
  // The comparison starts at the [quorlane] tag, after nine leading characters. The size is
  // asserted first because substr throws when the start lies beyond the end.
  ASSERT_GT(second.err.size(), 9u);
  EXPECT_EQ(second.err.substr(9),
            "[quorlane] Another quorlane run is using this directory (process " + pid +
                "); wait for it to finish or run in another directory\n");
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  const std::string report = read("papers.md");
  for (const char* title : {"Paper 1", "Paper 2", "Paper 3"}) {
    EXPECT_THAT(report, HasSubstr(title));
  }
  // One request for each of the three papers of the first run, so the refused run sent none.
  EXPECT_EQ(slow.requests(), 3);
}

// The kernel drops a flock when its holder dies, but the file and the process id in it remain. The
// run must therefore go by the lock and not by the file's existence or contents.
TEST_F(HostileRun, LockLeftByAKilledProcessDoesNotBlockTheNextRun) {
  writePapers(1);
  // The child takes the lock and kills itself, so no cleanup code can run. If it fails to open or
  // lock the file it exits with 1 instead, and the WIFSIGNALED check then stops the test before it
  // could prove nothing.
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(dir_.file(".quorlane.lock").c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::_exit(1);
    }
    (void)!::write(fd, "12345\n", 6);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(WIFSIGNALED(status));

  FakeOpenRouter server;
  const ProcessResult run = inputRun(server);

  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_THAT(read("papers.md"), HasSubstr("Paper 1"));
}

TEST_F(HostileRun, APlantedLockFileStopsTheRunBeforeAnythingIsWritten) {
  writePapers(1);
  writeTextFile(dir_.file("victim.txt"), "precious");
  const std::string lock = dir_.file(".quorlane.lock");
  struct Case {
    std::function<int()> plant;
    std::string why;
  };
  // The dangling link matters as much as the live one: an open that follows it while creating
  // would make absent.txt. The FIFO matters because opening one for reading or writing alone can
  // block until somebody opens the other end.
  const Case cases[] = {
      {[&] { return ::symlink("victim.txt", lock.c_str()); },
       ".quorlane.lock is a symbolic link, which is never followed"},
      {[&] { return ::symlink("absent.txt", lock.c_str()); },
       ".quorlane.lock is a symbolic link, which is never followed"},
      {[&] { return ::mkdir(lock.c_str(), 0755); }, "open .quorlane.lock: is a directory"},
      {[&] { return ::mkfifo(lock.c_str(), 0644); }, ".quorlane.lock is not a regular file"},
  };
  FakeOpenRouter server;
  for (const Case& c : cases) {
    ASSERT_EQ(c.plant(), 0) << c.why;
    // Taken after planting, so the comparison covers the planted entry too: the run must neither
    // remove nor replace it.
    const std::set<std::string> before = entries();

    const ProcessResult run = inputRun(server);

    EXPECT_EQ(run.exitStatus, 1) << c.why;
    const auto err = lines(run.err);
    // Exactly one line is expected, so the run stops at the lock without reporting any later
    // stage.
    ASSERT_EQ(err.size(), 1u) << run.err;
    EXPECT_EQ(err.front().substr(9), "[quorlane] Cannot lock this directory: " + c.why);
    EXPECT_EQ(entries(), before) << c.why;
    // Removes the link itself and not its target. The path has to be free again, because the next
    // case's symlink, mkdir or mkfifo fails on an existing name.
    std::filesystem::remove(lock);
  }
  EXPECT_EQ(read("victim.txt"), "precious");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("absent.txt")));

  // A folder that takes no new file and holds no lock file cannot run either.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0555), 0);
  // The loop removed the last planted entry, so the run has to create its lock file, and the
  // folder's mode 0555 forbids that. Root would pass over the mode, hence the dropped capability.
  const ProcessResult readOnly = inputRun(server, boundByFileModes());
  ::chmod(dir_.path().c_str(), 0755);
  EXPECT_EQ(readOnly.exitStatus, 1);
  EXPECT_EQ(readOnly.err.substr(9),
            "[quorlane] Cannot lock this directory: open .quorlane.lock: permission denied\n");
  EXPECT_EQ(server.requests(), 0);
}

// A reader without write permission can still request a flock, because the lock needs only an open
// descriptor. The run must fall back to opening the file for reading, or a second user would be
// stopped by permissions instead of being told who holds the folder.
TEST_F(HostileRun, ALockFileOfAnotherUserStillKeepsTheSecondUserOut) {
  writePapers(3);
  FakeOpenRouter slow(slowReplies);
  // With the umask cleared, the mode found on the lock file is the one the binary asks for, 0666.
  // Under a usual mask of 022 it would show as 0644.
  ProcessOptions openMask;
  openMask.inChild = [] { ::umask(0); };
  ProcessResult first;
  std::thread running = runBeside(slow, first, openMask);
  ASSERT_GT(slow.requests(), 0);
  const std::string lock = dir_.file(".quorlane.lock");
  struct stat info {};
  ASSERT_EQ(::stat(lock.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u);
  const std::string holder = read(".quorlane.lock");
  // As if another user's run had made it: this user may read the file but not write it.
  ASSERT_EQ(::chown(lock.c_str(), 54321, 54321), 0);
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);

  const ProcessResult second = inputRun(slow, boundByFileModes());
  running.join();

  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err.substr(9),
            "[quorlane] Another quorlane run is using this directory (process " +
                holder.substr(0, holder.find('\n')) +
                "); wait for it to finish or run in another directory\n");
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_EQ(slow.requests(), 3);

  // Once the other run is gone, the same file locks for this user too.
  const ProcessResult later = inputRun(slow, boundByFileModes());
  EXPECT_EQ(later.exitStatus, 0) << later.err;
  // The later run locked the file but could not write its own process id into it, so the text of
  // the first run is still there.
  EXPECT_EQ(read(".quorlane.lock"), holder);
}

TEST_F(HostileRun, OutputThatWouldOverwriteOrLoseAFileFailsValidation) {
  writePapers(1);
  ASSERT_EQ(::mkdir(dir_.file("sub").c_str(), 0755), 0);
  // A hard link is the same file under a second name with no link to resolve, so comparing paths
  // cannot find it. The refusal must recognise the file itself and name it as list.json.
  ASSERT_EQ(::link(dir_.file("list.json").c_str(), dir_.file("same-list.json").c_str()), 0);
  const std::vector<std::string> input = {"-input-json", "list.json", "-criteria", "criteria.txt"};
  std::vector<std::string> labelled = input;
  // No labels.csv is ever made: the clash must be found from the arguments before the labels are
  // read.
  labelled.insert(labelled.end(), {"-labels", "labels.csv"});
  const std::vector<std::string> arxiv = {"-search", "cs.AI",    "-start",    "20240101",
                                          "-end",    "20240102", "-criteria", "criteria.txt"};
  struct Case {
    std::vector<std::string> source;
    std::string output;
    std::string named;
  };
  // The same targets come in several spellings: plain, with "./", through "sub/..", and absolute.
  // That is why sub was created above. The refused names also cover working files that do not
  // exist yet, such as the fallback file and the numbered .previous copies.
  const Case cases[] = {
      {input, "list.json", "list.json"},
      {input, "same-list.json", "list.json"},
      {input, "./criteria.txt", "criteria.txt"},
      {input, "temp_input.json", "temp_input.json"},
      {input, "sub/../temp_output.json", "temp_output.json"},
      {input, dir_.file("temp_output.json.fallback"), "temp_output.json.fallback"},
      {input, "temp_output.json.previous", "temp_output.json.previous"},
      {input, "sub/../temp_output.json.previous.12", "temp_output.json.previous.12"},
      {input, "debug.log", "debug.log"},
      {arxiv, "papers.json", "papers.json"},
      {labelled, "./labels.csv", "labels.csv"},
  };
  FakeOpenRouter server;
  // Taken before any run, so equality afterwards means that a refused run did not even create its
  // lock file.
  const std::set<std::string> before = entries();
  for (const Case& c : cases) {
    std::vector<std::string> args = c.source;
    args.insert(args.end(), {"-output", c.output});
    const ProcessResult run = quorlane(server, args);
    EXPECT_EQ(run.exitStatus, 1) << c.output;
    // Refused while the arguments are checked, so the message comes without the leading characters
    // and tag of the log lines and is followed by the usage text.
    EXPECT_THAT(run.err,
                ::testing::StartsWith("Error: -output must not be " + c.named + "\n\nUsage: "))
        << c.output;
    EXPECT_EQ(entries(), before) << c.output;
  }
  EXPECT_EQ(server.requests(), 0);
  // Not a file of the run: papers.json in input mode.
  const ProcessResult run = quorlane(
      server, {"-input-json", "list.json", "-criteria", "criteria.txt", "-output", "papers.json"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
}

TEST_F(HostileRun, LinksPlantedAsPaperListsAreReplacedNotFollowed) {
  writePapers(1);
  writeTextFile(dir_.file("victim.txt"), "precious");
  ASSERT_EQ(::symlink("victim.txt", dir_.file("temp_input.json").c_str()), 0);
  FakeOpenRouter server;
  const ProcessResult input = inputRun(server);
  ASSERT_EQ(input.exitStatus, 0) << input.err;
  EXPECT_EQ(read("victim.txt"), "precious");
  // symlink_status looks at the link itself. A plain exists() follows it and would call a dangling
  // link absent.
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::symlink_status(dir_.file("temp_input.json"))));

  // The search run needs a second server: this one plays the arXiv feed, while the first goes on
  // answering for the papers found.
  testing_support::TestServer arxiv;
  const std::string feed =
      testing_support::readFixture("arxiv/feed-2-entries-legacy-multiline-titles-2016.xml");
  arxiv.routes().Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(feed, "application/atom+xml");
  });
  arxiv.start();
  ASSERT_EQ(::symlink("victim.txt", dir_.file("papers.json").c_str()), 0);
  ProcessOptions options;
  options.environment["QUORLANE_ARXIV_API_URL"] = arxiv.url("/api/query");
  const ProcessResult fetched = quorlane(
      server,
      {"-search", "cs.AI", "-start", "20240101", "-end", "20240102", "-criteria", "criteria.txt"},
      options);
  ASSERT_EQ(fetched.exitStatus, 0) << fetched.err;
  EXPECT_EQ(read("victim.txt"), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(dir_.file("papers.json")));
  // Being no link would also hold for a missing file, so this shows that the fetched list really
  // was written in the link's place.
  EXPECT_THAT(read("papers.json"), ::testing::StartsWith("[{\"title\":"));
}

TEST_F(HostileRun, ReplyBeyond32MiBFailsItsAttemptAndTheRunGoesOnInBoundedMemory) {
  writePapers(1);
  // 40 MiB of text is well beyond the 32 MiB bound. It is built outside the hook, which refers to
  // it, so it has to be declared before the server.
  const std::string huge = chatReply(std::string(std::size_t{40} << 20, 'x'));
  FakeOpenRouter server([&](int number, const httplib::Request&, httplib::Response& response) {
    if (number > 1) {
      return false;
    }
    response.set_content(huge, "application/json");
    return true;
  });

  const ProcessResult run = inputRun(server);

  ASSERT_EQ(run.exitStatus, 0) << run.err;
  // The oversized first reply costs one attempt, and the second request gets the default verdict:
  // Paper 1 ends in an odd digit and is accepted.
  EXPECT_EQ(server.requests(), 2);
  EXPECT_THAT(read("papers.md"), HasSubstr("Paper 1"));
  // The ceiling is 163840 kilobytes, or 160 MiB. Under the sanitizer the peak would include its
  // own bookkeeping and say little about the run.
  if (!kSanitized) {
    // Reading the whole 40 MiB and decoding it would take several times that.
    EXPECT_LT(run.peakKilobytes, 160 * 1024);
  }
}

TEST_F(HostileRun, TooLittleMemoryForAReplyEndsTheRunWithTheFatalLine) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
  }
  writePapers(2);
  // 30 MiB stays below the size at which a reply is refused, so it is memory that runs out here
  // and not the reply bound that is met.
  const std::string large = chatReply(std::string(std::size_t{30} << 20, 'y'));
  FakeOpenRouter server([&](int number, const httplib::Request&, httplib::Response& response) {
    // The first paper gets an ordinary verdict, which gives the test something already filed to
    // look for after the fatal end.
    if (number != 2) {
      return false;
    }
    response.set_content(large, "application/json");
    return true;
  });
  ProcessOptions options;
  options.inChild = [] {
    // Limits the address space of the child to 160 MiB, soft and hard alike, so the binary cannot
    // raise it again. The server in the test process keeps its own memory.
    const rlimit limit{160u << 20, 160u << 20};
    ::setrlimit(RLIMIT_AS, &limit);
  };

  const ProcessResult run = inputRun(server, options);

  EXPECT_EQ(run.exitStatus, 1) << run.err;
  const auto err = lines(run.err);
  ASSERT_FALSE(err.empty());
  ASSERT_GT(err.back().size(), 9u);
  EXPECT_EQ(err.back().substr(9),
            "[quorlane] LLM processing failed: out of memory while evaluating a paper");
  // The verdict filed before stays.
  EXPECT_THAT(read("temp_output.json"), HasSubstr("Paper 1"));
}

TEST_F(HostileRun, KeyEchoedByTheEndpointIsStoredAndShownNowhere) {
  writePapers(1);
  FakeOpenRouter echo([](int, const httplib::Request& request, httplib::Response& response) {
    // The header carries the key as the run sent it, so the explanation returned holds the full
    // key inside an otherwise valid verdict.
    const std::string said = "you sent " + request.get_header_value("Authorization");
    std::string content = R"({"decision":"ACCEPT","explanation":)";
    json::appendString(content, said);
    response.set_content(chatReply(content + "}"), "application/json");
    return true;
  });

  const ProcessResult run = inputRun(echo);

  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_THAT(read("papers.md"), HasSubstr("you sent Bearer [redacted]"));
  // Goes through whatever files the run left, so the working files and the log are covered and not
  // just the report.
  for (const std::string& name : entries()) {
    EXPECT_THAT(read(name), Not(HasSubstr(kKey))) << name;
  }
}

TEST_F(HostileRun, KeyEchoedAcrossTheCutOfAnErrorBodyLeavesNoPieceOfIt) {
  writePapers(1);
  // The key begins 21 bytes before the 64 KiB the error text keeps of a body; a request
  // rejected as such (400) ends its call at once, so the paper is filed after three calls.
  const std::string body =
      std::string((std::size_t{64} << 10) - 21, 'x') + kKey + std::string(100, 'y');
  FakeOpenRouter server([&](int, const httplib::Request&, httplib::Response& response) {
    response.status = 400;
    response.set_content(body, "text/plain");
    return true;
  });

  const ProcessResult run = inputRun(server);

  EXPECT_EQ(server.requests(), 3);
  // Searched, not matched: a failure would print 64 KiB.
  const std::string start(kKey, 12);
  EXPECT_EQ(run.out.find(start), std::string::npos);
  EXPECT_EQ(run.err.find(start), std::string::npos);
  for (const std::string& name : entries()) {
    EXPECT_EQ(read(name).find(start), std::string::npos) << name;
  }
  // After redaction the text is 65515 bytes of 'x' and 10 of "[redacted]", 65525 together, which
  // leaves room for 11 of the 'y' bytes. The size in brackets is that of the body as received.
  const std::string filed = read("temp_output.json");
  // The key is redacted, and then the text is cut to 64 KiB.
  EXPECT_NE(
      filed.find(fmt::format("xx[redacted]{} … ({} bytes)", std::string(11, 'y'), body.size())),
      std::string::npos);
}

TEST_F(HostileRun, DebugLogOnAFullDeviceIsWarnedOfOnceAndTheRunGoesOn) {
  writePapers(3);
  // The device accepts an open and fails each write with "no space left on device", so the error
  // comes at the first line written and not at opening.
  ASSERT_EQ(::symlink("/dev/full", dir_.file("debug.log").c_str()), 0);
  FakeOpenRouter server;

  const ProcessResult run = inputRun(server);

  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(count(run.err,
                  "[quorlane] WARNING: debug.log cannot be written (write debug.log: no space left "
                  "on device); its lines are lost from here on\n"),
            1u)
      << run.err;
  // Three papers produce many log lines, but the first failure has to be the only one reported.
  EXPECT_EQ(count(run.err, "WARNING"), 1u);
  // Its lines still reach standard output.
  EXPECT_EQ(count(run.out, "Successfully evaluated paper: "), 3u);
  EXPECT_THAT(read("papers.md"), HasSubstr("Paper 3"));
}

TEST_F(HostileRun, ClosedStandardOutputDoesNotEndTheRun) {
  writePapers(4);
  FakeOpenRouter server;
  ProcessOptions options;
  // The reader goes away after three lines. Later writes meet a pipe without a reader, which by
  // default raises SIGPIPE and ends the process, so the run has to handle that and carry on with
  // all four papers.
  options.closeOutputAfterLines = 3;

  const ProcessResult run = inputRun(server, options);

  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(count(run.err, "standard output is closed; progress lines are no longer written"), 1u);
  EXPECT_THAT(run.err, HasSubstr("Process complete. Results saved to papers.md"));
  const std::string report = read("papers.md");
  for (const char* title : {"Paper 1", "Paper 2", "Paper 3", "Paper 4"}) {
    EXPECT_THAT(report, HasSubstr(title));
  }
  EXPECT_EQ(server.requests(), 4);
}

TEST_F(HostileRun, AFileSizeLimitIsAFullDiskNotADeathAndTheNextRunReportsRight) {
  // Long explanations make the results file outgrow the limit before the paper list does.
  writePapers(5);
  // Two explanations alone are 8000 bytes, more than the 7000 byte limit set below, so no file can
  // hold two verdicts and the five papers soon run out of room.
  const std::string explanation(4000, 'e');
  FakeOpenRouter server([&](int, const httplib::Request& request, httplib::Response& response) {
    const std::string title = titleIn(request.body);
    response.set_content(
        chatReply(R"({"decision":"ACCEPT","explanation":")" + title + " " + explanation + "\"}"),
        "application/json");
    return true;
  });
  ProcessOptions full;
  full.inChild = [] {
    // As `ulimit -f` in a shell (or a batch scheduler) leaves it: a write beyond the limit
    // raises SIGXFSZ, which would end the process unless the run ignores it.
    ::signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{7000, 7000};  // room for one verdict in either file
    ::setrlimit(RLIMIT_FSIZE, &limit);
  };

  const ProcessResult filled = inputRun(server, full);

  EXPECT_EQ(filled.exitStatus, 1) << filled.err;
  const auto err = lines(filled.err);
  ASSERT_GE(err.size(), 2u);
  EXPECT_THAT(err[err.size() - 2], HasSubstr("[quorlane] Usage: "));
  EXPECT_THAT(err.back(), HasSubstr("[quorlane] LLM processing failed: "));
  // The last line names both failures: the write of the results file and then that of the fallback
  // file, after which a verdict has nowhere left to go.
  EXPECT_THAT(err.back(), HasSubstr("file too large (fallback also failed: "));
  const std::string fallback = read("temp_output.json.fallback");
  ASSERT_FALSE(fallback.empty());
  // A write stopped by the limit can leave part of a record. The closing line break and the
  // pattern below show that the fallback file holds complete records only.
  EXPECT_EQ(fallback.back(), '\n');
  for (const std::string& line : lines(fallback)) {
    EXPECT_THAT(line, ::testing::MatchesRegex(R"(^\{"paper":.*"explanation":"[^"]*"\}$)"));
  }

  // Runs without the limit and without -resume, so the five papers are judged afresh. Verdicts
  // left in the fallback file must not be added to them, or a paper would appear twice in the
  // report; hence the exact count of one per heading.
  const ProcessResult next = inputRun(server);

  ASSERT_EQ(next.exitStatus, 0) << next.err;
  EXPECT_THAT(next.err, HasSubstr("Processed decisions: 5 accepted, 0 rejected"));
  EXPECT_THAT(next.err, Not(HasSubstr("could not be evaluated")));
  const std::string report = read("papers.md");
  for (const char* title : {"Paper 1", "Paper 2", "Paper 3", "Paper 4", "Paper 5"}) {
    EXPECT_EQ(count(report, std::string("## [") + title + "]"), 1u) << title;
  }
}

// Arrays `depth` levels deep around an object.
std::string nestedJson(int depth, const std::string& inner = "{}") {
  // The inner value adds its own level: nestedJson(2) gives [[{}]], which is three levels deep.
  return std::string(static_cast<std::size_t>(depth), '[') + inner +
         std::string(static_cast<std::size_t>(depth), ']');
}

// The main thread, and every thread the run starts, on a 512 KiB stack.
ProcessOptions smallStack(ProcessOptions options = {}) {
  options.inChild = [] {
    // The current limits are read first so that only the soft one changes and the hard one is
    // passed back as it was.
    rlimit limit{};
    ::getrlimit(RLIMIT_STACK, &limit);
    limit.rlim_cur = 512 * 1024;
    ::setrlimit(RLIMIT_STACK, &limit);
  };
  return options;
}

TEST_F(HostileRun, JsonNestedTooDeepIsRefusedByEveryReaderOnASmallStack) {
  // A parser that recursed without a bound would have about 5 bytes of a 512 KiB stack for each of
  // these 100000 levels and would crash. The first 512 brackets, at offsets 0 to 511, are
  // accepted, and the one at offset 512 is refused.
  const std::string tooDeep = nestedJson(100'000);
  const std::string refused = "nested deeper than 512 levels at offset 512";
  FakeOpenRouter server;
  // Read whole before anything is sent: the paper list, the labels, the results of -resume.
  writePapers(2);
  writeTextFile(dir_.file("deep.json"), tooDeep);
  writeTextFile(dir_.file("deep.jsonl"), tooDeep + "\n");
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"-input-json", "deep.json", "-criteria", "criteria.txt"},
       "[quorlane] Failed to parse input JSON: " + refused},
      {{"-input-json", "list.json", "-criteria", "criteria.txt", "-labels", "deep.json"},
       "[quorlane] Cannot read labels: deep.json: " + refused},
      {{"-input-json", "list.json", "-criteria", "criteria.txt", "-resume"},
       "[quorlane] Cannot resume: temp_output.json: " + refused},
      {{"-input", "deep.jsonl", "-criteria", "criteria.txt"},
       "[quorlane] Failed to read input deep.jsonl: line 1: " + refused},
  };
  for (const auto& [args, last] : refusals) {
    // Written anew for each case, so the -resume case finds the deep file whatever the runs before
    // it did to this path.
    writeTextFile(dir_.file("temp_output.json"), tooDeep);
    const ProcessResult run = quorlane(server, args, smallStack());
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    const auto err = lines(run.err);
    ASSERT_FALSE(err.empty()) << run.err;
    EXPECT_EQ(err.back().substr(9), last);
  }
  // The deepest a document may be, where a label stands: refused as a label, without a crash.
  writeTextFile(dir_.file("labels.json"),
                R"([{"title":"Paper 1","label_included":)" + nestedJson(510) + "}]");
  const ProcessResult labelled = quorlane(
      server, {"-input-json", "list.json", "-criteria", "criteria.txt", "-labels", "labels.json"},
      smallStack());
  EXPECT_EQ(labelled.exitStatus, 1) << labelled.err;
  EXPECT_THAT(labelled.err, HasSubstr("[quorlane] Cannot read labels: labels.json"));
  EXPECT_EQ(server.requests(), 0);
  std::filesystem::remove(dir_.file("temp_output.json"));

  // Read during the stage: a reply body, a reply's text, an explanation, a fallback line.
  FakeOpenRouter replies([&](int number, const httplib::Request& request,
                             httplib::Response& response) {
    const std::string title = titleIn(request.body);
    if (title == "Paper 1" && number == 1) {
      response.set_content(tooDeep, "application/json");  // the attempt fails; the next one is made
      return true;
    }
    if (title == "Paper 2") {
      response.set_content(chatReply(tooDeep), "application/json");
      return true;
    }
    if (title == "Paper 3") {
      // The deepest explanation a reply may hold, and one too deep to unwrap.
      std::string body =
          chatReply(R"({"decision":"ACCEPT","explanation":)" + nestedJson(510) + "}");
      // Inserted before the last brace and so into the outermost object of the reply. That object,
      // "usage", 509 arrays and the innermost object are again 512 levels, which puts the reply
      // body at its bound too.
      body.insert(body.size() - 1, R"(,"usage":{"cost":)" + nestedJson(509) + "}");
      response.set_content(body, "application/json");
      return true;
    }
    if (title == "Paper 4") {
      std::string explanation;
      json::appendString(explanation, tooDeep);
      response.set_content(chatReply(R"({"decision":"REJECT","explanation":)" + explanation + "}"),
                           "application/json");
      return true;
    }
    return false;
  });
  writePapers(4);
  // An empty but valid results file lets -resume get past it and reach the fallback file, whose
  // single line is too deep and may only cost a warning.
  writeTextFile(dir_.file("temp_output.json"), R"({"accepted": [], "rejected": [], "errors": []})");
  writeTextFile(dir_.file("temp_output.json.fallback"), tooDeep + "\n");
  const ProcessResult run = quorlane(
      replies, {"-input-json", "list.json", "-criteria", "criteria.txt", "-resume"}, smallStack());
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("WARNING: temp_output.json.fallback line 1 holds no result and is "
                                 "skipped: " +
                                 refused));
  EXPECT_THAT(run.err, HasSubstr("Processed decisions: 2 accepted, 1 rejected"));
  EXPECT_THAT(run.err, HasSubstr("WARNING: 1 of 4 papers could not be evaluated"));
}

TEST_F(HostileRun, ResultsFileTurnedReadOnlyMidRunStillReportsEveryVerdict) {
  writePapers(4);
  const std::string results = dir_.file("temp_output.json");
  FakeOpenRouter server([&](int number, const httplib::Request&, httplib::Response&) {
    // Papers 1 and 2 are already in the results file when the third request arrives, so the
    // verdicts on 3 and 4 are the two that must go to the fallback file.
    if (number == 3) {
      ::chmod(results.c_str(), 0444);  // before the third verdict is filed
    }
    return false;
  });

  const ProcessResult run = inputRun(server, boundByFileModes());

  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Processed decisions: 2 accepted, 2 rejected"));
  EXPECT_THAT(run.err, Not(HasSubstr("could not be evaluated")));
  EXPECT_EQ(lines(read("temp_output.json.fallback")).size(), 2u);
  EXPECT_THAT(run.err, HasSubstr("[quorlane] WARNING: 2 verdicts could not be saved in "
                                 "temp_output.json and are in temp_output.json.fallback\n"));
  const std::string report = read("papers.md");
  // Each list: the results file's records, then the fallback file's, in list order.
  const auto at = [&](const char* title) { return report.find(std::string("## [") + title); };
  EXPECT_LT(at("Paper 1"), at("Paper 3"));
  EXPECT_LT(at("Paper 2"), at("Paper 4"));
  // find returns the largest possible value for a missing heading, so the comparison above would
  // also hold if Paper 4 were absent.
  EXPECT_NE(at("Paper 4"), std::string::npos);
}

TEST_F(HostileRun, AKillInAFolderThatTakesNoNewFileLeavesTheResultsFileWhole) {
  writePapers(4);
  // Made in advance because the folder will refuse new files later; an existing file can still be
  // written to. That it stays empty shows that the journal was enough.
  writeTextFile(dir_.file("temp_output.json.fallback"), "");
  const std::string results = dir_.file("temp_output.json");
  std::string filedBefore;
  std::atomic<bool> thirdAsked{false};
  std::atomic<bool> killed{false};
  FakeOpenRouter server([&](int number, const httplib::Request&, httplib::Response&) {
    if (number == 2) {  // the first verdict is filed; from here on the folder takes no new file
      // Written on a server thread and read by the test only after the third request has come and
      // the run is dead, so the two never meet.
      filedBefore = readTextFile(results);
      ::chmod(dir_.path().c_str(), 0555);
    } else if (number == 3) {  // held until the run is gone
      thirdAsked = true;
      // Holding the reply for up to 10 seconds keeps a third verdict from being filed before the
      // kill. Setting killed afterwards lets the handler return at once.
      for (int waited = 0; !killed && waited < 1000; ++waited) {
        std::this_thread::sleep_for(10ms);
      }
    }
    return false;
  });
  const std::vector<std::string> args = {"-input-json", "list.json", "-criteria", "criteria.txt"};
  {
    testing_support::ChildProcess run(QUORLANE_BINARY, args, against(server, boundByFileModes()));
    for (int waited = 0; !thirdAsked && waited < 3000; ++waited) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(thirdAsked) << run.errSoFar();
    run.signal(SIGKILL);
    // A child ended by a signal is reported as 128 plus the signal's number, here 137.
    EXPECT_EQ(run.wait().exitStatus, 128 + SIGKILL);
    killed = true;
  }
  ::chmod(dir_.path().c_str(), 0755);

  // The second verdict went to the journal the results file already had; the results file
  // was not touched.
  EXPECT_THAT(filedBefore, HasSubstr("\"title\": \"Paper 1\""));
  EXPECT_EQ(read("temp_output.json"), filedBefore);
  const auto journal = lines(read("temp_output.json.journal"));
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_THAT(journal[0], HasSubstr("\"title\":\"Paper 2\""));
  EXPECT_EQ(read("temp_output.json.fallback"), "");

  // The same server goes on counting, so the steps for requests 2 and 3 are not repeated. Papers 1
  // and 2 come from the results file and the journal; only 3 and 4 are asked, which gives two
  // accepted and two rejected.
  const ProcessResult resumed =
      quorlane(server, {"-input-json", "list.json", "-criteria", "criteria.txt", "-resume"});
  ASSERT_EQ(resumed.exitStatus, 0) << resumed.err;
  EXPECT_THAT(resumed.err, HasSubstr("Resuming: 2 of 4 papers already judged"));
  EXPECT_THAT(resumed.err, HasSubstr("Processed decisions: 2 accepted, 2 rejected"));
}

TEST_F(HostileRun, AFolderThatTakesNoNewFileStopsTheRunBeforeAnyRequest) {
  writePapers(2);
  // With the lock file already there, the run needs no new file to lock the folder and gets as far
  // as saving its paper list. Without it, it would stop at the lock with another message.
  writeTextFile(dir_.file(".quorlane.lock"), "");
  writeTextFile(dir_.file("temp_input.json"), "[]");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0555), 0);
  FakeOpenRouter server;

  const ProcessResult run = inputRun(server, boundByFileModes());
  ::chmod(dir_.path().c_str(), 0755);

  EXPECT_EQ(run.exitStatus, 1);
  const auto err = lines(run.err);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back().substr(9),
            "[quorlane] Failed to save temp input JSON: open a new file beside temp_input.json: "
            "permission denied");
  // The list is saved by way of a new file beside the old one, so a failure to create that file
  // leaves the old contents as they were.
  EXPECT_EQ(read("temp_input.json"), "[]");
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(HostileRun, AFailedClosingRewriteWarnsAndTheReportIsStillInListOrder) {
  writePapers(3);
  writeTextFile(dir_.file("temp_output.json.fallback"), "");
  // The report goes into this subfolder, which stays writable when the main folder does not, so
  // only the closing rewrite is blocked.
  ASSERT_EQ(::mkdir(dir_.file("out").c_str(), 0755), 0);
  const std::string results = dir_.file("temp_output.json");
  // Returns once each title is in the results file or in the journal, looking for the spelling
  // each of them uses. After 1000 tries of 10 ms it gives up and leaves the verdict to the checks
  // at the end.
  const auto awaitFiled = [&](std::vector<std::string> titles) {
    for (int waited = 0; waited < 1000; ++waited) {
      const std::string filed = readTextFile(results);
      const std::string journal = readTextFile(results + ".journal");
      if (std::all_of(titles.begin(), titles.end(), [&](const std::string& title) {
            return filed.find("\"title\": \"" + title + "\"") != std::string::npos ||
                   journal.find("\"title\":\"" + title + "\"") != std::string::npos;
          })) {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  };
  // Paper 2 is filed first, then Paper 1; by the time Paper 3 comes the folder takes no new
  // file, so the closing rewrite cannot be made and the journal keeps what the results file
  // lacks.
  FakeOpenRouter server([&](int, const httplib::Request& request, httplib::Response& response) {
    const std::string title = titleIn(request.body);
    if (title == "Paper 1") {
      awaitFiled({"Paper 2"});
    } else if (title == "Paper 3") {
      awaitFiled({"Paper 1", "Paper 2"});
      ::chmod(dir_.path().c_str(), 0555);
    }
    response.set_content(chatReply(R"({"decision":"ACCEPT","explanation":"fits"})"),
                         "application/json");
    return true;
  });

  // Three requests have to be open at once: with fewer, Paper 1 would wait for a verdict on Paper
  // 2 that had not been asked for yet.
  const ProcessResult run = quorlane(server,
                                     {"-input-json", "list.json", "-criteria", "criteria.txt",
                                      "-output", "out/papers.md", "-concurrency", "3"},
                                     boundByFileModes());
  ::chmod(dir_.path().c_str(), 0755);

  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("[quorlane] WARNING: temp_output.json could not be put in list "
                                 "order (failed to create file: open a new file beside "
                                 "temp_output.json: permission denied)\n"));
  // Read one after the other, the two files still show the order of filing, Paper 2 before Paper
  // 1. The order of the report therefore comes from the run's sorting and not from the files.
  EXPECT_THAT(read("temp_output.json") + read("temp_output.json.journal"),
              ::testing::ContainsRegex("\"Paper 2\"(.|\n)*\"Paper 1\""));
  const std::string report = read("out/papers.md");
  const auto at = [&](const char* title) { return report.find(std::string("## [") + title); };
  EXPECT_LT(at("Paper 1"), at("Paper 2"));
  EXPECT_LT(at("Paper 2"), at("Paper 3"));
  EXPECT_NE(at("Paper 3"), std::string::npos);
}

// Makes, in the working directory of a child about to run the binary, the temporary file
// ".quorlane-PID-N.tmp" of the child's own process id, changed long ago or just now. Only calls
// that are safe after a fork.
void plantOwnTemporaryFile(char number, bool old) {
  // The name is built in a fixed buffer because the child of a multithreaded process must not
  // allocate: another thread may have held the allocator's lock at the fork. The 10 characters
  // here, at most 10 digits and 7 closing characters including the terminator fit well within 48.
  char name[48] = ".quorlane-";
  std::size_t length = std::strlen(name);
  char digits[16];
  std::size_t count = 0;
  // Division yields the digits from the last to the first, so they are collected and then copied
  // backwards: 305 is gathered as 5, 0, 3 and written as 305.
  for (pid_t pid = ::getpid(); pid > 0; pid /= 10) {
    digits[count++] = static_cast<char>('0' + pid % 10);
  }
  while (count > 0) {
    name[length++] = digits[--count];
  }
  for (const char c : {'-', number, '.', 't', 'm', 'p', '\0'}) {
    name[length++] = c;
  }
  ::close(::open(name, O_WRONLY | O_CREAT | O_EXCL, 0644));
  if (old) {
    // Sets both the access and the modification time, far enough back to count as stale.
    const timespec longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, name, longAgo, 0);
  }
}

TEST_F(HostileRun, StaleTemporaryFilesAreRemovedPreciselyAlsoOfTheSameProcessId) {
  writePapers(1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // reaped: its id names no process now
  const std::string goneOld = fmt::format(".quorlane-{}-0.tmp", child);
  const std::string goneFresh = fmt::format(".quorlane-{}-1.tmp", child);
  writeTextFile(dir_.file(goneOld), "x");
  writeTextFile(dir_.file(goneFresh), "x");
  const timespec longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
  // Only one of the two files of the dead process is made old, so the pair shows that the age
  // decides even when no such process exists.
  ASSERT_EQ(::utimensat(AT_FDCWD, dir_.file(goneOld).c_str(), longAgo, 0), 0);
  std::atomic<pid_t> runPid{0};
  ProcessOptions options;
  // The run's own process id, as in a container where every run is process 1.
  options.inChild = [] {
    // exec keeps the process id, so these names carry the id of the running binary. An owner that
    // is alive must not protect the old file, number 7, and the fresh one, number 8, has to stay.
    plantOwnTemporaryFile('7', true);
    plantOwnTemporaryFile('8', false);
  };
  FakeOpenRouter server([&](int, const httplib::Request&, httplib::Response&) {
    // The lock file is the only place where the test learns the run's process id. It is read
    // during a request, while the run holds the lock, and atoi stops at the line break after the
    // number.
    const std::string holder = read(".quorlane.lock");
    runPid = std::atoi(holder.c_str());
    return false;
  });

  const ProcessResult run = inputRun(server, options);

  ASSERT_EQ(run.exitStatus, 0) << run.err;
  ASSERT_GT(runPid, 0);
  std::set<std::string> left;
  for (const std::string& name : entries()) {
    // The hyphen matters: .quorlane.lock has a dot at that position and is not collected.
    if (name.starts_with(".quorlane-")) {
      left.insert(name);
    }
  }
  // Changed within ten minutes: a run elsewhere may still be writing it.
  EXPECT_EQ(left,
            (std::set<std::string>{goneFresh, fmt::format(".quorlane-{}-8.tmp", runPid.load())}));
}

}  // namespace
}  // namespace quorlane
