#include "client/logprobs.hpp"

#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::client {
namespace {

constexpr std::string_view kAccept = "ACCEPT";
constexpr std::string_view kReject = "REJECT";

bool isLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A token's text without quotes and blanks, in upper case.
std::string folded(std::string_view token) {
  std::string out;
  for (const char c : token) {
    if (c != '"' && !isBlank(c)) {
      out += upper(c);
    }
  }
  return out;
}

bool isPrefixOf(std::string_view part, std::string_view word) {
  return !part.empty() && word.starts_with(part);
}

std::optional<double> numberOf(const json::Value* value) {
  std::optional<double> number;
  if (value == nullptr || value->isNull() || !json::readNumber(*value, number, "logprob").ok()) {
    return std::nullopt;
  }
  return number;
}

// Where the first letter of the decision's value stands in `text`: after the key "decision"
// (in any case), its colon and the value's opening quote.
std::optional<std::size_t> decisionLetter(std::string_view text) {
  constexpr std::string_view kKey = "\"decision\"";
  for (std::size_t at = 0; at + kKey.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < kKey.size() && upper(text[at + i]) == upper(kKey[i])) {
      ++i;
    }
    if (i < kKey.size()) {
      continue;
    }
    std::size_t next = at + kKey.size();
    while (next < text.size() && isBlank(text[next])) {
      ++next;
    }
    if (next == text.size() || text[next] != ':') {
      continue;
    }
    ++next;
    while (next < text.size() && isBlank(text[next])) {
      ++next;
    }
    if (next == text.size() || text[next] != '"') {
      continue;
    }
    for (++next; next < text.size() && text[next] != '"'; ++next) {
      if (isLetter(text[next])) {
        return next;
      }
    }
    return std::nullopt;  // an empty value, or one of no letters
  }
  return std::nullopt;
}

// The probabilities of ACCEPT and of REJECT among the alternatives of one token.
std::optional<double> weigh(const json::Value& alternatives) {
  if (!alternatives.isArray()) {
    return std::nullopt;
  }
  double accept = 0;
  double reject = 0;
  for (const json::Value& alternative : alternatives.array()) {
    const json::Value* token = alternative.find("token");
    const auto logprob = numberOf(alternative.find("logprob"));
    if (token == nullptr || !token->isString() || !logprob) {
      return std::nullopt;
    }
    const std::string text = folded(token->string());
    if (isPrefixOf(text, kAccept)) {
      accept += std::exp(*logprob);
    } else if (isPrefixOf(text, kReject)) {
      reject += std::exp(*logprob);
    }
  }
  if (!(accept + reject > 0) || !std::isfinite(accept + reject)) {
    return std::nullopt;
  }
  return accept / (accept + reject);
}

}  // namespace

std::optional<double> acceptProbability(const json::Value& logprobs) {
  const json::Value* content = logprobs.find("content");
  if (content == nullptr || !content->isArray() || content->array().empty()) {
    return std::nullopt;
  }
  // The reply as the tokens spell it, and where each token ends in it.
  std::string text;
  std::vector<std::size_t> ends;
  for (const json::Value& entry : content->array()) {
    const json::Value* token = entry.find("token");
    if (token == nullptr || !token->isString()) {
      return std::nullopt;
    }
    text += token->string();
    ends.push_back(text.size());
  }
  const auto letter = decisionLetter(text);
  if (!letter) {
    return std::nullopt;
  }
  std::size_t holder = 0;
  while (ends[holder] <= *letter) {
    ++holder;
  }
  const json::Value* alternatives = content->array()[holder].find("top_logprobs");
  return alternatives != nullptr ? weigh(*alternatives) : std::nullopt;
}

}  // namespace quorlane::client
