/*
 * Converts between eight-digit dates and UTC days, checking the shape first, then the month, then
 * the day, so that each error can name the part that is wrong.
 */
#include "main/dates.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorlane::cli {

Result<std::chrono::sys_days> parseDate(std::string_view text) {
  const bool eightDigits = text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) {
                             return c >= '0' && c <= '9';
                           });
  if (!eightDigits) {
    return Error("expected exactly eight digits in the form YYYYMMDD");
  }
  // Needs no bounds or overflow checks, because the text is known to be eight ASCII digits by now.
  const auto number = [&](std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const std::chrono::year_month_day date{std::chrono::year(number(0, 4)),
                                         std::chrono::month(static_cast<unsigned>(number(4, 2))),
                                         std::chrono::day(static_cast<unsigned>(number(6, 2)))};
  // The month is tested on its own because date.ok() is also false for a bad month: 20241301 is
  // reported here, while 20230229 has a good month and fails only at the next test.
  if (!date.month().ok()) {
    return Error(fmt::format("month {} is out of range 01-12", text.substr(4, 2)));
  }
  if (!date.ok()) {
    return Error(fmt::format("day {} does not exist in {}-{}", text.substr(6, 2), text.substr(0, 4),
                             text.substr(4, 2)));
  }
  return std::chrono::sys_days(date);
}

std::string formatDate(std::chrono::sys_days day) {
  const std::chrono::year_month_day date(day);
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

}  // namespace quorlane::cli
