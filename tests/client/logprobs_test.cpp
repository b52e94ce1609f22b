/*
 * Parses small JSON texts and checks the probability of acceptance that acceptProbability reads
 * from them. Rows of one table hold a `logprobs` member and the value it should give, or nothing
 * where it should give none. The rows with a value vary how the decision is cut into tokens, and
 * the others take away something the reading needs. Two values that are not JSON objects are tried
 * after the table.
 */
#include "client/logprobs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace quorlane::client {
namespace {

// An empty `expected` means that no probability may come back, which differs from a probability of
// zero.
struct Shape {
  const char* name;
  std::string logprobs;  // the choice's `logprobs` member
  std::optional<double> expected;
};

// The tokens of {"decision": " then those given, then "}; each token's alternatives as given.
std::string tokens(const std::string& rest) {
  // The key is spread over three tokens, so the place where the value starts only shows once token
  // texts are joined. `rest` must hold at least one JSON object, as it follows a comma.
  return R"({"content": [{"token": "{\"", "logprob": 0, "top_logprobs": []},
                         {"token": "decision", "logprob": 0, "top_logprobs": []},
                         {"token": "\":", "logprob": 0, "top_logprobs": []},)" +
         rest + "]}";
}

TEST(AcceptProbability, IsReadAtTheDecisionsFirstLetterFromEveryShapeOfReply) {
  // The expected value is the accept share among alternatives that begin either word: 0.9003 /
  // (0.9003 + 0.1003) is about 0.8998. "Maybe" stays out of the sum. In the second row the
  // likelier token is the rejecting one, so the share is about 0.1002.
  const double p = std::exp(-0.105);  // 0.9003
  const double q = std::exp(-2.3);    // 0.1003
  const Shape shapes[] = {
      {"split tokens, a quote token first",
       tokens(
           R"({"token": " \"", "logprob": -0.01, "top_logprobs": [{"token": " \"", "logprob": 0}]},
                 {"token": "AC", "logprob": -0.105,
                  "top_logprobs": [{"token": "AC", "logprob": -0.105}, {"token": "RE", "logprob": -2.3},
                                   {"token": "Maybe", "logprob": -4}]},
                 {"token": "CEPT", "logprob": 0, "top_logprobs": []})"),
       p / (p + q)},
      {"quote and letters in one token, lower case", tokens(R"({"token": " \"re", "logprob": -0.105,
                  "top_logprobs": [{"token": " \"re", "logprob": -0.105}, {"token": "\"acc", "logprob": -2.3}]},
                 {"token": "ject", "logprob": 0, "top_logprobs": []})"),
       q / (p + q)},
      {"whole words, every alternative of one kind",
       tokens(R"({"token": " \"ACCEPT", "logprob": -0.2,
                  "top_logprobs": [{"token": " \"ACCEPT", "logprob": -0.2}, {"token": "A", "logprob": -3}]})"),
       1.0},
      {"no alternatives", tokens(R"({"token": " \"ACCEPT", "logprob": -0.2, "top_logprobs": []})"),
       std::nullopt},
      {"alternatives of neither kind", tokens(R"({"token": " \"ACCEPT", "logprob": -0.2,
                  "top_logprobs": [{"token": "Yes", "logprob": -0.2}, {"token": "\"", "logprob": -1}]})"),
       std::nullopt},
      {"absent content", R"({})", std::nullopt},
      {"null content", R"({"content": null})", std::nullopt},
      {"empty content", R"({"content": []})", std::nullopt},
      {"no decision key in the tokens",
       R"({"content": [{"token": "ACCEPT", "logprob": 0, "top_logprobs": [{"token": "ACCEPT", "logprob": 0}]}]})",
       std::nullopt},
      {"a token that is not text", R"({"content": [{"token": 7, "logprob": 0}]})", std::nullopt},
      {"an alternative without a number", tokens(R"({"token": " \"AC", "logprob": -0.1,
                  "top_logprobs": [{"token": "AC", "logprob": "high"}]})"),
       std::nullopt},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    auto value = json::parseExactlyOne(shape.logprobs);
    // A typing mistake in a row's JSON stops the test here instead of passing for a reply without
    // a probability.
    ASSERT_TRUE(value.ok()) << value.error().message();
    const auto probability = acceptProbability(*value);
    // Presence is asserted first, because the comparison below dereferences the result.
    ASSERT_EQ(probability.has_value(), shape.expected.has_value());
    if (shape.expected) {
      EXPECT_NEAR(*probability, *shape.expected, 1e-12);
    }
  }
  // A member that is not an object at all.
  EXPECT_FALSE(acceptProbability(json::Value(std::string("x"))).has_value());
  EXPECT_FALSE(acceptProbability(json::Value()).has_value());
}

}  // namespace
}  // namespace quorlane::client
