#pragma once

#include "base/clock.hpp"
#include "base/log.hpp"
#include "models/models.hpp"

#include <string>
#include <string_view>

namespace quorlane::client {

enum class ReplyForm {
  primary,   // the reply held a readable decision: decision, explanation and the paper
  fallback,  // it did not: a decision found by searching the raw text, and that text
};

struct Interpretation {
  ReplyForm form;
  std::string text;  // the evaluation text: compact, HTML-safe JSON with sorted keys
};

// Reads a model's reply content leniently: as one JSON object, else as the object in its first
// ```json fenced block, else by searching the raw text for ACCEPT and REJECT. Never fails.
Interpretation interpretReply(std::string_view content, const models::Paper& paper);

// Interprets the reply content that attempt `attempt` obtained and writes the closing lines of
// the evaluation to `log`; `elapsed` is the time since the evaluation began.
std::string parseResponse(const LineLogger& log, std::string_view content,
                          const models::Paper& paper, int attempt, Duration elapsed);

}  // namespace quorlane::client
