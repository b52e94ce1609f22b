/*
 * Pins down how quorlane::cli reads numbers, booleans, dates and whole command lines. The number
 * and bool parsers hand the value back through an out parameter and return an error text, or
 * nothing on success, so the tests check both sides. parseCommandLine returns optional options
 * together with a message and an exit status. The failing text is streamed into the table checks,
 * so a broken row names itself.
 */
#include "main/options.hpp"

#include "main/dates.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quorlane::cli {
namespace {

// The prefix picks the base: a bare leading 0 means octal, so 010 is 8, while 0b101 is 5. A single
// underscore may stand between digits or right after a prefix, as in 0x_ff.
TEST(ParseInt64, AcceptsEveryBaseAndUnderscoreForm) {
  const std::pair<const char*, std::int64_t> good[] = {
      {"100", 100},
      {"010", 8},
      {"0x10", 16},
      {"0X1f", 31},
      {"0o17", 15},
      {"0b101", 5},
      {"-7", -7},
      {"+7", 7},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0", 0},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& [text, value] : good) {
    std::int64_t out = -1;
    EXPECT_EQ(parseInt64(text, out), std::nullopt) << text;
    EXPECT_EQ(out, value) << text;
  }
}

// Malformed text and a number that does not fit are told apart: 08 is malformed because 8 is no
// octal digit, whereas 9223372036854775808 is one above the largest value.
TEST(ParseInt64, NamesParseAndRangeErrors) {
  const std::pair<const char*, const char*> bad[] = {
      {"abc", "parse error"},
      {"", "parse error"},
      {"-", "parse error"},
      {"1__0", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"08", "parse error"},
      {"0x", "parse error"},
      {" 1", "parse error"},
      {"1.5", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"12345678901234567890", "value out of range"},
      {"-9223372036854775809", "value out of range"},
  };
  for (const auto& [text, error] : bad) {
    std::int64_t out = 0;
    EXPECT_EQ(parseInt64(text, out), std::optional<std::string>(error)) << text;
  }
}

// A hexadecimal float needs a p exponent: 0X1.8P1 is 1.5 × 2 = 3, but 0x1e3 fails because its e is
// just another digit. Too small a number, 1e-400, becomes 0 without an error, while 1e400 is out
// of range. Unlike in parseInt64, a leading 0 does not mean octal.
TEST(ParseFloat64, ReadsDecimalHexadecimalAndSpecialForms) {
  const std::pair<const char*, double> good[] = {
      {"0.5", 0.5},
      {"2", 2},
      {"+1.25", 1.25},
      {"-3", -3},
      {".5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1E-3", 0.001},
      {"2.5e+2", 250},
      {"1_000.5", 1000.5},
      {"1e1_0", 1e10},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},
      {"0x_1p0", 1},
      {"1e-400", 0},
      {"007", 7},
      {"inf", INFINITY},
      {"+Inf", INFINITY},
      {"-infinity", -INFINITY},
  };
  for (const auto& [text, value] : good) {
    double out = -99;
    EXPECT_EQ(parseFloat64(text, out), std::nullopt) << text;
    EXPECT_EQ(out, value) << text;
  }
  // NaN equals nothing, itself included, so it cannot sit in a table compared with EXPECT_EQ.
  double nan = 0;
  EXPECT_EQ(parseFloat64("NaN", nan), std::nullopt);
  EXPECT_TRUE(std::isnan(nan));

  const std::pair<const char*, const char*> bad[] = {
      {"abc", "parse error"},
      {"", "parse error"},
      {"-", "parse error"},
      {".", "parse error"},
      {"1e", "parse error"},
      {"1e+", "parse error"},
      {"1.2.3", "parse error"},
      {"1__0", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"1_.5", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"0x1", "parse error"},
      {"0x", "parse error"},
      {"0x1e3", "parse error"},
      {"+nan", "parse error"},
      {"infin", "parse error"},
      {"1,5", "parse error"},
      {"1e400", "value out of range"},
      {"-1e400", "value out of range"},
      {"0x1p5000", "value out of range"},
  };
  for (const auto& [text, error] : bad) {
    double out = 7;
    EXPECT_EQ(parseFloat64(text, out), std::optional<std::string>(error)) << text;
    EXPECT_EQ(out, 7) << text << " leaves the value as it was";
  }
}

// An option that needs a value takes the next argument even if that starts with a dash, so search
// becomes -x. The first plain word, stop, ends the options, which is why -bogus raises no error.
TEST(ParseCommandLine, ReadsOptionsInEveryForm) {
  auto outcome =
      parseCommandLine({"--criteria=c.txt", "-search", "-x", "-start=20240101", "--end", "20240131",
                        "-max-results", "0x10", "-model", "m", "-output=", "stop", "-bogus"});
  ASSERT_TRUE(outcome.options.has_value()) << outcome.message;
  EXPECT_EQ(outcome.options->criteria, "c.txt");
  EXPECT_EQ(outcome.options->search, "-x");
  EXPECT_EQ(outcome.options->start, "20240101");
  EXPECT_EQ(outcome.options->end, "20240131");
  EXPECT_EQ(outcome.options->maxResults, 16);
  EXPECT_EQ(outcome.options->model, "m");
  EXPECT_EQ(outcome.options->output, "");
}

TEST(ParseBool, TakesTheSixSpellingsOfEachValueOnly) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Preset to the opposite value, so a parser that succeeds without writing is caught.
    bool out = false;
    EXPECT_EQ(parseBool(yes, out), std::nullopt) << yes;
    EXPECT_TRUE(out) << yes;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool out = true;
    EXPECT_EQ(parseBool(no, out), std::nullopt) << no;
    EXPECT_FALSE(out) << no;
  }
  for (const char* bad : {"", "yes", "tRUE", "2", " true", "on"}) {
    bool out = false;
    EXPECT_EQ(parseBool(bad, out), std::optional<std::string>("parse error")) << bad;
  }
}

TEST(ParseCommandLine, ResumeNeverTakesTheNextArgument) {
  // Enough for a valid command line, so the resume arguments alone decide each case. When the flag
  // is repeated, the last one wins.
  const std::vector<std::string> base = {"-criteria", "c", "-input-json", "p.json"};
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"-resume"}, true},     {{"--resume"}, true},
      {{"-resume=T"}, true},   {{"-resume", "-resume=false"}, false},
      {{"--resume=0"}, false}, {{}, false},
  };
  for (const auto& [extra, expected] : cases) {
    auto args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    const auto outcome = parseCommandLine(args);
    ASSERT_TRUE(outcome.options.has_value()) << outcome.message;
    EXPECT_EQ(outcome.options->resume, expected) << extra.size();
  }
  // A plain word after -resume ends the options instead of becoming its value.
  const auto stopped = parseCommandLine({"-criteria", "c", "-resume", "yes", "-input-json", "p"});
  EXPECT_EQ(stopped.exitStatus, 1);
  EXPECT_EQ(stopped.message, "Error: Must provide either --input-json or arXiv query flags\n\n");
}

TEST(ParseDate, AcceptsOnlyRealEightDigitDays) {
  for (const char* good : {"20240229", "00000101", "99991231", "20240131"}) {
    // Formatting the day again must give back the same eight digits, which catches swapped or
    // shifted fields.
    auto day = parseDate(good);
    ASSERT_TRUE(day.ok()) << good;
    EXPECT_EQ(formatDate(*day), good);
  }
  for (const char* bad : {"20230229", "20240230", "20241301", "20240001", "20240100", "2024-01-01",
                          "2024011", "202401011", " 20240101", "+2024010", "２0240101"}) {
    EXPECT_FALSE(parseDate(bad).ok()) << bad;
  }
  // The 54 years from 1970 have 54 × 365 = 19710 days plus 13 leap days, which makes 19723.
  EXPECT_EQ(parseDate("20240101")->time_since_epoch(), std::chrono::days(19723));
}

}  // namespace
}  // namespace quorlane::cli
