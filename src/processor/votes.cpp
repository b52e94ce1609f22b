/*
 * Decides a paper from the votes of a panel of models, and works out what other voting rules would
 * have made of the same votes. A `Tally` takes decisions one by one and tells when the rest can no
 * longer change the outcome; `judgeAs` replays recorded votes through it for a setup from
 * `setupsOf`. With scores, votes become shares between 0 and 1 whose mean is held against a
 * threshold instead. `panelResult` turns a decision and its votes into the record.
 */
#include "processor/votes.hpp"

#include "processor/verdict.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorlane::processor {
namespace {

constexpr std::string_view kAccept = "ACCEPT";
constexpr std::string_view kReject = "REJECT";

// An ERROR decision agrees with every vote that is neither ACCEPT nor REJECT.
bool agrees(std::string_view vote, std::string_view decision) {
  if (decision == kAccept || decision == kReject) {
    return vote == decision;
  }
  return vote != kAccept && vote != kReject;
}

std::string votesLine(const std::vector<models::Vote>& votes) {
  std::string each;
  int accepts = 0;
  for (const models::Vote& vote : votes) {
    accepts += vote.decision == kAccept;
    if (!each.empty()) {
      each += ", ";
    }
    each += fmt::format("{} {}", vote.model, vote.decision);
  }
  return fmt::format("Votes: {} of {} accept ({})", accepts, votes.size(), each);
}

}  // namespace

// An `acceptVotes` of 0 asks for a strict majority: 3 of 5, and also 3 of 4.
VoteRule VoteRule::of(int total, int acceptVotes) {
  return {total, acceptVotes == 0 ? total / 2 + 1 : acceptVotes};
}

void Tally::add(std::string_view decision) {
  ++asked_;
  accepts_ += decision == kAccept;
  rejects_ += decision == kReject;
}

// With 3 of 5 needed, a third reject settles REJECT, because two votes cannot make three accepts.
// One accept and one reject among four votes settle ERROR: the last vote can bring neither side to
// three.
std::optional<std::string_view> Tally::settled() const {
  const int toCome = rule_.total - asked_;
  const int rejectsAllowed = rule_.total - rule_.needed;
  if (accepts_ >= rule_.needed) {
    return kAccept;
  }
  if (rejects_ > rejectsAllowed) {
    return kReject;
  }
  if (accepts_ + toCome < rule_.needed && rejects_ + toCome <= rejectsAllowed) {
    return std::string_view("ERROR");
  }
  return std::nullopt;
}

// Votes are numbered from 0, round by round: with 3 models, vote 4 is the second model's, in round
// 2. `models` must not be empty, as its size is the divisor.
const std::string& Panel::modelOf(int n) const {
  return models[static_cast<std::size_t>(n) % models.size()];
}

int Panel::roundOf(int n) const {
  return n / static_cast<int>(models.size()) + 1;
}

std::vector<VotingSetup> setupsOf(const Panel& panel) {
  const VoteRule whole = panel.rule();
  const int perModel = panel.votesPerModel;
  // The panel's share of ACCEPT votes, rounded up, over one model's votes.
  const int scaled = (whole.needed * perModel + whole.total - 1) / whole.total;
  std::vector<VotingSetup> setups;
  for (std::size_t m = 0; m < panel.models.size(); ++m) {
    const std::string& model = panel.models[m];
    setups.push_back({fmt::format("{}, vote 1", model), m, 1, VoteRule{1, 1}});
    if (perModel > 1) {
      setups.push_back({fmt::format("{}, {} votes, {} of {}", model, perModel, scaled, perModel), m,
                        perModel, VoteRule{perModel, scaled}});
    }
  }
  for (int needed = 1; needed <= whole.total; ++needed) {
    const bool thisRun = needed == whole.needed;
    setups.push_back(
        {fmt::format("panel: {} of {}{}", needed, whole.total, thisRun ? " (this run)" : ""),
         std::nullopt, whole.total, VoteRule{whole.total, needed}, thisRun});
  }
  return setups;
}

SetupOutcome judgeAs(const Panel& panel, const VotingSetup& setup,
                     const std::vector<models::Vote>& votes) {
  SetupOutcome outcome;
  Tally tally(setup.rule);
  const int models = static_cast<int>(panel.models.size());
  for (int n = 0; n < static_cast<int>(votes.size()); ++n) {
    // A setup without a model takes every vote; one for the second of 3 models with 2 votes takes
    // votes 1 and 4 and skips 7, which is round 3.
    const bool taken = !setup.model || (static_cast<std::size_t>(n % models) == *setup.model &&
                                        panel.roundOf(n) <= setup.votes);
    if (!taken) {
      continue;
    }
    const models::Vote& vote = votes[static_cast<std::size_t>(n)];
    tally.add(vote.decision);
    outcome.requests += vote.requests.value_or(0);
    outcome.credits += vote.credits.value_or(0);
    // Stopping here keeps requests and credits to what this setup needed for its decision.
    if (auto decided = tally.settled()) {
      outcome.decision = std::string(*decided);
      break;
    }
  }
  return outcome;
}

models::Result panelResult(const models::Paper& paper, std::string_view decision,
                           std::vector<models::Vote> votes, std::optional<std::size_t> explaining) {
  auto first = std::find_if(votes.begin(), votes.end(), [&](const models::Vote& vote) {
    return agrees(vote.decision, decision);
  });
  // A given index wins over the first agreeing vote, even if its vote decided otherwise; past the
  // end it is ignored.
  if (explaining && *explaining < votes.size()) {
    first = votes.begin() + static_cast<std::ptrdiff_t>(*explaining);
  }
  std::string explanation = first != votes.end() ? first->explanation : std::string();
  explanation += '\n';
  explanation += escapeMarkdown(votesLine(votes));
  return {paper, std::string(decision), std::move(explanation), std::move(votes)};
}

std::optional<double> voteShare(std::string_view decision, std::optional<double> probability) {
  if (decision != kAccept && decision != kReject) {
    return std::nullopt;
  }
  // The probability is used as it stands for a REJECT too, so it must already be that of
  // acceptance: 0.2 stays 0.2.
  if (probability) {
    return std::clamp(*probability, 0.0, 1.0);
  }
  return decision == kAccept ? 1.0 : 0.0;
}

// Votes without a share are left out of the mean, not counted as 0: 1.0, none and 0.5 give 0.75.
std::optional<double> scoreOf(const std::vector<std::optional<double>>& shares) {
  double sum = 0;
  int counted = 0;
  for (const auto& share : shares) {
    if (share) {
      sum += *share;
      ++counted;
    }
  }
  if (counted == 0) {
    return std::nullopt;
  }
  return std::clamp(sum / counted, 0.0, 1.0);
}

ScoredDecision decideByScore(const std::vector<std::optional<double>>& shares, double threshold) {
  const auto score = scoreOf(shares);
  if (!score) {
    return {"ERROR", std::nullopt};
  }
  const bool accepted = *score >= threshold;
  std::optional<std::size_t> explaining;
  for (std::size_t i = 0; i < shares.size(); ++i) {
    if (!shares[i]) {
      continue;
    }
    // The vote furthest toward the decision explains it, the earliest on a tie. Shares 0.9, 0.2
    // and 0.7 average 0.6: a threshold of 0.5 accepts and picks index 0, one of 0.7 rejects and
    // picks index 1.
    const double best = explaining ? *shares[*explaining] : 0;
    if (!explaining || (accepted ? *shares[i] > best : *shares[i] < best)) {
      explaining = i;
    }
  }
  return {accepted ? kAccept : kReject, explaining};
}

}  // namespace quorlane::processor
