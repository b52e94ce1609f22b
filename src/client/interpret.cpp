/*
 * Turns a model's free-form reply into the JSON evaluation text and logs how that went. The
 * content is first parsed as an object, directly or from a fenced block, and rebuilt together with
 * the paper's fields. If no object is found, or its decision is unusable, the raw content is
 * searched for a decision word instead and quoted whole. Nothing here returns an error: a reply
 * without a decision word still yields a text, with the decision ERROR.
 */
#include "client/interpret.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <optional>

namespace quorlane::client {
namespace {

constexpr std::string_view kOpeningFence = "```json";
constexpr std::string_view kClosingFence = "```";

// The reply as one JSON object (null counts as an object without keys), or nothing.
std::optional<json::Value> parseObject(std::string_view text) {
  auto parsed = json::parseExactlyOne(text);
  if (!parsed.ok()) {
    return std::nullopt;
  }
  if (parsed->isNull()) {
    return json::Value(json::Value::Object{});
  }
  if (!parsed->isObject()) {
    return std::nullopt;
  }
  return std::move(parsed).value();
}

// The text strictly between the first ```json and the next ```, if both occur.
std::optional<std::string_view> fencedBlock(std::string_view content) {
  const auto open = content.find(kOpeningFence);
  if (open == std::string_view::npos) {
    return std::nullopt;
  }
  // The search for the end starts past the opening fence, whose own three backticks would
  // otherwise match as the closing one.
  const auto start = open + kOpeningFence.size();
  const auto close = content.find(kClosingFence, start);
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  return content.substr(start, close - start);
}

std::optional<json::Value> replyObject(std::string_view content) {
  if (auto object = parseObject(content)) {
    return object;
  }
  if (auto block = fencedBlock(content)) {
    return parseObject(*block);
  }
  return std::nullopt;
}

// ACCEPT wins over REJECT wherever both occur; nothing when neither does.
std::optional<std::string_view> decisionWord(std::string_view text) {
  // A plain substring search, case-sensitive: "ACCEPTED" gives ACCEPT, while "accept" gives
  // nothing unless the caller upper-cases it first.
  if (text.find("ACCEPT") != std::string_view::npos) {
    return "ACCEPT";
  }
  if (text.find("REJECT") != std::string_view::npos) {
    return "REJECT";
  }
  return std::nullopt;
}

std::string renderValue(const json::Value& value) {
  if (value.isString()) {
    return value.string();
  }
  return value.toJson();
}

std::optional<std::string> primaryForm(const json::Value& reply, const models::Paper& paper) {
  const json::Value* decision = reply.find("decision");
  if (decision == nullptr || !decision->isString()) {
    return std::nullopt;
  }
  const std::string_view original = decision->string();
  // The word found points to a literal, not into the temporary upper-cased string, so it stays
  // valid below.
  const auto word = decisionWord(toUpper(trimSpace(original)));
  if (!word) {
    return std::nullopt;
  }
  std::string explanation = fmt::format("Original decision: {}\n", original);
  // Without an explanation member, the text is just the "Original decision" line; one that is not
  // a string is added as JSON.
  if (const json::Value* given = reply.find("explanation")) {
    explanation += renderValue(*given);
  }
  json::Writer out;
  // Members are written in alphabetical order, here and in the nested paper, to keep the sorted
  // keys that Interpretation::text promises.
  out.beginObject().member("decision", *word).member("explanation", explanation);
  out.key("paper").beginObject();
  out.member("abstract", paper.abstract).member("arxiv_id", paper.arxivId);
  out.member("title", paper.title).endObject();
  out.endObject();
  return out.take();
}

std::string fallbackForm(std::string_view content) {
  json::Writer out;
  // The content is not upper-cased here, so a raw reply saying only "accept" becomes ERROR.
  out.beginObject().member("decision", decisionWord(content).value_or("ERROR"));
  out.member("explanation", fmt::format("Original response: {}", content)).endObject();
  return out.take();
}

}  // namespace

Interpretation interpretReply(std::string_view content, const models::Paper& paper) {
  if (auto reply = replyObject(content)) {
    // An object whose decision is missing, not a string or without either word falls through to
    // the raw search, which may then match a word in its explanation.
    if (auto text = primaryForm(*reply, paper)) {
      return {ReplyForm::primary, std::move(*text)};
    }
  }
  return {ReplyForm::fallback, fallbackForm(content)};
}

std::string parseResponse(const LineLogger& log, std::string_view content,
                          const models::Paper& paper, int attempt, Duration elapsed) {
  Interpretation result = interpretReply(content, paper);
  if (result.form == ReplyForm::primary) {
    log.print(fmt::format("Successfully evaluated paper: {}\n", paper.title));
  } else {
    log.print(fmt::format("Fallback parsing used for paper: {}\n", paper.title));
  }
  log.print(fmt::format("Total time: {}\n", formatDuration(elapsed)));
  log.print(fmt::format("Attempts: {}\n", attempt));
  return std::move(result.text);
}

}  // namespace quorlane::client
