#pragma once

#include <boost/json.hpp>

#include <string>
#include <string_view>

namespace quorlane::testing_support {

// The title of the paper a chat-completion request asks about, from its user message.
inline std::string promptTitle(std::string_view requestBody) {
  const auto body = boost::json::parse(requestBody);
  const std::string prompt(body.at("messages").at(1).at("content").as_string());
  const std::size_t start = prompt.find("Paper Title: ") + 13;
  return prompt.substr(start, prompt.find('\n', start) - start);
}

// A chat-completion reply whose one choice says `content`.
inline std::string chatReply(std::string_view content) {
  boost::json::object message{{"role", "assistant"}, {"content", content}};
  boost::json::object choice{{"index", 0}, {"message", message}};
  boost::json::object reply{{"choices", boost::json::array{choice}}};
  return boost::json::serialize(reply);
}

}  // namespace quorlane::testing_support
