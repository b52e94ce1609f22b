/*
 * Checks the path of token counts and cost from a reply's JSON to the log and the spending cap. A
 * parsed usage value becomes optional numbers, a meter sums them from several threads and holds
 * the counted cost against its cap, and formatters turn replies and totals into log lines. A tap
 * follows the same counting for one thread. The usage and totals structs are filled by position
 * here, so their field order matters to these tests.
 */
#include "client/usage.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorlane::client {
namespace {

TEST(ReadUsage, TakesSaneNumbersAndTreatsEverythingElseAsAbsent) {
  struct Case {
    const char* usage;
    std::optional<std::int64_t> prompt;
    std::optional<std::int64_t> completion;
    std::optional<double> cost;
  };
  // A bad or absent field comes back empty and leaves the others alone. Key case is ignored, and
  // 1e2 is taken as 100 because it is whole, while 1.5 tokens, negatives, strings and 1e13 are
  // refused. A reported 0 stays 0, which is not the same as absent.
  const Case cases[] = {
      {R"({"prompt_tokens":812,"completion_tokens":64,"total_tokens":876,"cost":0.000245})", 812,
       64, 0.000245},
      {R"({"prompt_tokens":812,"completion_tokens":64,"total_tokens":876})", 812, 64, {}},
      {R"({"completion_tokens":0,"cost":0})", {}, 0, 0.0},
      {R"({"Prompt_Tokens":7,"COST":2})", 7, {}, 2.0},
      {R"({"prompt_tokens":12.0,"completion_tokens":1e2,"cost":3})", 12, 100, 3.0},
      {R"({"prompt_tokens":"812","completion_tokens":true,"cost":"0.1"})", {}, {}, {}},
      {R"({"prompt_tokens":-1,"completion_tokens":-0.5,"cost":-0.01})", {}, {}, {}},
      {R"({"prompt_tokens":1.5,"completion_tokens":[3],"cost":{"credits":1}})", {}, {}, {}},
      {R"({"prompt_tokens":1e400,"completion_tokens":18446744073709551615,"cost":1e400})",
       {},
       {},
       {}},
      {R"({"prompt_tokens":1e13,"cost":1e13})", {}, {}, {}},
      {R"({"prompt_tokens":null,"completion_tokens":null,"cost":null})", {}, {}, {}},
      {"null", {}, {}, {}},
      {R"("lots")", {}, {}, {}},
      {"[1,2,3]", {}, {}, {}},
  };
  for (const auto& c : cases) {
    const Usage usage = readUsage(json::parseExactlyOne(c.usage).value());
    EXPECT_EQ(usage.promptTokens, c.prompt) << c.usage;
    EXPECT_EQ(usage.completionTokens, c.completion) << c.usage;
    EXPECT_EQ(usage.cost, c.cost) << c.usage;
  }
}

TEST(FormatCost, ShortestDecimalThatReadsBackWithoutExponent) {
  // The sum 0.1 + 0.2 is not the double nearest to 0.3, so it needs 17 digits to read back
  // unchanged. 1e-7 and 1.5e20 must be written out in full, however many zeros that takes.
  const std::pair<double, const char*> cases[] = {
      {0.000245, "0.000245"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {3, "3"},
      {0, "0"},
      {1.5e20, "150000000000000000000"},
  };
  for (const auto& [cost, text] : cases) {
    EXPECT_EQ(formatCost(cost), text);
  }
}

TEST(UsageLines, ReplyAndRunTotalsReadAsTheLogShowsThem) {
  EXPECT_EQ(formatReplyUsage({812, 64, 0.000245}),
            "Usage: 812 prompt tokens, 64 completion tokens, cost 0.000245");
  // Absent token counts print as 0, but an absent cost prints as unknown, so it cannot be taken
  // for a free reply.
  EXPECT_EQ(formatReplyUsage({}), "Usage: 0 prompt tokens, 0 completion tokens, cost unknown");
  // A total is rounded to six decimals, 0.0007351 to 0.000735.
  EXPECT_EQ(formatTotals({3, 2436, 192, 0.0007351}),
            "Usage: 3 requests, 2436 prompt tokens, 192 completion tokens, 0.000735 credits");
  EXPECT_EQ(formatTotals({5, 0, 0, std::nullopt}),
            "Usage: 5 requests, 0 prompt tokens, 0 completion tokens, cost not reported");
  // The last three values are the replies, those without a cost, and the counted cost. The line
  // prints the reported 0.02, not the counted 0.04.
  EXPECT_EQ(formatTotals({4, 40, 8, 0.02, 4, 2, 0.04}),
            "Usage: 4 requests, 40 prompt tokens, 8 completion tokens, 0.020000 credits (2 of the "
            "replies reported no cost)");
  EXPECT_EQ(formatTotals({2, 0, 0, std::nullopt, 2, 2, 0}),
            "Usage: 2 requests, 0 prompt tokens, 0 completion tokens, cost not reported");
  // A run that sent nothing has nothing more to say.
  EXPECT_EQ(formatTotals({}), "Usage: 0 requests");
}

TEST(UsageMeter, SumsFromManyThreadsAndReachesTheCap) {
  // 8 threads times 100 replies at 0.0005 make 0.4, which stays below the cap of 0.5 until the
  // single reply of 0.1 further down.
  UsageMeter meter(0.5, {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&meter] {
      for (int i = 0; i < 100; ++i) {
        meter.countRequest();
        meter.record({10, 2, 0.0005});
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const UsageTotals totals = meter.totals();
  EXPECT_EQ(totals.requests, 800);
  EXPECT_EQ(totals.promptTokens, 8000);
  EXPECT_EQ(totals.completionTokens, 1600);
  EXPECT_NEAR(totals.cost.value_or(0), 0.4, 1e-9);
  EXPECT_FALSE(meter.budgetReached());
  meter.record({0, 0, 0.1});
  EXPECT_TRUE(meter.budgetReached());  // 0.5 of 0.5 spent: reached, not only exceeded

  UsageMeter uncapped;
  uncapped.record({0, 0, 1e9});
  EXPECT_FALSE(uncapped.budgetReached());
}

TEST(UsageMeter, RepliesWithoutACostCountAtTheLargestCostSeen) {
  const std::optional<double> none;
  struct Case {
    const char* name;
    double maxCost;
    std::vector<std::optional<double>> costs;
    double counted;
    std::string warned;  // the warnings, one per line
    bool capWithoutCost;
  };
  const std::string at = "WARNING: a reply reported no cost; -max-cost counts it at ";
  // In "the largest so far" the replies count 0.1 + 0.3 + 0.3 + 0.2 + 0.3 = 1.2, and the warning
  // comes once although two costs are missing. A reply before the first cost counts 0 and is not
  // made up for later: 0 + 0.1 + 0.1 = 0.2. Without a cap the estimate is still made, but nothing
  // is warned.
  const Case cases[] = {
      {"no cost ever", 1, {none, none, none}, 0, "", true},
      {"cost first, then none",
       1,
       {0.1, none, none},
       0.3,
       at + "0.100000 credits, the largest cost seen\n",
       false},
      {"none before the first cost counts nothing",
       1,
       {none, 0.1, none},
       0.2,
       at + "0.100000 credits, the largest cost seen\n",
       false},
      {"the largest so far",
       5,
       {0.1, 0.3, none, 0.2, none},
       1.2,
       at + "0.300000 credits, the largest cost seen\n",
       false},
      {"no cap", 0, {0.1, none}, 0.2, "", false},
      {"no reply", 1, {}, 0, "", false},
  };
  for (const auto& c : cases) {
    std::string warned;
    UsageMeter meter(c.maxCost, [&](std::string_view line) { (warned += line) += '\n'; });
    for (const auto& cost : c.costs) {
      meter.record({1, 1, cost});
    }
    const UsageTotals totals = meter.totals();
    EXPECT_NEAR(totals.countedCost, c.counted, 1e-12) << c.name;
    EXPECT_EQ(warned, c.warned) << c.name;
    EXPECT_EQ(capWithoutCostWarning(totals, c.maxCost).has_value(), c.capWithoutCost) << c.name;
    EXPECT_EQ(totals.replies, static_cast<std::int64_t>(c.costs.size())) << c.name;
  }
  // The cap counts what the replies without a cost are taken for.
  UsageMeter meter(0.035, {});
  // Three replies count 0.03, below 0.035, and a fourth brings 0.04. The reported costs alone,
  // 0.02, would not reach the cap.
  for (const auto& cost : {std::optional(0.01), none, std::optional(0.01)}) {
    meter.record({1, 1, cost});
  }
  EXPECT_FALSE(meter.budgetReached());
  meter.record({1, 1, none});
  EXPECT_TRUE(meter.budgetReached());
}

// What one vote spends is what its own thread counts, while other slots count into the same
// meter at once.
TEST(UsageTap, SumsOnlyWhatItsThreadCountsWhileItLives) {
  UsageMeter meter;
  meter.countRequest();  // before any tap
  UsageTotals tapped;
  std::thread other;
  {
    const UsageTap tap;
    other = std::thread([&meter] {
      for (int i = 0; i < 100; ++i) {
        meter.countRequest();
        meter.record({10, 1, 0.5});
      }
    });
    meter.countRequest();
    meter.record({12, 3, 0.25});
    meter.countRequest();
    meter.record({12, 3, std::nullopt});
    {
      const UsageTap inner;
      meter.countRequest();
      EXPECT_EQ(inner.totals().requests, 1);
    }
    // Joined while the tap still lives, so all 100 rounds of the other thread fall within its
    // lifetime and only the thread can keep them out.
    other.join();
    tapped = tap.totals();
  }
  meter.countRequest();  // after it
  EXPECT_EQ(tapped.requests, 2) << "the inner tap took its own request";
  EXPECT_EQ(tapped.promptTokens, 24);
  EXPECT_EQ(tapped.completionTokens, 6);
  EXPECT_EQ(tapped.cost, 0.25);
  // The meter itself misses nothing, tap or no tap: 1 before, 100 in the other thread, 2 under the
  // outer tap, 1 under the inner and 1 after.
  EXPECT_EQ(meter.totals().requests, 105);
}

}  // namespace
}  // namespace quorlane::client
