#include "screening/statistics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>

namespace quorlane::screening {
namespace {

struct BoundCase {
  std::size_t successes;
  std::size_t trials;
  double lower;
  double upper;
};

TEST(ProportionBounds, MatchTheExactOneSidedClopperPearsonFigures) {
  // One-sided 95% bounds are the two ends of the two-sided 90% exact interval, as tabulated:
  // 5 of 10 gives 0.2224 to 0.7776, 9 of 10 gives 0.6058 to 0.9949. All or none have closed
  // forms: n of n is at least 0.05^(1/n) (0.7411 for 10, 0.9356 for 45), 0 of n at most
  // 1 - 0.05^(1/n) (0.2589 for 10). The rest solve P(X >= s) = 0.05 and P(X <= s) = 0.05 for
  // the binomial directly: 44 of 45 is 0.8989 to 0.9989, 2 of 200 is 0.00178 to 0.03114.
  const BoundCase cases[] = {
      {5, 10, 0.2224, 0.7776},    {9, 10, 0.6058, 0.9949}, {10, 10, 0.7411, 1.0},
      {45, 45, 0.9356, 1.0},      {0, 10, 0.0, 0.2589},    {44, 45, 0.8989, 0.9989},
      {2, 200, 0.00178, 0.03114}, {0, 0, 0.0, 1.0},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.successes << " of " << c.trials);
    EXPECT_NEAR(proportionLowerBound(c.successes, c.trials), c.lower, 5e-5);
    EXPECT_NEAR(proportionUpperBound(c.successes, c.trials), c.upper, 5e-5);
  }
}

TEST(ProportionBounds, StayFiniteAndOrderedForLargeCounts) {
  // The binomial terms of 49,000 of 50,000 underflow one by one; their sum must not.
  const double lower = proportionLowerBound(49'000, 50'000);
  const double upper = proportionUpperBound(49'000, 50'000);
  EXPECT_TRUE(std::isfinite(lower));
  EXPECT_LT(lower, 0.98);
  EXPECT_GT(lower, 0.978);
  EXPECT_GT(upper, 0.98);
  EXPECT_LT(upper, 0.982);
}

TEST(CohensKappa, OfHandComputedTables) {
  // 20 both yes, 5 first only, 10 second only, 15 both no (50 items): observed agreement
  // 35/50 = 0.70; chance (25*30 + 25*20)/50^2 = 0.50; kappa (0.70 - 0.50)/(1 - 0.50) = 0.40.
  EXPECT_NEAR(*cohensKappa({.bothYes = 20, .firstYesOnly = 5, .secondYesOnly = 10, .bothNo = 15}),
              0.40, 1e-12);
  // 45 / 15 / 25 / 15 (100 items): observed 0.60; chance 0.60*0.70 + 0.40*0.30 = 0.54;
  // kappa 0.06/0.46 = 0.1304.
  EXPECT_NEAR(*cohensKappa({.bothYes = 45, .firstYesOnly = 15, .secondYesOnly = 25, .bothNo = 15}),
              0.1304, 1e-4);
  // Perfect disagreement on a balanced table: -1.
  EXPECT_NEAR(*cohensKappa({.firstYesOnly = 5, .secondYesOnly = 5}), -1.0, 1e-12);
  // Nothing to compare, or both always say yes: chance explains everything.
  EXPECT_FALSE(cohensKappa({}).has_value());
  EXPECT_FALSE(cohensKappa({.bothYes = 7}).has_value());
}

}  // namespace
}  // namespace quorlane::screening
