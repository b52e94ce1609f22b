#pragma once

#include <string>
#include <string_view>

namespace quorlane::processor {

// What the batch processor reads out of an evaluation text.
struct Verdict {
  std::string decision;
  std::string explanation;
};

// The evaluation text filed for a paper whose three calls failed. The error text is
// JSON-escaped, so the text always reads back as JSON.
std::string failureText(std::string_view lastError);

// The decision and the raw explanation: decoded as JSON when the text is a JSON object, else
// found by searching the text for the decision patterns and the "explanation" key.
Verdict readVerdict(std::string_view evaluationText);

// The explanation as the report shows it: code fences removed, an explanation that is itself a
// JSON object unwrapped, and * _ ` escaped for Markdown.
std::string cleanExplanation(std::string explanation);

// `text` with a backslash before every *, _ and `.
std::string escapeMarkdown(std::string_view text);

}  // namespace quorlane::processor
