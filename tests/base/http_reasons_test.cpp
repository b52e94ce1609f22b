/*
 * Looks up codes at both ends, in the middle, in a gap and outside the range, and expects an empty
 * string where no phrase is registered.
 */
#include "base/http_reasons.hpp"

#include <gtest/gtest.h>

namespace quorlane {
namespace {

TEST(StandardReason, FindsEveryRegisteredCodeAndNothingBetween) {
  const std::pair<long, std::string_view> cases[] = {
      {100, "Continue"},
      {429, "Too Many Requests"},
      {511, "Network Authentication Required"},
      {418, "I'm a teapot"},
      {99, ""},
      {209, ""},
      {512, ""},
      {0, ""},
      {-1, ""},
  };
  for (const auto& [code, reason] : cases) {
    EXPECT_EQ(standardReason(code), reason) << code;
  }
}

}  // namespace
}  // namespace quorlane
