#pragma once

#include <string>
#include <string_view>

namespace quorlane::settings {

// The arXiv query endpoint: QUORLANE_ARXIV_API_URL, else the public export API.
std::string arxivApiUrl();
// The announcement feeds, to which "/CATEGORIES" is added: QUORLANE_ARXIV_RSS_URL, else
// arXiv's RSS 2.0 feeds.
std::string arxivRssUrl();
// The chat-completions endpoint: QUORLANE_OPENROUTER_URL, else OpenRouter's.
std::string openrouterUrl();
// Where the report's links point: https://arxiv.org/abs/ID.
std::string_view arxivWebBase();
// The project version of the build (CMakeLists.txt), as -version prints it.
std::string_view version();
// The project's home page, sent as HTTP-Referer (a build setting).
std::string_view homepageUrl();
// Sent as User-Agent to both services: "quorlane/VERSION (+HOMEPAGE)".
std::string_view userAgent();

inline constexpr std::string_view kDefaultArxivApiUrl = "http://export.arxiv.org/api/query";
inline constexpr std::string_view kDefaultArxivRssUrl = "https://rss.arxiv.org/rss";
inline constexpr std::string_view kDefaultOpenRouterUrl =
    "https://openrouter.ai/api/v1/chat/completions";

}  // namespace quorlane::settings
