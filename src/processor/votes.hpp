#pragma once

#include "models/models.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::processor {

// How a paper's votes decide: with A ACCEPT votes and R REJECT votes out of `total`, the paper
// is ACCEPT when A reaches `needed`, REJECT when R passes total - needed, and ERROR when votes
// lost to errors leave neither.
struct VoteRule {
  int total = 1;
  int needed = 1;

  // `acceptVotes` 0 asks for a majority: total / 2 + 1.
  static VoteRule of(int total, int acceptVotes);
};

// The votes of one paper as they come in. Any decision but ACCEPT and REJECT counts as a vote
// lost to an error.
class Tally {
 public:
  explicit Tally(VoteRule rule) : rule_(rule) {}

  void add(std::string_view decision);

  int asked() const { return asked_; }
  int accepts() const { return accepts_; }
  // The decision once the votes still to come cannot change it: "ACCEPT", "REJECT" or "ERROR";
  // none while they can. Always one once every vote is in.
  std::optional<std::string_view> settled() const;

 private:
  VoteRule rule_;
  int asked_ = 0;
  int accepts_ = 0;
  int rejects_ = 0;
};

// The models that judge every paper and how their votes decide. Votes are asked in rounds:
// vote 1 of each model in list order, then vote 2 of each, and so on.
struct Panel {
  std::vector<std::string> models;
  int votesPerModel = 1;
  int acceptVotes = 0;  // 0: a majority of all votes
  // Every vote is asked even once the outcome is settled, so that each model can be measured.
  bool askEvery = false;

  int total() const { return static_cast<int>(models.size()) * votesPerModel; }
  VoteRule rule() const { return VoteRule::of(total(), acceptVotes); }
  // A single verdict decides, and the record is filed as it always was.
  bool single() const { return total() == 1; }
  // The model of vote `n` (from 0, in asking order) and that vote's number for its model (from 1).
  const std::string& modelOf(int n) const;
  int roundOf(int n) const;
};

// A setup that a panel's votes can measure: one model's first vote alone, all of one model's
// votes under the panel's rule scaled to them, or the whole panel under one of its rules.
struct VotingSetup {
  std::string name;  // "MODEL, vote 1", "MODEL, 3 votes, 2 of 3", "panel: 4 of 6 (this run)"
  std::optional<std::size_t> model;  // the panel's model whose votes it takes; all when none
  int votes = 1;                     // of that model, or of the panel
  VoteRule rule;
  bool thisRun = false;  // the panel under the rule the run decides by
};

// Model by model in list order, its first vote and, with more than one vote each, all its
// votes (K' = ceil(K × N / T) of its N); last the panel under every rule from 1 of T to T of T.
std::vector<VotingSetup> setupsOf(const Panel& panel);

// What a setup decides about one paper from the votes a panel that asked every vote filed, in
// asking order, and what a run of that setup alone would have spent on it: the votes counted
// only until its outcome could no longer change. No decision when the votes at hand leave it
// open.
struct SetupOutcome {
  std::optional<std::string> decision;
  std::int64_t requests = 0;
  double credits = 0;
};
SetupOutcome judgeAs(const Panel& panel, const VotingSetup& setup,
                     const std::vector<models::Vote>& votes);

// The record a panel files for a paper: the decision of `rule` over `votes`; the explanation of
// the first vote that agrees with it (or of vote `explaining`, from 0, when given), then the
// line "Votes: A of N accept (MODEL DECISION, ...)" escaped for Markdown; and the votes
// themselves.
models::Result panelResult(const models::Paper& paper, std::string_view decision,
                           std::vector<models::Vote> votes,
                           std::optional<std::size_t> explaining = std::nullopt);

// What a vote gives a paper's score: the probability of ACCEPT read from its reply, else 1 for
// an ACCEPT and 0 for a REJECT. A vote lost to an error gives nothing.
std::optional<double> voteShare(std::string_view decision, std::optional<double> probability);

// A paper's score from the shares of its votes: their mean over the votes that give one, in
// [0, 1]; none when no vote does.
std::optional<double> scoreOf(const std::vector<std::optional<double>>& shares);

// The decision a score threshold gives: ACCEPT at or above `threshold`, REJECT below it, ERROR
// without a score. Its explanation is that of the vote whose share is the highest for an ACCEPT
// (the lowest for a REJECT), the first such in asking order.
struct ScoredDecision {
  std::string_view decision;
  std::optional<std::size_t> explaining;
};
ScoredDecision decideByScore(const std::vector<std::optional<double>>& shares, double threshold);

}  // namespace quorlane::processor
