/*
 * Fixes the exact results of the text helpers for quoting, durations, trimming, letter case,
 * redaction and records. The functions are called directly, mostly with tables of inputs and
 * expected bytes, and the tests share no state. Non-ASCII text is spelled as UTF-8 bytes, so the
 * expectations do not depend on the encoding of the source.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace quorlane {
namespace {

using namespace std::chrono_literals;

// The form differs from the JSON one: control characters without a short escape become \x00, \a
// and \v exist, and an invalid byte stays readable as \xff instead of being replaced. Letters of
// other scripts stay as they are, while a no-break space and U+E0001 are shown as escapes.
TEST(Quote, EscapesLikeTheLogLinesShowThem) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"Jos\xC3\xA9 \xCE\xB1\xCE\xB2 \xE6\xBC\xA2",
       "\"Jos\xC3\xA9 \xCE\xB1\xCE\xB2 \xE6\xBC\xA2\""},
      {"nbsp\xC2\xA0"
       "x",
       R"("nbsp\u00a0x")"},
      {"bad\xFF", R"("bad\xff")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.input), c.expected) << c.input;
  }
}

// From one second up, the units start at the largest that is not zero and all smaller ones follow,
// so two hours give "2h0m0s". Below a second a single unit is used. 3723004 ms is 3600 s + 120 s +
// 3.004 s, hence "1h2m3.004s".
TEST(FormatDuration, UsesTheCompactForm) {
  EXPECT_EQ(formatDuration(15min), "15m0s");
  EXPECT_EQ(formatDuration(1500ms), "1.5s");
  EXPECT_EQ(formatDuration(2h), "2h0m0s");
  EXPECT_EQ(formatDuration(0s), "0s");
  EXPECT_EQ(formatDuration(90s), "1m30s");
  EXPECT_EQ(formatDuration(61500ms), "1m1.5s");
  EXPECT_EQ(formatDuration(250ms), "250ms");
  EXPECT_EQ(formatDuration(1500us), "1.5ms");
  EXPECT_EQ(formatDuration(42us), "42\xC2\xB5s");
  EXPECT_EQ(formatDuration(7ns), "7ns");
  EXPECT_EQ(formatDuration(3723004ms), "1h2m3.004s");
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trimSpace(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(trimSpace("\xC2\x85\xC2\xA0x\xE2\x80\x83\xE3\x80\x80"), "x");
  EXPECT_EQ(trimSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
  EXPECT_EQ(trimSpace("   "), "");
  // An invalid byte is not white space: it stays, and only the blank after it goes.
  EXPECT_EQ(trimSpace("\xFF "), "\xFF");
}

TEST(CaseHelpers, FoldAndUpperCaseFollowUnicode) {
  EXPECT_TRUE(equalFold("arxiv_id", "ARXIV_ID"));
  EXPECT_TRUE(equalFold("\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"));
  EXPECT_FALSE(equalFold("title", "titles"));
  EXPECT_EQ(toUpper(" accept \xC3\xA9"), " ACCEPT \xC3\x89");
}

TEST(CaseHelpers, FoldingIsSimpleCaseFoldingCharacterByCharacter) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"abstract", "ab\xC5\xBFtract", true},  // long s folds to s
      {"kelvin",
       "\xE2\x84\xAA"
       "elvin",
       true},                            // Kelvin sign folds to k
      {"title", "t\xC4\xB0tle", false},  // capital I with dot: only itself
      {"t\xC4\xB0tle", "T\xC4\xB0TLE", true},
      {"title", "t\xC4\xB1tle", false},  // dotless i has no folding
      {"TITLE", "t\xC4\xB1tle", false},
      {"\xCF\x83", "\xCF\x82", true},  // sigma and final sigma
      {"\xCE\xA3", "\xCF\x82", true},  // capital sigma and final sigma
      {"stra\xC3\x9F"
       "e",
       "STRA\xE1\xBA\x9E"
       "E",
       true},  // sharp s and capital sharp s
      {"stra\xC3\x9F"
       "e",
       "strasse", false},  // never one character against two
      {"Arxiv_ID", "aRXIV_id", true},
      {"bad\xFF", "BAD\xFF", true},
      {"bad\xFF", "bad\xFE", false},
  };
  for (const auto& c : cases) {
    // Compared in both orders, because the result must not depend on which side holds the special
    // character.
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(RedactAndShorten, NoStartOfTheSecretSurvivesAtTheCut) {
  struct Case {
    std::string text;
    std::size_t limit;
    // Whether the text is complete. If not, an ending that could be the start of the secret is
    // dropped, and the result counts as cut even when nothing was removed, as for "abcdef".
    bool whole;
    std::string shown;
    bool cut;
  };
  // The second case becomes "aaaaaaaa[redacted]b" first and is then cut to 10 bytes, "aaaaaaaa[r";
  // cutting first would have left "SE" of the secret. Limits count bytes, so a character that does
  // not fit whole is left out: "é" takes bytes 2 and 3, and a limit of 2 keeps just "a".
  const Case cases[] = {
      {"short", 10, true, "short", false},
      {"aaaaaaaaSECRETb", 10, true, "aaaaaaaa[r", true},  // redacted before the cut
      {"aSECRETb", 20, true, "a[redacted]b", false},
      {"abcSECR", 20, false, "abc", true},  // the rest of the secret never arrived
      {"abcSECR", 20, true, "abcSECR", false},
      {"abcdef", 20, false, "abcdef", true},
      {"a\xC3\xA9z", 2, true, "a", true},  // never half a character
      {"\xF0\x9F\x98\x80z", 3, true, "", true},
  };
  for (const auto& c : cases) {
    const ShortenedText shortened = redactAndShorten(c.text, "SECRET", c.limit, c.whole);
    EXPECT_EQ(shortened.text, c.shown) << c.text;
    EXPECT_EQ(shortened.cut, c.cut) << c.text;
  }
}

TEST(FormatRecord, JoinsFieldsWithBlanks) {
  EXPECT_EQ(formatRecord({{"Category", "cs.AI"}, {"MaxResults", "100"}}),
            "{Category:cs.AI MaxResults:100}");
}

}  // namespace
}  // namespace quorlane
