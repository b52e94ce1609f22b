/*
 * Turns an evaluation text into a decision and an explanation fit for a Markdown report. A strict
 * JSON reading comes first; when it fails, plain searches over the same text supply both parts.
 * Cleaning is a separate step, applied to the raw explanation. `failureText` goes the other way
 * and builds a text that the strict reading accepts.
 */
#include "processor/verdict.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/text.hpp"

#include <array>

namespace quorlane::processor {
namespace {

constexpr std::string_view kExplanationKey = "\"explanation\"";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

constexpr std::array<json::Field<Verdict>, 2> kVerdictFields{{
    {"decision", "decision", &json::bindText<&Verdict::decision>},
    {"explanation", "explanation", &json::bindText<&Verdict::explanation>},
}};

// The JSON reading: the text must be one JSON value whose "decision" and "explanation" are
// texts (or missing, or null).
bool decodeVerdict(std::string_view text, Verdict& verdict) {
  auto value = json::parseExactlyOne(text);
  return value.ok() && json::readRecord(*value, verdict, "verdict", kVerdictFields).ok();
}

// Matches only the upper-case words with one space or none after the colon; anything else gives
// ERROR. ACCEPT is looked for first, so it wins in a text that holds both patterns.
std::string searchDecision(std::string_view text) {
  if (contains(text, "\"decision\": \"ACCEPT\"") || contains(text, "\"decision\":\"ACCEPT\"")) {
    return "ACCEPT";
  }
  if (contains(text, "\"decision\": \"REJECT\"") || contains(text, "\"decision\":\"REJECT\"")) {
    return "REJECT";
  }
  return "ERROR";
}

std::string_view trimSet(std::string_view text, std::string_view set) {
  const auto begin = text.find_first_not_of(set);
  if (begin == std::string_view::npos) {
    return {};
  }
  return text.substr(begin, text.find_last_not_of(set) - begin + 1);
}

std::string_view trimRight(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) {
    text.remove_suffix(1);
  }
  return text;
}

// The piece after the first "explanation" key, up to the next one, read up to its first colon.
std::string searchExplanation(std::string_view text) {
  const auto key = text.find(kExplanationKey);
  // Without the key, or without a colon after it, the whole text serves as the explanation.
  if (key == std::string_view::npos) {
    return std::string(text);
  }
  std::string_view piece = text.substr(key + kExplanationKey.size());
  piece = piece.substr(0, piece.find(kExplanationKey));
  const auto colon = piece.find(':');
  if (colon == std::string_view::npos) {
    return std::string(text);
  }
  std::string_view explanation = trimSet(piece.substr(colon + 1), " \t\n\r\"");
  explanation = trimRight(explanation, '}');
  explanation = trimRight(explanation, ',');
  return std::string(explanation);
}

// `part` must not be empty, or the search would never move on. Text joined by a removal is not
// searched again: taking "ab" out of "aabb" leaves "ab".
void removeAll(std::string& text, std::string_view part) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, from)) {
    out.append(text, from, at - from);
    from = at + part.size();
  }
  out.append(text, from);
  text = std::move(out);
}

std::string unwrapExplanation(std::string explanation) {
  if (!trimSpace(explanation).starts_with('{')) {
    return explanation;
  }
  Verdict inner;
  auto value = json::parseExactlyOne(explanation);
  if (!value) {
    return explanation;
  }
  static constexpr std::array<json::Field<Verdict>, 1> kInnerFields{{
      {"explanation", "explanation", &json::bindText<&Verdict::explanation>},
  }};
  const auto read = json::readRecord(*value, inner, "explanation", kInnerFields);
  // Only one level is unwrapped, and an inner object with no explanation leaves the outer text as
  // it was.
  return read.ok() && !inner.explanation.empty() ? inner.explanation : explanation;
}

}  // namespace

std::string escapeMarkdown(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '*' || c == '_' || c == '`') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::string failureText(std::string_view lastError) {
  std::string quoted;
  json::appendString(quoted, lastError);
  // `appendString` puts quotes around the text; they are cut off because the template below brings
  // its own.
  const std::string_view escaped = std::string_view(quoted).substr(1, quoted.size() - 2);
  std::string text = "{\n\t\t\t\t\t\"decision\": \"ERROR\",\n\t\t\t\t\t\"explanation\": \"";
  text += "Failed to evaluate paper after 3 attempts: ";
  text += escaped;
  text += "\"\n\t\t\t\t}";
  return text;
}

Verdict readVerdict(std::string_view evaluationText) {
  Verdict verdict;
  // A successful decode is final: an object without a decision gives an empty one, and the search
  // is not run.
  if (decodeVerdict(evaluationText, verdict)) {
    return verdict;
  }
  return {searchDecision(evaluationText), searchExplanation(evaluationText)};
}

std::string cleanExplanation(std::string explanation) {
  // Fences go first, since a fenced object would not parse as JSON; escaping comes last, since its
  // backslashes could break the JSON.
  removeAll(explanation, "```");
  return escapeMarkdown(unwrapExplanation(std::move(explanation)));
}

}  // namespace quorlane::processor
