#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <string_view>

namespace quorlane::arxiv {

// A point in time together with the UTC offset it was written with. The default value is the
// zero time, which stands for "not given".
struct DateTime {
  bool isSet = false;
  std::int64_t unixSeconds = 0;    // seconds since 1970-01-01T00:00:00Z
  std::int32_t nanoseconds = 0;    // 0 to 999999999
  std::int32_t offsetMinutes = 0;  // east of UTC

  bool isZero() const { return !isSet; }
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Reads an RFC 3339 date-time such as 2024-01-15T18:30:00Z or 2024-01-15T18:30:00.25-04:00,
// with nothing around it.
Result<DateTime> parseRFC3339(std::string_view text);

}  // namespace quorlane::arxiv
