#include "processor/votes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorlane::processor {
namespace {

struct RuleCase {
  int total;
  int acceptVotes;                 // 0: a majority
  std::vector<const char*> votes;  // as they would come; the tally stops where it settles
  std::string decision;
  int asked;
};

// Feeds the votes one by one, stopping as a panel does once the outcome is settled.
std::pair<std::string, int> decideEarly(const RuleCase& c) {
  Tally tally(VoteRule::of(c.total, c.acceptVotes));
  for (const char* vote : c.votes) {
    tally.add(vote);
    if (auto decided = tally.settled()) {
      return {std::string(*decided), tally.asked()};
    }
  }
  return {"(open)", tally.asked()};
}

TEST(VoteRule, DecidesAsSoonAsTheVotesToComeCannotChangeTheOutcome) {
  const RuleCase cases[] = {
      // One vote decides alone, whatever it is.
      {1, 0, {"ACCEPT"}, "ACCEPT", 1},
      {1, 0, {"REJECT"}, "REJECT", 1},
      {1, 0, {"ERROR"}, "ERROR", 1},
      {1, 0, {"accept"}, "ERROR", 1},  // only the exact word counts
      // Any-accept (K = 1 of 6): one ACCEPT ends it; it takes six REJECTs to reject.
      {6, 1, {"REJECT", "ACCEPT"}, "ACCEPT", 2},
      {6, 1, {"REJECT", "REJECT", "REJECT", "REJECT", "REJECT", "REJECT"}, "REJECT", 6},
      {6, 1, {"REJECT", "ERROR", "REJECT", "REJECT", "REJECT", "REJECT"}, "ERROR", 6},
      {6, 1, {"ERROR", "ERROR", "ERROR", "ERROR", "ERROR", "ACCEPT"}, "ACCEPT", 6},
      // K = 2 of 6: rejected once five reject.
      {6, 2, {"ACCEPT", "REJECT", "ACCEPT"}, "ACCEPT", 3},
      {6, 2, {"REJECT", "REJECT", "REJECT", "REJECT", "REJECT"}, "REJECT", 5},
      {6, 2, {"ACCEPT", "REJECT", "REJECT", "REJECT", "REJECT", "REJECT"}, "REJECT", 6},
      {6, 2, {"ERROR", "REJECT", "REJECT", "REJECT", "REJECT", "ERROR"}, "ERROR", 6},
      // The default majority: 4 of 6, rejected at three REJECTs.
      {6, 0, {"ACCEPT", "ACCEPT", "ACCEPT", "ACCEPT"}, "ACCEPT", 4},
      {6, 0, {"REJECT", "ACCEPT", "REJECT", "REJECT"}, "REJECT", 4},
      {6, 0, {"ACCEPT", "ACCEPT", "ACCEPT", "REJECT", "REJECT", "ACCEPT"}, "ACCEPT", 6},
      {6, 0, {"ACCEPT", "ACCEPT", "ACCEPT", "REJECT", "REJECT", "ERROR"}, "ERROR", 6},
      // Errors can settle an ERROR before the last vote: 2 of 3 after two lost votes.
      {3, 0, {"ERROR", "ERROR"}, "ERROR", 2},
      {3, 0, {"ERROR", "ACCEPT", "REJECT"}, "ERROR", 3},
      {3, 0, {"REJECT", "REJECT"}, "REJECT", 2},
      // K = T: unanimity; the first REJECT ends it.
      {5, 5, {"ACCEPT", "ACCEPT", "REJECT"}, "REJECT", 3},
      // A lost vote rules out ACCEPT, but a REJECT to come could still turn ERROR into REJECT.
      {5, 5, {"ACCEPT", "ACCEPT", "ERROR", "REJECT"}, "REJECT", 4},
      {5, 5, {"ACCEPT", "ERROR", "ACCEPT", "ACCEPT", "ACCEPT"}, "ERROR", 5},
      {5, 5, {"ACCEPT", "ACCEPT", "ACCEPT", "ACCEPT", "ACCEPT"}, "ACCEPT", 5},
      // An even total: 2 of 2 by default, so one REJECT rejects.
      {2, 0, {"ACCEPT", "REJECT"}, "REJECT", 2},
      {2, 0, {"REJECT"}, "REJECT", 1},
  };
  for (const RuleCase& c : cases) {
    const auto [decision, asked] = decideEarly(c);
    const std::string label =
        fmt::format("T={} K={} votes={}", c.total, c.acceptVotes, fmt::join(c.votes, ","));
    EXPECT_EQ(decision, c.decision) << label;
    EXPECT_EQ(asked, c.asked) << label;
  }
}

TEST(VoteRule, DefaultIsAMajorityOfAllVotes) {
  EXPECT_EQ(VoteRule::of(1, 0).needed, 1);
  EXPECT_EQ(VoteRule::of(2, 0).needed, 2);
  EXPECT_EQ(VoteRule::of(6, 0).needed, 4);
  EXPECT_EQ(VoteRule::of(75, 0).needed, 38);
  EXPECT_EQ(VoteRule::of(6, 1).needed, 1);
}

TEST(Panel, AsksInRoundsOfOneVotePerModel) {
  const Panel panel{.models = {"a", "b"}, .votesPerModel = 3};
  std::string order;
  for (int n = 0; n < panel.total(); ++n) {
    order += fmt::format("{}{} ", panel.modelOf(n), panel.roundOf(n));
  }
  EXPECT_EQ(order, "a1 b1 a2 b2 a3 b3 ");
}

TEST(PanelResult, ExplainsWithTheFirstAgreeingVoteAndListsEveryVote) {
  const models::Paper paper{"T", "A", "2401.00001"};
  const std::vector<models::Vote> votes = {{"org/m_1", "REJECT", "Off topic"},
                                           {"b", "ACCEPT", "Fits \\*well\\*"},
                                           {"org/m_1", "ERROR", "Failed to evaluate"},
                                           {"b", "ACCEPT", "Fits too"}};
  const auto accepted = panelResult(paper, "ACCEPT", votes);
  EXPECT_EQ(accepted.decision, "ACCEPT");
  EXPECT_EQ(accepted.explanation,
            "Fits \\*well\\*\nVotes: 2 of 4 accept (org/m\\_1 REJECT, b ACCEPT, org/m\\_1 ERROR, "
            "b ACCEPT)");
  ASSERT_TRUE(accepted.votes.has_value());
  EXPECT_EQ(accepted.votes->size(), 4u);
  EXPECT_TRUE(panelResult(paper, "ERROR", votes).explanation.starts_with("Failed to evaluate\n"));
  EXPECT_TRUE(panelResult(paper, "REJECT", votes).explanation.starts_with("Off topic\n"));
}

TEST(Score, IsTheMeanShareOfTheVotesThatCount) {
  // A probability read from the reply counts as given; without one an ACCEPT counts 1 and a
  // REJECT 0; an ERROR vote not at all.
  EXPECT_EQ(voteShare("ACCEPT", 0.8), 0.8);
  EXPECT_EQ(voteShare("REJECT", 0.3), 0.3);
  EXPECT_EQ(voteShare("ACCEPT", std::nullopt), 1.0);
  EXPECT_EQ(voteShare("REJECT", std::nullopt), 0.0);
  EXPECT_EQ(voteShare("ERROR", 0.9), std::nullopt);
  // (0.8 + 1 + 0) / 3 = 0.6.
  EXPECT_NEAR(*scoreOf({0.8, std::nullopt, 1.0, 0.0}), 0.6, 1e-12);
  EXPECT_EQ(scoreOf({std::nullopt, std::nullopt}), std::nullopt);
  EXPECT_EQ(scoreOf({}), std::nullopt);
}

TEST(Score, ThresholdDecidesAndPicksTheMostTellingVoteToExplain) {
  const std::vector<std::optional<double>> shares = {0.4, std::nullopt, 0.9, 0.2, 0.9};
  // Mean 0.6: ACCEPT at 0.6, explained by the first vote of the highest share (index 2).
  const ScoredDecision accepted = decideByScore(shares, 0.6);
  EXPECT_EQ(accepted.decision, "ACCEPT");
  EXPECT_EQ(accepted.explaining, 2u);
  // REJECT above it, explained by the lowest share (index 3).
  const ScoredDecision rejected = decideByScore(shares, 0.61);
  EXPECT_EQ(rejected.decision, "REJECT");
  EXPECT_EQ(rejected.explaining, 3u);
  EXPECT_EQ(decideByScore({std::nullopt}, 0.5).decision, "ERROR");

  const models::Paper paper{"T", "A", "2401.00001"};
  const std::vector<models::Vote> votes = {{"a", "REJECT", "No"}, {"b", "ACCEPT", "Yes"}};
  EXPECT_TRUE(panelResult(paper, "REJECT", votes, 1).explanation.starts_with("Yes\n"));
}

TEST(Setups, EachModelAloneThenWithAllItsVotesThenThePanelUnderEveryRule) {
  struct Case {
    Panel panel;
    std::vector<std::string> names;
    std::vector<int> needed;  // of each setup's votes
  };
  const Case cases[] = {
      {{.models = {"a", "b"}, .votesPerModel = 3},
       {"a, vote 1", "a, 3 votes, 2 of 3", "b, vote 1", "b, 3 votes, 2 of 3", "panel: 1 of 6",
        "panel: 2 of 6", "panel: 3 of 6", "panel: 4 of 6 (this run)", "panel: 5 of 6",
        "panel: 6 of 6"},
       {1, 2, 1, 2, 1, 2, 3, 4, 5, 6}},  // 4 of 6 scales to ceil(2) of 3
      {{.models = {"a", "b"}, .votesPerModel = 2},
       {"a, vote 1", "a, 2 votes, 2 of 2", "b, vote 1", "b, 2 votes, 2 of 2", "panel: 1 of 4",
        "panel: 2 of 4", "panel: 3 of 4 (this run)", "panel: 4 of 4"},
       {1, 2, 1, 2, 1, 2, 3, 4}},  // ceil(1.5)
      {{.models = {"a", "b"}, .votesPerModel = 3, .acceptVotes = 1},
       {"a, vote 1", "a, 3 votes, 1 of 3", "b, vote 1", "b, 3 votes, 1 of 3",
        "panel: 1 of 6 (this run)", "panel: 2 of 6", "panel: 3 of 6", "panel: 4 of 6",
        "panel: 5 of 6", "panel: 6 of 6"},
       {1, 1, 1, 1, 1, 2, 3, 4, 5, 6}},  // ceil(0.5)
      {{.models = {"a", "b", "c"}},
       {"a, vote 1", "b, vote 1", "c, vote 1", "panel: 1 of 3", "panel: 2 of 3 (this run)",
        "panel: 3 of 3"},
       {1, 1, 1, 1, 2, 3}},
      {{.models = {"m"}, .votesPerModel = 5, .acceptVotes = 5},
       {"m, vote 1", "m, 5 votes, 5 of 5", "panel: 1 of 5", "panel: 2 of 5", "panel: 3 of 5",
        "panel: 4 of 5", "panel: 5 of 5 (this run)"},
       {1, 5, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    std::vector<int> needed;
    int thisRun = 0;
    for (const VotingSetup& setup : setupsOf(c.panel)) {
      names.push_back(setup.name);
      needed.push_back(setup.rule.needed);
      thisRun += setup.thisRun;
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(needed, c.needed) << c.names.back();
    EXPECT_EQ(thisRun, 1) << c.names.back();
  }
}

// a and b, two votes each, asked in the order a1 b1 a2 b2; each vote spent what its number says.
TEST(Setups, SpendOnlyTheVotesTheirOwnRuleWouldHaveAsked) {
  const Panel panel{.models = {"a", "b"}, .votesPerModel = 2};
  const auto vote = [](const char* model, const char* decision, std::int64_t requests) {
    return models::Vote{model, decision, "", requests, 0.001 * static_cast<double>(requests)};
  };
  const std::vector<models::Vote> votes = {vote("a", "REJECT", 1), vote("b", "ACCEPT", 2),
                                           vote("a", "ACCEPT", 3), vote("b", "ACCEPT", 5)};
  const std::vector<VotingSetup> setups = setupsOf(panel);
  struct Expected {
    std::optional<std::string> decision;
    std::int64_t requests;
  };
  const Expected expected[] = {
      {"REJECT", 1},   // a, vote 1
      {"REJECT", 1},   // a, 2 votes as 2 of 2: its first REJECT settles it
      {"ACCEPT", 2},   // b, vote 1
      {"ACCEPT", 7},   // b, 2 votes: both needed
      {"ACCEPT", 3},   // panel: 1 of 4, settled by b's first ACCEPT
      {"ACCEPT", 6},   // panel: 2 of 4, by a's second vote
      {"ACCEPT", 11},  // panel: 3 of 4, by the last vote
      {"REJECT", 1}    // panel: 4 of 4, by the first REJECT
  };
  ASSERT_EQ(setups.size(), std::size(expected));
  for (std::size_t i = 0; i < setups.size(); ++i) {
    const SetupOutcome outcome = judgeAs(panel, setups[i], votes);
    EXPECT_EQ(outcome.decision, expected[i].decision) << setups[i].name;
    EXPECT_EQ(outcome.requests, expected[i].requests) << setups[i].name;
    EXPECT_DOUBLE_EQ(outcome.credits, 0.001 * static_cast<double>(expected[i].requests));
  }
  // A record kept from a run that stopped asking early leaves the later setups open.
  const std::vector<models::Vote> early = {vote("a", "ACCEPT", 1), vote("b", "ACCEPT", 1)};
  EXPECT_EQ(judgeAs(panel, setups[1], early).decision, std::nullopt);
  EXPECT_EQ(judgeAs(panel, setups[0], early).decision, "ACCEPT");
}

}  // namespace
}  // namespace quorlane::processor
