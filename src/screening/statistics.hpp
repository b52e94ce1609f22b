#pragma once

#include <cstddef>
#include <optional>

// Confidence bounds on a proportion and agreement between two raters, for the screening
// section's claims about recall, the rejected pile and agreement.
namespace quorlane::screening {

// The one-sided exact (Clopper–Pearson) bounds at 95% confidence on the proportion behind
// `successes` of `trials`: the true proportion is at least `proportionLowerBound` (at most
// `proportionUpperBound`) with 95% confidence. No trials bound nothing: 0 and 1.
double proportionLowerBound(std::size_t successes, std::size_t trials);
double proportionUpperBound(std::size_t successes, std::size_t trials);

// Two raters' yes/no decisions on the same items, counted by pair.
struct Agreement {
  std::size_t bothYes = 0;
  std::size_t firstYesOnly = 0;
  std::size_t secondYesOnly = 0;
  std::size_t bothNo = 0;
};

// Cohen's kappa: the agreement beyond what chance gives, from -1 to 1; nothing where chance
// alone explains all agreement (no items, or both raters always give the same one answer).
std::optional<double> cohensKappa(const Agreement& agreement);

}  // namespace quorlane::screening
