/*
 * Supplies the service addresses and the program's identity strings. The endpoints are looked up
 * in the environment on every call, the rest are fixed at build time.
 */
#include "base/settings.hpp"

#include <cstdlib>

namespace quorlane::settings {
namespace {

std::string fromEnvironment(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset, so the fallback applies.
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

}  // namespace

std::string arxivApiUrl() {
  return fromEnvironment("QUORLANE_ARXIV_API_URL", kDefaultArxivApiUrl);
}

std::string arxivRssUrl() {
  return fromEnvironment("QUORLANE_ARXIV_RSS_URL", kDefaultArxivRssUrl);
}

std::string openrouterUrl() {
  return fromEnvironment("QUORLANE_OPENROUTER_URL", kDefaultOpenRouterUrl);
}

std::string_view arxivWebBase() {
  return "https://arxiv.org";
}

std::string_view version() {
  return QUORLANE_VERSION;
}

std::string_view homepageUrl() {
  return QUORLANE_HOMEPAGE_URL;
}

std::string_view userAgent() {
  // Adjacent literals are joined at compile time, which requires both macros to be string
  // literals.
  return "quorlane/" QUORLANE_VERSION " (+" QUORLANE_HOMEPAGE_URL ")";
}

}  // namespace quorlane::settings
