/*
 * Checks how a reply's text becomes a decision and an explanation, and how that explanation is
 * made ready for Markdown. The reader tries the text as JSON first and searches it for fixed
 * patterns only when that fails. Failure texts are built as JSON and fed back through the same
 * reader, so writer and reader must agree on keys and escaping. The tests share no state.
 */
#include "processor/verdict.hpp"

#include <gtest/gtest.h>

namespace quorlane::processor {
namespace {

struct ReadCase {
  std::string name;
  std::string text;
  // An empty decision comes from JSON that decoded without the key; ERROR comes from a search that
  // found neither pattern.
  std::string decision;
  std::string explanation;
};

TEST(ReadVerdict, DecodesJsonElseSearchesTheText) {
  const ReadCase cases[] = {
      {"primary form",
       R"({"decision":"ACCEPT","explanation":"Original decision: ACCEPT\nFits.","paper":{"title":"t"}})",
       "ACCEPT", "Original decision: ACCEPT\nFits."},
      {"decoded decision kept as written", R"({"decision":"accept","explanation":"x"})", "accept",
       "x"},
      {"null reads as an empty verdict", "null", "", ""},
      {"missing keys give empty texts", R"({"other":1})", "", ""},
      {"pattern without explanation key", R"(junk "decision":"REJECT" junk)", "REJECT",
       R"(junk "decision":"REJECT" junk)"},
      {"pattern with one space",
       "not json {\"decision\": \"ACCEPT\", \"explanation\": \"Good fit\"}", "ACCEPT",
       "Good fit\""},
      {"ACCEPT pattern wins over REJECT", R"(x "decision":"REJECT" "decision":"ACCEPT")", "ACCEPT",
       R"(x "decision":"REJECT" "decision":"ACCEPT")"},
      {"other spacing is not recognised", R"({"decision" : "ACCEPT"} trailing)", "ERROR",
       R"({"decision" : "ACCEPT"} trailing)"},
      {"quote before the brace stays", R"(bad {"decision":"REJECT","explanation": "Too narrow"})",
       "REJECT", "Too narrow\""},
      {"explanation piece ends at the next key",
       R"(x "explanation": "first", "explanation": "second")", "ERROR", "first\""},
      {"key without colon keeps the whole text", R"(x "explanation" y)", "ERROR",
       R"(x "explanation" y)"},
      {"wrong kind falls back to the search", R"({"decision":"REJECT","explanation":5})", "REJECT",
       "5"},
  };
  // In the searched rows the explanation loses its opening quote and the closing brace or comma,
  // but keeps its closing quote: "Good fit"} gives Good fit".
  for (const auto& c : cases) {
    const Verdict verdict = readVerdict(c.text);
    EXPECT_EQ(verdict.decision, c.decision) << c.name;
    EXPECT_EQ(verdict.explanation, c.explanation) << c.name;
  }
}

TEST(FailureText, ReadsBackAsErrorWithTheEscapedMessage) {
  const std::string text = failureText("attempt 5: timeout");
  EXPECT_EQ(
      text,
      "{\n\t\t\t\t\t\"decision\": \"ERROR\",\n\t\t\t\t\t\"explanation\": \"Failed to evaluate "
      "paper after 3 attempts: attempt 5: timeout\"\n\t\t\t\t}");
  const Verdict plain = readVerdict(text);
  EXPECT_EQ(plain.decision, "ERROR");
  EXPECT_EQ(plain.explanation, "Failed to evaluate paper after 3 attempts: attempt 5: timeout");

  // Quotes, a backslash and a newline would break the JSON if left unescaped. The decision alone
  // would not reveal that, as the search also ends in ERROR, so the explanation is compared too.
  const std::string awkward = "openrouter request failed: 400 Bad Request - {\"error\":\"a\\b\"}\n";
  const Verdict escaped = readVerdict(failureText(awkward));
  EXPECT_EQ(escaped.decision, "ERROR");
  EXPECT_EQ(escaped.explanation, "Failed to evaluate paper after 3 attempts: " + awkward);
}

// Unwrapping needs an object with a non-empty explanation once the fences are gone; a leftover
// "json" tag prevents it. Escaping is not idempotent: a star already escaped gains a second
// backslash, so clean a text only once.
TEST(CleanExplanation, RemovesFencesUnwrapsObjectsAndEscapesMarkdown) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"```\n{\"explanation\": \"Inner reason\"}\n```", "Inner reason"},
      {"```\n{\"explanation\": \"\"}\n```", "\n{\"explanation\": \"\"}\n"},
      {"```json\n{\"explanation\": \"Inner\"}\n```", "json\n{\"explanation\": \"Inner\"}\n"},
      {"  {not json", "  {not json"},
      {"{\"explanation\": \"has *stars* and _under_ and `code`\"}",
       "has \\*stars\\* and \\_under\\_ and \\`code\\`"},
      {"a \\* b", "a \\\\* b"},
      {"``` only ```", " only "},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(cleanExplanation(input), expected) << input;
  }
}

}  // namespace
}  // namespace quorlane::processor
