#include "screening/statistics.hpp"

#include <cmath>

namespace quorlane::screening {
namespace {

constexpr double kOneSidedAlpha = 0.05;
constexpr int kBisectionSteps = 100;

double logChoose(std::size_t n, std::size_t k) {
  if (k > n - k) {
    k = n - k;
  }
  double sum = 0;
  for (std::size_t i = 0; i < k; ++i) {
    sum += std::log(static_cast<double>(n - i)) - std::log(static_cast<double>(i + 1));
  }
  return sum;
}

// P(X >= successes) for X binomial(trials, p), 0 < p < 1, summed term by term in logs so that
// large counts neither overflow nor lose the small terms.
double upperTail(std::size_t successes, std::size_t trials, double p) {
  const double logP = std::log(p);
  const double logQ = std::log1p(-p);
  double logTerm = logChoose(trials, successes) + static_cast<double>(successes) * logP +
                   static_cast<double>(trials - successes) * logQ;
  double sum = 0;
  for (std::size_t k = successes; k <= trials; ++k) {
    sum += std::exp(logTerm);
    logTerm += std::log(static_cast<double>(trials - k)) - std::log(static_cast<double>(k + 1)) +
               logP - logQ;
  }
  return sum;
}

// The p in (0, 1) at which P(X >= successes), which grows with p, equals `target`.
double solveUpperTail(std::size_t successes, std::size_t trials, double target) {
  double low = 0;
  double high = 1;
  for (int step = 0; step < kBisectionSteps; ++step) {
    const double middle = (low + high) / 2;
    (upperTail(successes, trials, middle) < target ? low : high) = middle;
  }
  return (low + high) / 2;
}

}  // namespace

double proportionLowerBound(std::size_t successes, std::size_t trials) {
  if (successes == 0 || successes > trials) {
    return 0;
  }
  // The smallest p under which `successes` or more is still not rarer than alpha.
  return solveUpperTail(successes, trials, kOneSidedAlpha);
}

double proportionUpperBound(std::size_t successes, std::size_t trials) {
  if (successes >= trials) {
    return 1;
  }
  // The largest p under which `successes` or fewer is still not rarer than alpha:
  // P(X <= s) = alpha where P(X >= s + 1) = 1 - alpha.
  return solveUpperTail(successes + 1, trials, 1 - kOneSidedAlpha);
}

std::optional<double> cohensKappa(const Agreement& a) {
  const double n = static_cast<double>(a.bothYes + a.firstYesOnly + a.secondYesOnly + a.bothNo);
  if (n == 0) {
    return std::nullopt;
  }
  const double observed = static_cast<double>(a.bothYes + a.bothNo) / n;
  const double firstYes = static_cast<double>(a.bothYes + a.firstYesOnly) / n;
  const double secondYes = static_cast<double>(a.bothYes + a.secondYesOnly) / n;
  const double chance = firstYes * secondYes + (1 - firstYes) * (1 - secondYes);
  if (chance >= 1) {
    return std::nullopt;
  }
  return (observed - chance) / (1 - chance);
}

}  // namespace quorlane::screening
