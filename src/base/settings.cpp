#include "base/settings.hpp"

#include <cstdlib>

namespace quorlane::settings {
namespace {

std::string from_environment(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

}  // namespace

std::string arxiv_api_url() {
  return from_environment("QUORLANE_ARXIV_API_URL", kDefaultArxivApiUrl);
}

std::string openrouter_url() {
  return from_environment("QUORLANE_OPENROUTER_URL", kDefaultOpenRouterUrl);
}

std::string_view arxiv_web_base() {
  return "https://arxiv.org";
}

std::string_view homepage_url() {
  return QUORLANE_HOMEPAGE_URL;
}

}  // namespace quorlane::settings
