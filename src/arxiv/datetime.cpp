/*
 * Turns RFC 3339 text into a DateTime in two stages. readFields moves a Scanner over the text and
 * gives up at the first mismatch, checking digit counts, separators and the range of the offset.
 * parseRFC3339 then checks the calendar and clock ranges and converts the fields to seconds since
 * the epoch. Either stage fails with an Error that quotes the input, and the second adds that a
 * field is out of range.
 */
#include "arxiv/datetime.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

namespace quorlane::arxiv {
namespace {

// Walks the text left to right; every reader advances only on a match.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Reads exactly `count` digits, or leaves pos_ where it was. The subtraction cannot wrap,
  // because pos_ never passes the end of the text.
  std::optional<int> digits(std::size_t count) {
    if (text_.size() - pos_ < count) {
      return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }

  bool literal(char expected) { return oneOf(expected, expected); }

  bool oneOf(char a, char b) {
    if (pos_ < text_.size() && (text_[pos_] == a || text_[pos_] == b)) {
      ++pos_;
      return true;
    }
    return false;
  }

  // One or more digits after the decimal point; digits past the ninth are dropped.
  std::optional<std::int32_t> fraction() {
    std::int32_t nanos = 0;
    std::size_t count = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Nine digits give at most 999999999, which fits in 32 bits. count still grows past nine, so
      // that the padding loop is then skipped.
      if (count < 9) {
        nanos = nanos * 10 + (text_[pos_] - '0');
      }
      ++count;
      ++pos_;
    }
    if (count == 0) {
      return std::nullopt;
    }
    // Scales a short fraction to nanoseconds: "25" leaves the loop as 25 with count 2, and seven
    // more zeros make it 250000000.
    for (; count < 9; ++count) {
      nanos *= 10;
    }
    return nanos;
  }

  bool atEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Fields {
  int year, month, day, hour, minute, second;
  std::int32_t nanos = 0;
  int offsetMinutes = 0;
};

// Gives minutes east of UTC, so "-04:00" becomes -240, and "Z" and "+00:00" both become 0.
std::optional<int> readOffset(Scanner& in) {
  if (in.oneOf('Z', 'z')) {
    return 0;
  }
  int sign = 0;
  if (in.literal('+')) {
    sign = 1;
  } else if (in.literal('-')) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  auto hours = in.digits(2);
  if (!hours || !in.literal(':')) {
    return std::nullopt;
  }
  auto minutes = in.digits(2);
  if (!minutes || *hours > 23 || *minutes > 59) {
    return std::nullopt;
  }
  return sign * (*hours * 60 + *minutes);
}

std::optional<Fields> readFields(std::string_view text) {
  Scanner in(text);
  Fields f{};
  auto year = in.digits(4);
  if (!year || !in.literal('-'))
    return std::nullopt;
  auto month = in.digits(2);
  if (!month || !in.literal('-'))
    return std::nullopt;
  auto day = in.digits(2);
  if (!day || !in.oneOf('T', 't'))
    return std::nullopt;
  auto hour = in.digits(2);
  if (!hour || !in.literal(':'))
    return std::nullopt;
  auto minute = in.digits(2);
  if (!minute || !in.literal(':'))
    return std::nullopt;
  auto second = in.digits(2);
  if (!second)
    return std::nullopt;
  // The fraction may be left out, but a point with no digit after it fails.
  if (in.literal('.')) {
    auto nanos = in.fraction();
    if (!nanos)
      return std::nullopt;
    f.nanos = *nanos;
  }
  auto offset = readOffset(in);
  if (!offset || !in.atEnd())
    return std::nullopt;
  f.year = *year;
  f.month = *month;
  f.day = *day;
  f.hour = *hour;
  f.minute = *minute;
  f.second = *second;
  f.offsetMinutes = *offset;
  return f;
}

}  // namespace

Result<DateTime> parseRFC3339(std::string_view text) {
  auto fields = readFields(text);
  if (!fields) {
    return Error(fmt::format("{} is not an RFC 3339 date-time", quote(text)));
  }
  using namespace std::chrono;
  year_month_day date{year{fields->year}, month{static_cast<unsigned>(fields->month)},
                      day{static_cast<unsigned>(fields->day)}};
  // date.ok() knows month lengths and leap years, so 2023-02-29 is refused here. The check has to
  // precede sys_days, whose result is unspecified for an invalid date.
  if (!date.ok() || fields->hour > 23 || fields->minute > 59 || fields->second > 59) {
    return Error(
        fmt::format("{} is not an RFC 3339 date-time: a field is out of range", quote(text)));
  }
  std::int64_t days = sys_days(date).time_since_epoch().count();
  std::int64_t local = days * 86400 + fields->hour * 3600 + fields->minute * 60 + fields->second;
  // The offset is subtracted to reach UTC: 18:30 at -04:00 has 240 minutes added and becomes
  // 22:30Z.
  return DateTime{
      .isSet = true,
      .unixSeconds = local - std::int64_t{fields->offsetMinutes} * 60,
      .nanoseconds = fields->nanos,
      .offsetMinutes = fields->offsetMinutes,
  };
}

}  // namespace quorlane::arxiv
