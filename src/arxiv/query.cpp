/*
 * Builds the query string of a search from a Query, encoding each name and value before they are
 * joined, so that a "&" or "=" inside a value cannot pass for a separator.
 */
#include "arxiv/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace quorlane::arxiv {
namespace {

bool keptAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Form encoding: a space becomes "+", every byte that is not kept as is becomes %XX.
std::string formEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, because a negative char would index kHex out of range below.
    auto c = static_cast<unsigned char>(ch);
    if (keptAsIs(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High four bits first: ":" is 0x3A and becomes %3A.
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string buildQueryString(const Query& query) {
  std::array<std::pair<std::string, std::string>, 3> parameters{{
      {"search_query", fmt::format("{} AND submittedDate:[{}]", query.category, query.dateRange)},
      {"max_results", std::to_string(query.maxResults)},
      {"start", std::to_string(query.startOffset)},
  }};
  // Orders the pairs by name, giving max_results, search_query, start, whatever order the array
  // lists them in.
  std::sort(parameters.begin(), parameters.end());
  std::string out;
  for (const auto& [name, value] : parameters) {
    if (!out.empty()) {
      out += '&';
    }
    out += formEncode(name);
    out += '=';
    out += formEncode(value);
  }
  return out;
}

}  // namespace quorlane::arxiv
