#pragma once

#include "base/error.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace quorlane::cli {

// Reads an eight-digit date YYYYMMDD (a day that exists in the Gregorian calendar); the result
// is that day at 00:00:00 UTC. The error names what is wrong, on one line.
Result<std::chrono::sys_days> parseDate(std::string_view text);

// Writes a day back as YYYYMMDD.
std::string formatDate(std::chrono::sys_days day);

}  // namespace quorlane::cli
