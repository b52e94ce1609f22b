#include "processor/processor.hpp"

#include "base/files.hpp"
#include "process.hpp"
#include "processor/pace.hpp"
#include "scoped.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace quorlane::processor {
namespace {

using namespace std::chrono_literals;

using testing_support::readTextFile;
using testing_support::writeTextFile;

// The numbering starts at 1 and the id is padded to five digits, so paper 7 is "Paper 7" with
// arxiv_id 2401.00007. A count of 0 gives "[]". paperNumber reads the number back out of the
// title, so the two must change together.
std::string paperList(int count) {
  std::string list = "[";
  for (int i = 1; i <= count; ++i) {
    // The doubled braces are fmt's escape for a literal brace. The comma goes in front of each
    // object but the first, which leaves none trailing.
    list += fmt::format(R"({}{{"title":"Paper {}","abstract":"About {}","arxiv_id":"2401.{:05}"}})",
                        i > 1 ? "," : "", i, i, i);
  }
  return list + "]";
}

// One scripted reply per call: a text, or an error when the text starts with "!".
class ProcessorTest : public ::testing::Test {
 protected:
  // The evaluator built by scripted compares against this exact text, so both places must change
  // together.
  void SetUp() override { writeTextFile(criteria(), "Accept papers about testing."); }

  std::string input() const { return dir_ + "/temp_input.json"; }
  std::string output() const { return dir_ + "/temp_output.json"; }
  std::string criteria() const { return dir_ + "/criteria.txt"; }

  // The callbacks capture the fixture, so the processor must not outlive it. They append to the
  // strings without a lock, so a run with several slots relies on the processor making these calls
  // one at a time.
  Processor make(Evaluate evaluate, int batchSize = 32) {
    return Processor(
        "test/model", batchSize, std::move(evaluate),
        [this](std::string_view line) {
          // The line is stored before the hook sees it, so a hook that releases another thread
          // does so with its own line already in printed_.
          printed_ += line;
          if (onPrint_) {
            onPrint_(line);
          }
        },
        [this](std::string_view line) { console_ += line; });
  }

  // Each call overwrites the same input and output paths and keeps using the same clock, so a
  // second run in one test starts at the time the first one ended. Options have to be set on the
  // processor before this call.
  Status run(Processor& processor, int papers, Duration delay = 0s) {
    writeTextFile(input(), paperList(papers));
    return processor.processPapers(Context::background(clock_), input(), output(), criteria(),
                                   delay);
  }

  // Needs at least one reply. Calls beyond the end of the list repeat the last reply, so a single
  // "!boom" fails all calls of a run. Neither the position nor calls_ is locked, so this evaluator
  // is for runs with one slot.
  Evaluate scripted(std::vector<std::string> replies) {
    // The list and the position are held by shared pointers, so copies of the returned function
    // advance through one script instead of each starting over.
    auto queue = std::make_shared<std::vector<std::string>>(std::move(replies));
    auto next = std::make_shared<std::size_t>(0);
    return [queue, next, this](const Context::Ptr&, const models::Paper&, std::string_view criteria,
                               std::string_view model) -> quorlane::Result<std::string> {
      // These expectations run on each call, so every test using a script also checks that the
      // criteria text and the model name reach the evaluator unchanged.
      EXPECT_EQ(criteria, "Accept papers about testing.");
      EXPECT_EQ(model, "test/model");
      ++calls_;
      // With two replies the positions 0, 1, 2, 3 read entries 0, 1, 1, 1.
      const std::string reply = (*queue)[std::min(*next, queue->size() - 1)];
      ++*next;
      if (reply.starts_with("!")) {
        return Error(reply.substr(1));
      }
      return reply;
    };
  }

  // Parses the file afresh on each call, so it reflects the latest run; a test that needs several
  // fields keeps the value in a local.
  boost::json::value results() const { return boost::json::parse(readTextFile(output())); }
  // Each at throws when the list, the index or the key is missing, which googletest reports as a
  // failure of the test. A wrongly filed paper therefore shows up here even without a size check.
  static std::string field(const boost::json::value& results, const char* list, std::size_t i,
                           const char* key) {
    return std::string(results.at(list).at(i).at(key).as_string());
  }

  // Its sleeps pile up over the life of the fixture, so a test with several runs compares only
  // those added since a noted size.
  FakeClock clock_;
  testing_support::ScopedTempDir tempDir_{"processor"};
  // Initialised from tempDir_, so it has to stay declared after it: members are initialised in
  // declaration order.
  std::string dir_ = tempDir_.path();
  std::string printed_;
  std::string console_;
  std::function<void(std::string_view)> onPrint_;  // sees every progress line
  // A plain int, used by evaluators that run in one slot; the concurrent tests count in local
  // atomics instead.
  int calls_ = 0;
};

TEST_F(ProcessorTest, OneFailureThenSuccessPausesOneSecond) {
  auto processor =
      make(scripted({"!attempt 5: boom", R"({"decision":"ACCEPT","explanation":"Fits"})"}));
  ASSERT_TRUE(run(processor, 1).ok());
  EXPECT_EQ(calls_, 2);
  // The one sleep is the pause before the second attempt. The delay between papers is zero here
  // and leaves no entry.
  EXPECT_EQ(clock_.sleeps(), std::vector<Duration>{1s});
  const auto r = results();
  EXPECT_EQ(field(r, "accepted", 0, "explanation"), "Fits");
  EXPECT_EQ(field(r, "accepted", 0, "decision"), "ACCEPT");
}

TEST_F(ProcessorTest, ThreeFailuresFileTheFailureText) {
  auto processor = make(scripted({"!max retries (5) exceeded: attempt 5: no choices in response"}));
  // The run succeeds although its only paper failed: an ordinary evaluation failure becomes a
  // record under "errors", not an error of the stage.
  ASSERT_TRUE(run(processor, 1, 1s).ok());
  EXPECT_EQ(calls_, 3);
  // The pause grows by a second per failed attempt and follows the last attempt too: 1, 2, 3. The
  // final 1 s is the delay after a paper, which is also taken after the last one in the list.
  EXPECT_EQ(clock_.sleeps(), (std::vector<Duration>{1s, 2s, 3s, 1s}));
  const auto r = results();
  EXPECT_EQ(field(r, "errors", 0, "decision"), "ERROR");
  EXPECT_EQ(field(r, "errors", 0, "explanation"),
            "Failed to evaluate paper after 3 attempts: max retries (5) exceeded: attempt 5: no "
            "choices in response");
}

TEST_F(ProcessorTest, FailureTextWithQuotesStaysValid) {
  auto processor = make(scripted(
      {R"(!attempt 5: openrouter request failed: 400 Bad Request - {"error":{"message":"bad \"model\""}})"}));
  // The quotes, braces and backslashes in the failure text must be escaped when written. Parsing
  // the file and getting the same text back proves it, where a bare copy into the document would
  // break the JSON.
  ASSERT_TRUE(run(processor, 1).ok());
  EXPECT_EQ(
      field(results(), "errors", 0, "explanation"),
      R"(Failed to evaluate paper after 3 attempts: attempt 5: openrouter request failed: 400 Bad Request - {"error":{"message":"bad \"model\""}})");
}

TEST_F(ProcessorTest, EvaluationTextsAreReadRepairedAndEscaped) {
  // One reply per paper, in list order. None of them may count as a failure: a retry would use up
  // the next reply and shift the later papers.
  auto processor = make(scripted({
      R"({"decision":"accept","explanation":"lower case"})",
      R"(not json "decision":"REJECT" at all)",
      "{\"decision\":\"REJECT\",\"explanation\":\"```\\n{\\\"explanation\\\": \\\"Inner "
      "*why*\\\"}\\n```\"}",
      "{\"decision\":\"ACCEPT\",\"explanation\":\"```json\\n{\\\"explanation\\\": "
      "\\\"x\\\"}\\n```\"}",
  }));
  ASSERT_TRUE(run(processor, 4).ok());
  const auto r = results();
  // The decision is compared with its case, so "accept" matches neither list. The paper lands
  // under "errors" with the word it gave rather than "ERROR".
  EXPECT_EQ(field(r, "errors", 0, "decision"), "accept");
  // A reply that is not JSON still counts when a decision can be found in it; the whole reply then
  // serves as the explanation.
  EXPECT_EQ(field(r, "rejected", 0, "explanation"), R"(not json "decision":"REJECT" at all)");
  // A fenced object inside the explanation is opened, its inner explanation taken out and the
  // asterisks escaped.
  EXPECT_EQ(field(r, "rejected", 1, "explanation"), "Inner \\*why\\*");
  // With a "json" tag after the fence the inner object is not opened: just the fence marks go, and
  // the tag and the object stay as text.
  EXPECT_EQ(field(r, "accepted", 0, "explanation"), "json\n{\"explanation\": \"x\"}\n");
}

// 70 papers split into batches of 32, 32 and 6, so the counter restarts at papers 33 and 65 and
// its total falls to 6 in the last batch.
TEST_F(ProcessorTest, BatchesOf32CountProgressPerBatch) {
  auto processor = make(scripted({R"({"decision":"REJECT","explanation":"no"})"}));
  ASSERT_TRUE(run(processor, 70, 1s).ok());
  EXPECT_EQ(calls_, 70);
  EXPECT_EQ(results().at("rejected").as_array().size(), 70u);
  // The runtime spans all batches, unlike the counter. The evaluator takes no fake time and each
  // paper is followed by a 1 s pause, so paper n is reported after n - 1 seconds: 31 for paper 32,
  // 69 for paper 70.
  for (const char* line : {"Processed paper 1/32 (Paper 1) - Total runtime: 0.00 seconds\n",
                           "Processed paper 32/32 (Paper 32) - Total runtime: 31.00 seconds\n",
                           "Processed paper 1/32 (Paper 33) - Total runtime: 32.00 seconds\n",
                           "Processed paper 6/6 (Paper 70) - Total runtime: 69.00 seconds\n"}) {
    EXPECT_NE(printed_.find(line), std::string::npos) << line;
  }
  EXPECT_NE(printed_.find("Saving result for paper \"Paper 1\" to " + output() +
                          "\nSuccessfully saved result for paper \"Paper 1\"\n"),
            std::string::npos);
}

TEST_F(ProcessorTest, CriteriaRemovedBetweenBatchesEndsTheStage) {
  auto reply = scripted({R"({"decision":"ACCEPT","explanation":"ok"})"});
  auto processor = make(
      [&, reply](const Context::Ptr& ctx, const models::Paper& paper, std::string_view criteria,
                 std::string_view model) {
        // Paper 2 is the last of the first batch. Its batch already holds the criteria text, so it
        // still finishes, and the next batch is the first to miss the file.
        if (paper.title == "Paper 2") {
          // The lambda's parameter has the same name as the fixture's method, hence the explicit
          // this.
          std::filesystem::remove(this->criteria());
        }
        return reply(ctx, paper, criteria, model);
      },
      2);
  const auto status = run(processor, 5);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(
      status.error().message(),
      "failed to process batch: failed to load criteria: failed to read criteria file: open " +
          criteria() + ": no such file or directory");
  // The failure of the second batch leaves the two results of the first in the output file.
  EXPECT_EQ(results().at("accepted").as_array().size(), 2u);
}

TEST_F(ProcessorTest, PapersAfterTheStageDeadlineAreFiledAsErrors) {
  auto processor = make([this](const Context::Ptr& ctx, const models::Paper&, std::string_view,
                               std::string_view) -> quorlane::Result<std::string> {
    if (auto err = ctx->err()) {
      return *err;
    }
    // Paper 1 ends at 40 minutes and paper 2 at 80. Paper 2 started inside the one-hour limit, so
    // its answer still counts; papers 3 and 4 come after the limit.
    clock_.advance(40min);
    return std::string(R"({"decision":"ACCEPT","explanation":"in time"})");
  });
  // Running out of time is not an error of the stage: the papers left over are filed as errors and
  // the run ends well.
  ASSERT_TRUE(run(processor, 4).ok());
  const auto r = results();
  EXPECT_EQ(r.at("accepted").as_array().size(), 2u);
  ASSERT_EQ(r.at("errors").as_array().size(), 2u);
  EXPECT_EQ(field(r, "errors", 1, "explanation"),
            "Failed to evaluate paper after 3 attempts: context deadline exceeded");
}

TEST_F(ProcessorTest, NoPapersWritesTheEmptyDocumentAndNeverReadsCriteria) {
  // With the file gone, any attempt to read the criteria would fail the run, so the success below
  // shows that an empty list does not touch it.
  std::filesystem::remove(criteria());
  auto processor = make(scripted({"unused"}));
  ASSERT_TRUE(run(processor, 0).ok());
  // Compares the exact bytes: all three lists are present though empty, indented by two spaces,
  // with a newline at the end.
  EXPECT_EQ(readTextFile(output()),
            "{\n  \"accepted\": [],\n  \"rejected\": [],\n  \"errors\": []\n}\n");
  EXPECT_EQ(printed_, "");
}

TEST_F(ProcessorTest, UnreadablePaperListLeavesResultsUntouched) {
  auto processor = make(scripted({"unused"}));
  // Calls the processor directly because run would write the input file first.
  const auto status = processor.processPapers(Context::background(clock_), dir_ + "/missing.json",
                                              output(), criteria(), 0s);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(
      status.error().message().starts_with("failed to load papers: failed to read papers file: "));
  // The list is loaded before the output is created, so a bad input path does not replace results
  // that an earlier run left there.
  EXPECT_FALSE(std::filesystem::exists(output()));
}

// ---- Concurrent runs ------------------------------------------------------------------------

int paperNumber(const models::Paper& paper) {
  // Takes the digits after the first space, so it works on titles of the form "Paper N"; stoi
  // throws on a title without a number.
  return std::stoi(paper.title.substr(paper.title.find(' ') + 1));
}

// Odd papers are accepted, even ones rejected, every fifth fails all its calls.
quorlane::Result<std::string> verdictByNumber(int number) {
  // This test comes first, so 5 and 15 fail rather than being accepted, and 10 fails rather than
  // being rejected. The result depends on the number alone, so repeated calls and calls from
  // several threads agree.
  if (number % 5 == 0) {
    return Error("attempt 5: openrouter request failed: 500 Internal Server Error - down");
  }
  return fmt::format(R"({{"decision":"{}","explanation":"Paper {} *judged*"}})",
                     number % 2 == 1 ? "ACCEPT" : "REJECT", number);
}

// Lets test threads wait for each other without ever hanging a broken build: every wait gives
// up after a few seconds, and the expectations that follow then fail.
class Rendezvous {
 public:
  // Events stay in the set once marked, so a thread that starts waiting later returns at once and
  // no wake-up can be lost. Marking the same event twice does no harm.
  void mark(const std::string& event) {
    {
      const std::lock_guard lock(mutex_);
      seen_.insert(event);
    }
    // Wakes all waiting threads, because they may be waiting for different events and each has to
    // check its own.
    changed_.notify_all();
  }
  // Returns false when the event did not come in time. The tests ignore the result and go on, so a
  // missed event shows up in their later checks instead of as a hang.
  bool await(const std::string& event) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return seen_.contains(event); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> seen_;
};

TEST_F(ProcessorTest, ConcurrentRunFilesTheSameBytesAsASequentialOne) {
  auto sequential = make([](const Context::Ptr&, const models::Paper& paper, std::string_view,
                            std::string_view) { return verdictByNumber(paperNumber(paper)); });
  ASSERT_TRUE(run(sequential, 40, 1s).ok());
  // Read before the second run, which writes to the same path.
  const std::string expected = readTextFile(output());

  // Paper 1 waits until paper 6 is filed, so filing order differs from list order.
  Rendezvous events;
  // Installed only after the sequential run. Had it seen that run, paper 6 would count as filed
  // already and paper 1 would not wait.
  onPrint_ = [&](std::string_view line) {
    if (line.find("Successfully saved result for paper \"Paper 6\"") != std::string::npos) {
      events.mark("filed Paper 6");
    }
  };
  auto concurrent = make(
      [&](const Context::Ptr&, const models::Paper& paper, std::string_view, std::string_view) {
        if (paperNumber(paper) == 1) {
          events.await("filed Paper 6");
        }
        return verdictByNumber(paperNumber(paper));
      });
  concurrent.concurrency = 8;
  // Without this the search below would find the sequential run's lines, where paper 1 comes
  // before paper 6.
  printed_.clear();
  ASSERT_TRUE(run(concurrent, 40, 1s).ok());
  // This shows that the papers really were filed out of order; without it, equal files would prove
  // nothing about sorting.
  EXPECT_LT(printed_.find("saved result for paper \"Paper 6\""),
            printed_.find("saved result for paper \"Paper 1\""));
  EXPECT_EQ(readTextFile(output()), expected);
}

// A fake clock that also notes which thread slept, beside the calls of the evaluator.
class SlotLog {
 public:
  // Events are grouped by thread, and a thread adds its own in order, so each list is the exact
  // history of one slot even when the slots interleave.
  void note(std::string event) {
    const std::lock_guard lock(mutex_);
    events_[std::this_thread::get_id()].push_back(std::move(event));
  }
  // Hands out a copy made under the lock, so the caller can walk it freely.
  std::map<std::thread::id, std::vector<std::string>> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::thread::id, std::vector<std::string>> events_;
};

// Notes each pause in the log and leaves the rest to the fake clock. The log is held by reference
// and must outlive the clock.
class SlotClock : public FakeClock {
 public:
  explicit SlotClock(SlotLog& log) : log_(log) {}
  Status wait(const Context& ctx, Duration duration) override {
    // The duration is cut to whole seconds, so this log suits tests whose pauses are whole
    // seconds.
    log_.note(fmt::format("pause {}s",
                          std::chrono::duration_cast<std::chrono::seconds>(duration).count()));
    return FakeClock::wait(ctx, duration);
  }

 private:
  SlotLog& log_;
};

TEST_F(ProcessorTest, EverySlotPausesAfterEachOfItsPapers) {
  SlotLog log;
  SlotClock clock(log);
  std::atomic<bool> failedOnce{false};
  auto processor = make([&](const Context::Ptr&, const models::Paper& paper, std::string_view,
                            std::string_view) -> quorlane::Result<std::string> {
    log.note("call");
    // Paper 2 fails once, so its slot also pauses 1 s between its calls.
    if (paperNumber(paper) == 2 && !failedOnce.exchange(true)) {
      return Error("attempt 5: boom");
    }
    std::this_thread::sleep_for(1ms);  // lets the other slots take papers too
    return std::string(R"({"decision":"ACCEPT","explanation":"ok"})");
  });
  processor.concurrency = 4;
  writeTextFile(input(), paperList(24));
  // Bypasses run, which would use the fixture's clock instead of the logging one.
  ASSERT_TRUE(
      processor.processPapers(Context::background(clock), input(), output(), criteria(), 2s).ok());

  const auto events = log.events();
  // More than one thread must have taken papers, or the check of each slot would say nothing about
  // concurrency.
  EXPECT_GT(events.size(), 1u);
  EXPECT_LE(events.size(), 4u);
  int calls = 0;
  for (const auto& [thread, slot] : events) {
    // call, (pause 1s, call), pause 2s, call, ... : never two calls without a pause between.
    ASSERT_FALSE(slot.empty());
    for (std::size_t i = 0; i < slot.size(); ++i) {
      // Entries alternate, starting with a call. The slot that gets paper 2 holds call, pause 1s,
      // call, pause 2s for it, so the retry does not break the pattern.
      const bool expectCall = i % 2 == 0;
      EXPECT_EQ(slot[i] == "call", expectCall) << i << ": " << slot[i];
      calls += slot[i] == "call";
    }
    // The last paper of a slot is followed by a pause as well.
    EXPECT_EQ(slot.back(), "pause 2s");
  }
  // 24 papers and one repeated call for paper 2.
  EXPECT_EQ(calls, 25);
}

// Batches of 4 over 14 papers are 1 to 4, 5 to 8, 9 to 12 and 13 to 14. Each paper rewrites the
// criteria while its batch is running, so papers of one batch agree only if the text was read once
// for all of them.
TEST_F(ProcessorTest, EachBatchReadsTheCriteriaOnceWhenItsFirstPaperStarts) {
  std::mutex mutex;
  std::map<int, std::string> seen;  // paper number -> criteria text it was judged with
  auto processor = make(
      [&](const Context::Ptr&, const models::Paper& paper, std::string_view criteria,
          std::string_view) {
        {
          const std::lock_guard lock(mutex);
          seen[paperNumber(paper)] = std::string(criteria);
        }
        // A change to the file reaches the next batch only. It is renamed into place, so that
        // no batch reads it half written.
        EXPECT_TRUE(replaceFile(this->criteria(), "after " + paper.title).ok());
        return quorlane::Result<std::string>(
            std::string(R"({"decision":"REJECT","explanation":"no"})"));
      },
      4);
  // As many slots as a batch holds: paper 5 can only start once a paper of the first batch has
  // been judged and has changed the file.
  processor.concurrency = 4;
  ASSERT_TRUE(run(processor, 14).ok());
  ASSERT_EQ(seen.size(), 14u);
  EXPECT_EQ(seen[1], "Accept papers about testing.");
  for (int first : {1, 5, 9, 13}) {
    // The bound of 15 shortens the last batch to papers 13 and 14.
    for (int n = first; n < std::min(first + 4, 15); ++n) {
      EXPECT_EQ(seen[n], seen[first]) << "paper " << n;
    }
  }
  // Shows that a change to the file does reach a later batch, so the text is not read once for the
  // whole run.
  EXPECT_NE(seen[5], seen[1]);
}

// Paper 1 stops the stage once papers 2 to 4 are in evaluation; they wait for the stop.
class StopTest : public ProcessorTest, public ::testing::WithParamInterface<InFlight> {};

TEST_P(StopTest, AStopStartsNoNewPaperAndReturnsItsReason) {
  const InFlight inFlight = GetParam();
  Rendezvous events;
  std::atomic<int> calls{0};
  // The evaluator needs the processor's stop signal, yet has to exist before the processor does.
  // It captures this empty pointer by reference, and the pointer is filled before the run starts.
  std::shared_ptr<StopSignal> stop;
  auto processor = make([&](const Context::Ptr& ctx, const models::Paper& paper, std::string_view,
                            std::string_view) -> quorlane::Result<std::string> {
    ++calls;
    const int number = paperNumber(paper);
    if (number == 1) {
      // With four slots and paper 1 holding one, waiting for these three means all slots are busy
      // when the stop comes. That fixes the number of calls at 4.
      for (const char* started : {"started 2", "started 3", "started 4"}) {
        events.await(started);
      }
      stop->stop(Error("stopped by the test"), inFlight);
    } else {
      events.mark(fmt::format("started {}", number));
      // A cancelling stop ends the call; otherwise the paper finishes after the stop.
      for (int i = 0; i < 10'000 && !stop->stopped(); ++i) {
        std::this_thread::sleep_for(1ms);
      }
      // The context carries an error only when the stop cancels. With InFlight::finish this is
      // skipped and the paper returns its verdict.
      if (auto err = ctx->err()) {
        return *err;
      }
    }
    return std::string(R"({"decision":"ACCEPT","explanation":"ok"})");
  });
  stop = processor.stop;
  processor.concurrency = 4;
  const auto status = run(processor, 10, 1s);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "stopped by the test");
  EXPECT_EQ(calls, 4);
  const std::size_t filed = results().at("accepted").as_array().size();
  // When cancelling, not even paper 1 is filed, although its evaluator returned a verdict after
  // calling stop.
  EXPECT_EQ(filed, inFlight == InFlight::finish ? 4u : 0u);
  // Papers ended by the stop are left out of the results rather than filed as errors.
  EXPECT_TRUE(results().at("errors").as_array().empty());
}

INSTANTIATE_TEST_SUITE_P(InFlight, StopTest, ::testing::Values(InFlight::finish, InFlight::cancel));

// Paper 1 spends the whole budget while papers 2 to 4 are in evaluation.
TEST_F(ProcessorTest, ReachedSpendingCapStartsNoNewPaperAndLetsThoseInFlightFinish) {
  Rendezvous events;
  std::atomic<int> calls{0};
  // The cap equals the cost that paper 1 records, so the test also fixes that spending exactly the
  // cap counts as reaching it.
  const auto meter = std::make_shared<client::UsageMeter>(0.05, nullptr);
  auto processor = make([&](const Context::Ptr&, const models::Paper& paper, std::string_view,
                            std::string_view) -> quorlane::Result<std::string> {
    ++calls;
    const int number = paperNumber(paper);
    if (number == 1) {
      for (const char* started : {"started 2", "started 3", "started 4"}) {
        // Papers 2 to 4 must have started before the money is spent; otherwise the cap would keep
        // them from starting and fewer than 4 calls would be made.
        events.await(started);
      }
      meter->record({100, 10, 0.05});
    } else {
      events.mark(fmt::format("started {}", number));
      // Holds these papers until the cap is reached, so they finish after it and show that their
      // verdicts are still filed.
      for (int i = 0; i < 10'000 && !meter->budgetReached(); ++i) {
        std::this_thread::sleep_for(1ms);
      }
    }
    return std::string(R"({"decision":"ACCEPT","explanation":"ok"})");
  });
  processor.usage = meter;
  processor.concurrency = 4;
  const auto status = run(processor, 10, 1s);
  ASSERT_FALSE(status.ok());
  // The kind sets a reached cap apart from other failures of the stage, without relying on the
  // wording of the message.
  EXPECT_TRUE(status.error().is(ErrorKind::budget)) << status.error().message();
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(results().at("accepted").as_array().size(), 4u);
}

TEST_F(ProcessorTest, PapersNotStartedBeforeTheStageDeadlineAreFiledAtOnce) {
  std::atomic<int> calls{0};
  auto processor = make([&](const Context::Ptr&, const models::Paper&, std::string_view,
                            std::string_view) -> quorlane::Result<std::string> {
    ++calls;
    clock_.advance(40min);
    return std::string(R"({"decision":"ACCEPT","explanation":"in time"})");
  });
  ASSERT_TRUE(run(processor, 5, 1s).ok());
  // Paper 2 starts at 40 minutes and 1 second, still within the hour. When it ends the hour is
  // over, so papers 3 to 5 do not reach the evaluator.
  EXPECT_EQ(calls, 2);
  // Only the two papers judged pause; the dead tail costs neither calls nor pauses.
  EXPECT_EQ(clock_.sleeps(), (std::vector<Duration>{1s, 1s}));
  const auto r = results();
  ASSERT_EQ(r.at("errors").as_array().size(), 3u);
  EXPECT_EQ(r.at("errors").at(2).at("paper").at("title").as_string(), "Paper 5");
  EXPECT_EQ(field(r, "errors", 0, "explanation"),
            "Failed to evaluate paper after 3 attempts: context deadline exceeded");
  // Two evaluations of 40 minutes make 4800 s, and the two 1 s pauses bring it to 4802. The papers
  // filed unasked get progress lines but add no time.
  EXPECT_NE(printed_.find("Processed paper 5/5 (Paper 5) - Total runtime: 4802.00 seconds\n"),
            std::string::npos);
}

TEST_F(ProcessorTest, ASlowPaceIsWarnedOfOnceWhenThe32ndPaperIsFiled) {
  auto processor = make([&](const Context::Ptr&, const models::Paper&, std::string_view,
                            std::string_view) -> quorlane::Result<std::string> {
    clock_.advance(59s);
    return std::string(R"({"decision":"ACCEPT","explanation":"slow"})");
  });
  ASSERT_TRUE(run(processor, 100, 1s).ok());
  // 32 papers in 31 × 60 s + 59 s: 60 papers fit in the hour, two slots would fit all 100.
  EXPECT_EQ(
      console_,
      "WARNING: at this pace the one-hour evaluation limit ends the run after about 60 of 100 "
      "papers; -concurrency 2 would finish in time");
}

TEST(PaceWarning, NamesTheSmallestConcurrencyThatWouldFinishInTime) {
  // The figures follow from 32 papers done in the elapsed time. At 37 s each, 3600 / 37 gives 97
  // papers, and 100 papers need 3700 s, so two slots. At 5 s each, 720 fit and 2000 need 10000 s,
  // about 2.8 times the hour: 3 slots when that pace came from one, 6 when it came from two. At
  // 115 s each the need is 63.9 slots, which rounds up to the limit of 64.
  const struct {
    Duration elapsed;
    std::size_t total;
    int concurrency;
    std::string expected;  // empty: no warning
  } cases[] = {
      {160s, 100, 1, ""},
      {32 * 36s, 100, 1, ""},  // exactly the hour
      {32 * 37s, 100, 1, "about 97 of 100 papers; -concurrency 2 would"},
      {32 * 5s, 2000, 1, "about 720 of 2000 papers; -concurrency 3 would"},
      {32 * 5s, 2000, 2, "about 720 of 2000 papers; -concurrency 6 would"},
      {32 * 115s, 2000, 1, "about 31 of 2000 papers; -concurrency 64 would"},
  };
  for (const auto& c : cases) {
    const auto warning = paceWarning(32, c.elapsed, c.total, c.concurrency, 1h);
    // The message after the check is evaluated only when the check fails, that is, when there is a
    // warning to dereference.
    if (c.expected.empty()) {
      EXPECT_FALSE(warning) << *warning;
    } else {
      // Has to be an ASSERT, since the next statement dereferences the warning.
      ASSERT_TRUE(warning) << c.expected;
      EXPECT_EQ(*warning,
                "WARNING: at this pace the one-hour evaluation limit ends the run after " +
                    c.expected + " finish in time");
    }
  }
  // Beyond 64 slots a larger -concurrency is no way out.
  for (const int concurrency : {4, 64}) {
    // At 300 s per paper 12 fit in the hour, and 2000 papers need about 167 times the slots in
    // use. That is beyond 64 from either starting point, so the advice changes to -resume.
    EXPECT_EQ(paceWarning(32, 32 * 300s, 2000, concurrency, 1h),
              "WARNING: at this pace the one-hour evaluation limit ends the run after about 12 of "
              "2000 papers, even at -concurrency 64; run the same command with -resume afterwards "
              "to judge the rest");
  }
}

// Papers 2, 3 and 7 of the list keep the verdicts an earlier run left.
class KeptTest : public ProcessorTest, public ::testing::WithParamInterface<int> {
 protected:
  static bool isKept(int number) { return number == 2 || number == 3 || number == 7; }
  // The text starts with "kept", unlike that of verdictByNumber, so a record shows whether it came
  // from the earlier run or was judged again.
  static std::string keptText(int number) {
    return fmt::format(R"({{"decision":"{}","explanation":"kept {}"}})",
                       number == 2 ? "REJECT" : "ACCEPT", number);
  }
};

TEST_P(KeptTest, KeptPapersAreNotAskedAgainAndEveryListEndsInListOrder) {
  // What a run that judged every paper itself files, kept verdicts included.
  auto whole = make([](const Context::Ptr&, const models::Paper& paper, std::string_view,
                       std::string_view) -> quorlane::Result<std::string> {
    // Papers 2, 3 and 7 get their kept texts here, so this run yields the file that the resumed
    // run should reproduce apart from the abstracts.
    const int number = paperNumber(paper);
    return isKept(number) ? keptText(number) : verdictByNumber(number);
  });
  ASSERT_TRUE(run(whole, 12).ok());
  const auto reference = boost::json::parse(readTextFile(output()));
  const std::string expected = readTextFile(output());

  std::vector<models::Result> earlier;
  // Going through the accepted list first puts the kept papers in the order 3, 7, 2. That is not
  // list order, so the resumed run has to restore it.
  for (const char* list : {"accepted", "rejected"}) {
    for (const auto& record : reference.at(list).as_array()) {
      // The abstract is changed on purpose: it tells whether the resumed run files the old record
      // or builds a new one from the current list.
      models::Result kept{
          .paper = {.title = std::string(record.at("paper").at("title").as_string()),
                    .abstract = "as the earlier run saw it",
                    .arxivId = std::string(record.at("paper").at("arxiv_id").as_string())},
          .decision = std::string(record.at("decision").as_string()),
          .explanation = std::string(record.at("explanation").as_string())};
      if (kept.explanation.starts_with("kept")) {
        earlier.push_back(std::move(kept));
      }
    }
  }
  ASSERT_EQ(earlier.size(), 3u);
  // Has the id of paper 4 but another title. The paper is asked again all the same, so an equal id
  // alone does not keep a verdict.
  earlier.push_back(
      {.paper = {.title = "Paper 4, retitled", .abstract = "", .arxivId = "2401.00004"},
       .decision = "ACCEPT",
       .explanation = "kept for nothing"});

  std::mutex mutex;
  std::set<int> asked;
  auto resumed = make(
      [&](const Context::Ptr&, const models::Paper& paper, std::string_view, std::string_view) {
        // One mutex guards both asked and decided, since the evaluator and the callback may run on
        // different slots.
        const std::lock_guard lock(mutex);
        asked.insert(paperNumber(paper));
        return verdictByNumber(paperNumber(paper));
      });
  resumed.concurrency = GetParam();
  resumed.earlier = earlier;
  std::vector<std::pair<std::string, Decided>> decided;
  // The decision is copied into a string, because the view is only good for as long as the text
  // behind it.
  resumed.onDecided = [&](std::string_view decision, Decided when) {
    const std::lock_guard lock(mutex);
    decided.emplace_back(decision, when);
  };
  // The first run judged paper 7 and printed lines about it, which would break the last check.
  printed_.clear();
  ASSERT_TRUE(run(resumed, 12).ok());
  // All twelve but 2, 3 and 7. Paper 4 is among them because its earlier record did not match.
  EXPECT_EQ(asked, (std::set<int>{1, 4, 5, 6, 8, 9, 10, 11, 12}));
  // The kept papers are told of first, in list order; then each paper judged, once.
  ASSERT_EQ(decided.size(), 12u);
  // In list order these are paper 2 with REJECT, then 3 and 7 with ACCEPT.
  const std::vector<std::pair<std::string, Decided>> keptFirst(decided.begin(),
                                                               decided.begin() + 3);
  EXPECT_EQ(keptFirst, (std::vector<std::pair<std::string, Decided>>{{"REJECT", Decided::before},
                                                                     {"ACCEPT", Decided::before},
                                                                     {"ACCEPT", Decided::before}}));
  std::map<std::string, int> judged;
  for (auto it = decided.begin() + 3; it != decided.end(); ++it) {
    EXPECT_EQ(it->second, Decided::now);
    ++judged[it->first];
  }
  // Papers 1, 9 and 11 are accepted, 5 and 10 fail, and 4, 6, 8 and 12 are rejected. The list
  // order of these is not checked, since with eight slots it may vary.
  EXPECT_EQ(judged, (std::map<std::string, int>{{"ACCEPT", 3}, {"ERROR", 2}, {"REJECT", 4}}));
  // The kept records stay as they were filed, the abstract they were judged with included.
  std::string withEarlierAbstracts = expected;
  for (const char* number : {"2", "3", "7"}) {
    const std::string from = fmt::format("\"abstract\": \"About {}\"", number);
    // Changes only the abstracts of the three kept papers; everything else has to match the full
    // run byte for byte.
    withEarlierAbstracts.replace(withEarlierAbstracts.find(from), from.size(),
                                 "\"abstract\": \"as the earlier run saw it\"");
  }
  EXPECT_EQ(readTextFile(output()), withEarlierAbstracts);
  EXPECT_EQ(printed_.find("Paper 7\""), std::string::npos) << "no progress lines for kept papers";
}

// One slot and eight, since the order of the lists must not depend on how many papers are judged
// at a time.
INSTANTIATE_TEST_SUITE_P(Concurrency, KeptTest, ::testing::Values(1, 8));

// ---- Failures that stop the stage -------------------------------------------------------------

// The errors the client gives for a refusal and for a request rejected as such.
Error refusal(const std::string& text) {
  // The kind sits on the error itself, so the stage stops at the first such reply.
  return Error("the endpoint refused the request: " + text, ErrorKind::refused);
}
Error rejection(int attempt, const std::string& summary) {
  // Here the kind sits on the inner error. The outer text with its attempt number goes into the
  // paper's record, while the message that stops the stage quotes the inner one.
  return Error(fmt::format("attempt {}: openrouter request failed: {}", attempt, summary),
               Error("the endpoint refused the request: " + summary, ErrorKind::rejected));
}

const std::string kAccept = R"({"decision":"ACCEPT","explanation":"ok"})";

// The last console line the stage's error ends the run with.
std::string stopLine(const Status& status) {
  // The success case is tested first, because an ok status has no error to ask. The fixed text
  // lets failure messages call this for any status.
  if (status.ok() || status.error().stopping() == nullptr) {
    return "(no stop)";
  }
  return status.error().stopping()->message();
}

TEST_F(ProcessorTest, ARefusalStopsTheStageAtOnce) {
  auto processor = make([&](const Context::Ptr&, const models::Paper& paper, std::string_view,
                            std::string_view) -> quorlane::Result<std::string> {
    ++calls_;
    if (paperNumber(paper) < 3) {
      return kAccept;
    }
    return refusal("401 Unauthorized - User not found.\ncheck OPENROUTER_API_KEY");
  });
  const auto status = run(processor, 6, 1s);
  EXPECT_EQ(stopLine(status),
            "Evaluation stopped: the endpoint refused the request: 401 Unauthorized - User not "
            "found.\ncheck OPENROUTER_API_KEY");
  EXPECT_EQ(status.error().stopping()->exitStatus(), 1);
  EXPECT_EQ(calls_, 3);  // the refused call is not made again, and no later paper starts
  EXPECT_EQ(clock_.sleeps(), (std::vector<Duration>{1s, 1s}));  // the pauses after papers 1, 2
  const auto r = results();
  EXPECT_EQ(r.at("accepted").as_array().size(), 2u);
  // The refused paper is not filed as an error: the refusal concerns the endpoint, not the paper.
  EXPECT_TRUE(r.at("errors").as_array().empty());
}

TEST_F(ProcessorTest, ARefusalCancelsThePapersInFlight) {
  Rendezvous events;
  std::atomic<int> calls{0};
  auto processor = make([&](const Context::Ptr& ctx, const models::Paper& paper, std::string_view,
                            std::string_view) -> quorlane::Result<std::string> {
    ++calls;
    if (paperNumber(paper) == 1) {
      // Both other slots must be busy before the refusal, so that there is something to cancel and
      // the count of calls is fixed at 3.
      events.await("started 2");
      events.await("started 3");
      return refusal(
          "402 Payment Required - Insufficient credits\nthe account has no credits left");
    }
    events.mark(fmt::format("started {}", paperNumber(paper)));
    // Waits on the context rather than on a flag of the test, so the loop ends early only if the
    // refusal really cancels the other papers.
    for (int i = 0; i < 10'000 && !ctx->done(); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    if (auto err = ctx->err()) {
      return *err;
    }
    return kAccept;
  });
  processor.concurrency = 3;
  const auto status = run(processor, 8, 1s);
  EXPECT_EQ(stopLine(status),
            "Evaluation stopped: the endpoint refused the request: 402 Payment Required - "
            "Insufficient credits\nthe account has no credits left");
  EXPECT_EQ(calls, 3);
  const auto r = results();
  // Neither the refused paper nor the two cancelled ones leave a record.
  for (const char* list : {"accepted", "rejected", "errors"}) {
    EXPECT_TRUE(r.at(list).as_array().empty()) << list;
  }
}

TEST_F(ProcessorTest, EveryRequestOfTheFirstThreePapersRejectedStopsAfterTheThird) {
  auto processor = make([&](const Context::Ptr&, const models::Paper& paper, std::string_view,
                            std::string_view) -> quorlane::Result<std::string> {
    ++calls_;
    return rejection(1, fmt::format("400 Bad Request - bad field {}", paperNumber(paper)));
  });
  const auto status = run(processor, 5, 1s);
  EXPECT_EQ(stopLine(status),
            "Evaluation stopped: the endpoint refused the request: 400 Bad Request - bad field "
            "3\nevery request so far was rejected");
  // Three papers with three attempts each. Papers 4 and 5 are not started.
  EXPECT_EQ(calls_, 9);
  // Each paper keeps its calls and pauses; the stop comes before the pause after the third.
  EXPECT_EQ(clock_.sleeps(), (std::vector<Duration>{1s, 2s, 3s, 1s, 1s, 2s, 3s, 1s, 1s, 2s, 3s}));
  const auto r = results();
  // Unlike papers cut off by a refusal, these used up their attempts before the stop and are
  // therefore filed.
  ASSERT_EQ(r.at("errors").as_array().size(), 3u);
  EXPECT_EQ(field(r, "errors", 2, "explanation"),
            "Failed to evaluate paper after 3 attempts: attempt 1: openrouter request failed: 400 "
            "Bad Request - bad field 3");
}

TEST_F(ProcessorTest, TheFirstPapersStartedAreThoseAfterTheKeptOnes) {
  auto processor = make([&](const Context::Ptr&, const models::Paper& paper, std::string_view,
                            std::string_view) -> quorlane::Result<std::string> {
    ++calls_;
    return rejection(1, fmt::format("400 Bad Request - paper {}", paperNumber(paper)));
  });
  for (int number : {1, 2}) {
    // Title and id repeat those of the generated list, so papers 1 and 2 count as already judged.
    processor.earlier.push_back({.paper = {.title = fmt::format("Paper {}", number),
                                           .abstract = "",
                                           .arxivId = fmt::format("2401.{:05}", number)},
                                 .decision = "ACCEPT",
                                 .explanation = "kept"});
  }
  // Papers 3, 4 and 5 are now the first three to start, so the stop names paper 5 after 3 × 3
  // calls. Counting from the start of the list would have stopped after paper 3.
  const auto status = run(processor, 8);
  EXPECT_EQ(stopLine(status),
            "Evaluation stopped: the endpoint refused the request: 400 Bad Request - paper "
            "5\nevery request so far was rejected");
  EXPECT_EQ(calls_, 9);
}

TEST_F(ProcessorTest, RejectionsGoOnWhileTheyMayBeThePapersOwn) {
  struct Case {
    const char* name;
    int papers;
    // Takes the paper's number and which call for that paper this is, counted from 1, so a case
    // can change its answer between attempts.
    std::function<quorlane::Result<std::string>(int paper, int call)> reply;
  };
  const Case cases[] = {
      {"an earlier call succeeded", 6,
       [](int paper, int) -> quorlane::Result<std::string> {
         if (paper == 1) {
           return kAccept;
         }
         return rejection(1, "400 Bad Request - no");
       }},
      {"a later call of a first paper succeeded", 6,
       [](int paper, int call) -> quorlane::Result<std::string> {
         if (paper == 2 && call == 3) {
           return kAccept;
         }
         return rejection(1, "422 Unprocessable Entity - no");
       }},
      {"a first paper failed otherwise too", 6,
       [](int paper, int call) -> quorlane::Result<std::string> {
         if (paper == 3 && call == 2) {
           return Error("max retries (5) exceeded: attempt 5: no choices in response");
         }
         return rejection(1, "413 Payload Too Large - no");
       }},
      {"fewer than three papers", 2,
       [](int, int) -> quorlane::Result<std::string> {
         return rejection(1, "400 Bad Request - no");
       }},
  };
  // Each case breaks one condition of the stop: that no call succeeded, that the first papers got
  // nothing but rejections, or that there are three of them.
  for (const Case& c : cases) {
    // Made anew for each case, so the attempts count from 1 again.
    std::map<int, int> callsOf;
    auto processor = make(
        [&](const Context::Ptr&, const models::Paper& paper, std::string_view, std::string_view) {
          const int number = paperNumber(paper);
          return c.reply(number, ++callsOf[number]);
        });
    const auto status = run(processor, c.papers);
    EXPECT_TRUE(status.ok()) << c.name << ": " << stopLine(status);
    // All papers must have been tried; an ok status alone would not show that the run reached the
    // end of the list.
    EXPECT_EQ(callsOf.size(), static_cast<std::size_t>(c.papers)) << c.name;
  }
}

TEST_F(ProcessorTest, RejectedFirstPapersStopAConcurrentRunOnlyWithoutASuccess) {
  // The runs differ only in the outcome of paper 4, which lies outside the first three. A success
  // there shows that the endpoint does accept requests, so the rejections may be the papers' own.
  for (bool fourthSucceeds : {false, true}) {
    Rendezvous events;
    auto processor = make([&](const Context::Ptr& ctx, const models::Paper& paper, std::string_view,
                              std::string_view) -> quorlane::Result<std::string> {
      const int number = paperNumber(paper);
      // Papers 1 to 3 hold three of the four slots, so paper 5 can start only in the slot that
      // paper 4 gives up.
      if (number <= 3) {
        // Paper 5 starts once paper 4 is done, so its outcome is known by then.
        events.await("started 5");
        return rejection(1, fmt::format("400 Bad Request - paper {}", number));
      }
      if (number == 4) {
        // The explicit type on one branch is needed because a string and an Error have no common
        // type for the conditional.
        return fourthSucceeds ? quorlane::Result<std::string>(kAccept) : Error("attempt 5: boom");
      }
      events.mark(fmt::format("started {}", number));
      // Later papers run until the stop cancels them.
      for (int i = 0; i < 2'000 && !fourthSucceeds && !ctx->done(); ++i) {
        std::this_thread::sleep_for(1ms);
      }
      if (auto err = ctx->err()) {
        return *err;
      }
      return kAccept;
    });
    processor.concurrency = 4;
    const auto status = run(processor, 6);
    if (fourthSucceeds) {
      EXPECT_TRUE(status.ok()) << stopLine(status);
      continue;
    }
    // The three rejected papers finish in no fixed order, so any of them may be the one quoted.
    EXPECT_THAT(stopLine(status),
                ::testing::MatchesRegex("Evaluation stopped: the endpoint refused the request: "
                                        "400 Bad Request - paper [123]\nevery request so far "
                                        "was rejected"));
    // Paper 4 is filed for its own failure, and papers 5 and 6 are cancelled and leave no record.
    EXPECT_EQ(results().at("errors").as_array().size(), 4u);  // papers 1 to 4
    EXPECT_TRUE(results().at("accepted").as_array().empty());
  }
}

// A panel of models "a" (always REJECT) and "b" (always ACCEPT); the votes asked are noted as
// MODEL ROUND, for instance "a1 b1 a2".
class PanelTest : public ProcessorTest {
 protected:
  Processor makePanel(Panel panel) {
    auto processor = make([this](const Context::Ptr&, const models::Paper& paper, std::string_view,
                                 std::string_view model) -> quorlane::Result<std::string> {
      const std::lock_guard lock(mutex_);
      // Rounds are counted per paper and model from 1, so "b says 1" names the first vote of b for
      // that paper.
      const int round = ++rounds_[{paper.title, std::string(model)}];
      asked_ += fmt::format("{}{} ", model, round);
      return fmt::format(R"({{"decision":"{}","explanation":"{} says {}"}})",
                         model == "a" ? "REJECT" : "ACCEPT", model, round);
    });
    // The votes go to the panel's models, so the evaluator sees "a" or "b" instead of the model
    // name given to make.
    processor.panel = std::move(panel);
    return processor;
  }

  // Every vote says REJECT and costs 0.05 credits, the whole cap: the first vote reaches it.
  Processor makeCappedAtOneVote() {
    auto meter = std::make_shared<client::UsageMeter>(0.05, nullptr);
    auto processor = make([this, meter](const Context::Ptr&, const models::Paper&, std::string_view,
                                        std::string_view model) -> quorlane::Result<std::string> {
      asked_ += fmt::format("{} ", model);
      meter->record({100, 10, 0.05});
      return std::string(R"({"decision":"REJECT","explanation":"no"})");
    });
    // The evaluator holds its own copy of the pointer, so moving this one leaves both using the
    // same meter.
    processor.usage = std::move(meter);
    return processor;
  }

  // Guards the two members below while the votes of makePanel are noted.
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, int> rounds_;
  std::string asked_;
};

TEST_F(PanelTest, AsksRoundsOfVotesUntilTheRuleIsSettled) {
  struct Case {
    int acceptVotes;
    bool askEvery;
    std::string asked;
    std::string list;
    std::string explanation;
  };
  // Two models with three votes each give at most 6 votes. Where askEvery is off, voting ends once
  // the rest cannot change the outcome: needing 1 accept it ends at b1, needing 2 at b2. With
  // acceptVotes 0 it ends at a3, the third REJECT, since at most 3 of 6 could still accept and
  // half is not enough. The explanation is that of the first vote that agrees with the outcome.
  const Case cases[] = {
      {1, false, "a1 b1 ", "accepted", "b says 1\nVotes: 1 of 2 accept (a REJECT, b ACCEPT)"},
      {2, false, "a1 b1 a2 b2 ", "accepted",
       "b says 1\nVotes: 2 of 4 accept (a REJECT, b ACCEPT, a REJECT, b ACCEPT)"},
      {0, false, "a1 b1 a2 b2 a3 ", "rejected",
       "a says 1\nVotes: 2 of 5 accept (a REJECT, b ACCEPT, a REJECT, b ACCEPT, a REJECT)"},
      {1, true, "a1 b1 a2 b2 a3 b3 ", "accepted",
       "b says 1\nVotes: 3 of 6 accept (a REJECT, b ACCEPT, a REJECT, b ACCEPT, a REJECT, b "
       "ACCEPT)"},
  };
  for (const Case& c : cases) {
    // The fixture is shared by all cases, so the rounds would otherwise go on from the previous
    // case.
    rounds_.clear();
    asked_.clear();
    // The clock keeps the pauses of the earlier cases; only those after this point belong to this
    // one.
    const std::size_t pausedBefore = clock_.sleeps().size();
    auto processor = makePanel({.models = {"a", "b"},
                                .votesPerModel = 3,
                                .acceptVotes = c.acceptVotes,
                                .askEvery = c.askEvery});
    ASSERT_TRUE(run(processor, 1, 1s).ok());
    EXPECT_EQ(asked_, c.asked) << c.acceptVotes;
    // One pause after each vote: between them, and after the paper is filed.
    const auto votes = static_cast<std::size_t>(std::count(c.asked.begin(), c.asked.end(), ' '));
    // Each noted vote ends with a space, so the spaces in the expected text give the number of
    // votes. The sleeps are kept in a local so that both iterators below come from the same
    // vector.
    const auto sleeps = clock_.sleeps();
    EXPECT_EQ(std::vector<Duration>(sleeps.begin() + static_cast<std::ptrdiff_t>(pausedBefore),
                                    sleeps.end()),
              std::vector<Duration>(votes, 1s))
        << c.acceptVotes;
    const auto r = results();
    ASSERT_EQ(r.at(c.list).as_array().size(), 1u) << c.acceptVotes;
    EXPECT_EQ(field(r, c.list.c_str(), 0, "explanation"), c.explanation);
    const auto& recorded = r.at(c.list).at(0).at("votes").as_array();
    ASSERT_EQ(recorded.size(), votes);
    boost::json::object second{{"model", "b"}, {"decision", "ACCEPT"}, {"explanation", "b says 1"}};
    if (c.askEvery) {
      second["requests"] = 0;  // what it spent, for measuring; a stand-in sends nothing
    }
    // The second vote is the first one of b in all four cases, so one expected object serves them
    // all.
    EXPECT_EQ(recorded.at(1), second);
  }
}

TEST_F(PanelTest, OneModelOnceFilesTheRecordWithoutVotes) {
  auto processor = makePanel({.models = {"b"}});
  ASSERT_TRUE(run(processor, 1).ok());
  // With one vote there is nothing to tally: the record has no votes list and its explanation no
  // "Votes:" line.
  EXPECT_EQ(readTextFile(output()).find("votes"), std::string::npos);
  EXPECT_EQ(field(results(), "accepted", 0, "explanation"), "b says 1");
}

// The cap is reached by the first vote: the paper's other votes are not asked and, undecided,
// it is not filed.
TEST_F(PanelTest, ReachedSpendingCapAsksNoFurtherVote) {
  auto processor = makeCappedAtOneVote();
  // One accept is enough here, so after the REJECT of a the paper could still be accepted by b and
  // is undecided.
  processor.panel = {.models = {"a", "b"}, .acceptVotes = 1};
  const auto status = run(processor, 3, 1s);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().is(ErrorKind::budget)) << status.error().message();
  // Papers 2 and 3 are not asked either, since the cap is checked before further calls.
  EXPECT_EQ(asked_, "a ");
  const auto r = results();
  EXPECT_TRUE(r.at("rejected").as_array().empty());
  EXPECT_TRUE(r.at("errors").as_array().empty());
}

// Votes of papers in flight finish and decide their paper, which is filed.
TEST_F(PanelTest, VotesInFlightAtTheCapDecideTheirPaper) {
  auto processor = makeCappedAtOneVote();
  processor.panel = {.models = {"a", "b"}, .acceptVotes = 2};  // the first REJECT settles it
  const auto status = run(processor, 3, 1s);
  // The run still ends with an error although paper 1 was filed, because papers 2 and 3 remain
  // unjudged.
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(asked_, "a ");
  EXPECT_EQ(field(results(), "rejected", 0, "explanation"), "no\nVotes: 0 of 1 accept (a REJECT)");
}

// The verdict cache of a test: a file in the test's folder, with the warnings it gives.
std::shared_ptr<storage::VerdictCache> openCache(const std::string& path, std::string& warnings) {
  // The callback keeps a reference to the caller's string, which must outlive the cache.
  auto opened =
      storage::VerdictCache::open(path, [&warnings](std::string_view line) { warnings += line; });
  EXPECT_TRUE(opened.ok()) << opened.error().message();
  // A failed open has already been recorded as a test failure at this point; the null pointer
  // keeps value from being called on an error.
  return opened.ok() ? std::shared_ptr<storage::VerdictCache>(std::move(opened).value()) : nullptr;
}

TEST_F(ProcessorTest, CachedVerdictIsFiledWithoutACallOrAPause) {
  std::string warnings;
  const std::string cachePath = dir_ + "/cache.db";
  // Paper 1 takes the first reply, paper 2 the three failures and paper 3 the last one, which
  // makes 5 calls.
  auto first = make(scripted({R"({"decision":"ACCEPT","explanation":"Fits *well*"})", "!boom",
                              "!boom", "!boom", R"({"decision":"REJECT","explanation":"Off"})"}));
  first.cache = openCache(cachePath, warnings);
  ASSERT_TRUE(run(first, 3, 1s).ok());
  EXPECT_EQ(calls_, 5);
  const std::string filed = readTextFile(output());
  // The first count covers only papers that got a verdict, 1 and 3, while the second covers all
  // three. The failed paper is not stored as a verdict.
  EXPECT_EQ(first.cache->summary(), "Cache: 0 of 2 verdicts from " + cachePath +
                                        "; 0 of 3 papers answered without a request");

  // Only the paper filed as an error is asked again; the others keep their verdicts and do not
  // pause.
  calls_ = 0;
  printed_.clear();
  const std::size_t sleepsBefore = clock_.sleeps().size();
  // Any call now fails, so had papers 1 or 3 been asked again they would be filed as errors and
  // the output would differ.
  auto second = make(scripted({"!boom"}));
  // A second cache on the same file while the first is still open, so the verdicts have to come
  // from the file and not from memory.
  second.cache = openCache(cachePath, warnings);
  std::vector<Decided> told;
  second.onDecided = [&told](std::string_view, Decided when) { told.push_back(when); };
  ASSERT_TRUE(run(second, 3, 1s).ok());

  EXPECT_EQ(calls_, 3);
  EXPECT_EQ(readTextFile(output()), filed);
  const std::vector<Duration> sleeps = clock_.sleeps();
  // Only paper 2 pauses: 1, 2 and 3 s for its failed attempts, then the delay of 1 s.
  EXPECT_EQ(std::vector<Duration>(sleeps.begin() + static_cast<std::ptrdiff_t>(sleepsBefore),
                                  sleeps.end()),
            (std::vector<Duration>{1s, 2s, 3s, 1s}));
  // An answered paper still gets its progress line, unlike one kept from an earlier run.
  EXPECT_THAT(printed_, ::testing::HasSubstr("Processed paper 1/3 (Paper 1)"));
  EXPECT_EQ(second.cache->summary(), "Cache: 2 of 2 verdicts from " + cachePath +
                                         "; 2 of 3 papers answered without a request");
  // Answered papers took none of the stage's time, as kept ones.
  EXPECT_EQ(told, (std::vector<Decided>{Decided::before, Decided::now, Decided::before}));
  EXPECT_EQ(warnings, "");
}

TEST_F(ProcessorTest, ConcurrentSlotsShareTheCache) {
  std::string warnings;
  const std::string cachePath = dir_ + "/cache.db";
  // Counts the calls of both runs, made from up to eight threads at a time.
  std::atomic<int> calls = 0;
  const auto rejectAll = [&calls](const Context::Ptr&, const models::Paper&, std::string_view,
                                  std::string_view) -> quorlane::Result<std::string> {
    ++calls;
    return std::string(R"({"decision":"REJECT","explanation":"Off"})");
  };
  auto first = make(rejectAll);
  first.concurrency = 8;
  first.cache = openCache(cachePath, warnings);
  ASSERT_TRUE(run(first, 40).ok());
  EXPECT_EQ(calls, 40);

  auto second = make(rejectAll);
  second.concurrency = 8;
  second.cache = openCache(cachePath, warnings);
  ASSERT_TRUE(run(second, 40).ok());

  // The count has not moved since the first run, so no slot of the second missed a stored verdict.
  EXPECT_EQ(calls, 40);
  EXPECT_EQ(results().at("rejected").as_array().size(), 40u);
  EXPECT_EQ(second.cache->summary(), "Cache: 40 of 40 verdicts from " + cachePath +
                                         "; 40 of 40 papers answered without a request");
}

}  // namespace
}  // namespace quorlane::processor
