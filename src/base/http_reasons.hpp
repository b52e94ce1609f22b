#pragma once

#include <string_view>

namespace quorlane {

// The standard reason phrase of an HTTP status code ("Too Many Requests" for 429); empty for a
// code that has none.
std::string_view standardReason(long code);

}  // namespace quorlane
