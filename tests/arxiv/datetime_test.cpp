/*
 * Checks parseRFC3339 against two tables, one of texts with the instant and offset they must give
 * and one of texts it must refuse, and checks the default DateTime. The accepted form is strict: a
 * full date, a T, a time with seconds and an offset, with nothing before or after.
 */
#include "arxiv/datetime.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorlane::arxiv {
namespace {

struct ValidCase {
  std::string text;
  // Seconds since 1970 in UTC, with the offset already taken out, so earlier instants are
  // negative.
  std::int64_t unixSeconds;
  std::int32_t nanoseconds;
  std::int32_t offsetMinutes;
};

class ValidDateTime : public testing::TestWithParam<ValidCase> {};

TEST_P(ValidDateTime, GivesTheInstantAndKeepsTheOffset) {
  const ValidCase& c = GetParam();
  auto parsed = parseRFC3339(c.text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // Holds for 0001-01-01T00:00:00Z as well, so that instant is not mistaken for an unset time.
  EXPECT_FALSE(parsed->isZero());
  EXPECT_EQ(parsed->unixSeconds, c.unixSeconds);
  EXPECT_EQ(parsed->nanoseconds, c.nanoseconds);
  EXPECT_EQ(parsed->offsetMinutes, c.offsetMinutes);
}

// In the -04:00 case local midnight is 04:00 UTC, 14400 seconds after UTC midnight, and the offset
// stays as -240 minutes. A tenth fraction digit is dropped: .1234567891 gives 123456789.
INSTANTIATE_TEST_SUITE_P(
    Rfc3339, ValidDateTime,
    testing::Values(ValidCase{"2024-01-15T18:30:00Z", 1705343400, 0, 0},
                    ValidCase{"2024-01-15t18:30:00z", 1705343400, 0, 0},
                    ValidCase{"2024-01-15T18:30:00+00:00", 1705343400, 0, 0},
                    ValidCase{"2016-10-09T00:00:00-04:00", 1475985600, 0, -240},
                    ValidCase{"2024-02-29T23:59:59.123456789+05:30", 1709231399, 123456789, 330},
                    ValidCase{"2024-01-15T18:30:00.5Z", 1705343400, 500000000, 0},
                    ValidCase{"2024-01-15T18:30:00.1234567891Z", 1705343400, 123456789, 0},
                    ValidCase{"1969-12-31T23:59:59Z", -1, 0, 0},
                    ValidCase{"0001-01-01T00:00:00Z", -62135596800, 0, 0},
                    ValidCase{"9999-12-31T23:59:59Z", 253402300799, 0, 0}));

class InvalidDateTime : public testing::TestWithParam<std::string> {};

TEST_P(InvalidDateTime, IsRefused) {
  auto parsed = parseRFC3339(GetParam());
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().message().find("RFC 3339"), std::string::npos);
}

// Days are checked against the calendar: 29 February fails here for 2023 but passes above for
// 2024. Second 60 is refused too.
INSTANTIATE_TEST_SUITE_P(
    Rfc3339, InvalidDateTime,
    testing::Values("", "2024-01-15", "2024-01-15T18:30Z", "2024-01-15T18:30:00",
                    "2024-01-15 18:30:00Z", " 2024-01-15T18:30:00Z", "2024-01-15T18:30:00Z ",
                    "2024-01-15T18:30:00Z\n", "2024-01-15T18:30:00.Z", "2024-01-15T18:30:00+0100",
                    "2024-01-15T18:30:00+01", "24-01-15T18:30:00Z", "2024-1-15T18:30:00Z",
                    "2024-13-01T00:00:00Z", "2024-00-01T00:00:00Z", "2023-02-29T00:00:00Z",
                    "2024-04-31T00:00:00Z", "2024-01-15T24:00:00Z", "2024-01-15T23:60:00Z",
                    "2024-01-15T23:59:60Z", "2024-01-15T18:30:00+24:00",
                    "2024-01-15T18:30:00+01:60", "+2024-01-15T18:30:00Z", "2024-01-15T18:30:0aZ"));

TEST(DateTime, DefaultIsTheZeroTime) {
  EXPECT_TRUE(DateTime{}.isZero());
}

}  // namespace
}  // namespace quorlane::arxiv
