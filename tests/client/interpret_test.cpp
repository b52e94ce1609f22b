/*
 * Checks how the reply of a model becomes the evaluation text, and which log lines report it. A
 * reply whose decision can be read takes the primary form, with the original decision, the
 * explanation and the paper. Any other takes the fallback form, which keeps the whole reply and
 * picks its decision by searching that text. Most cases call interpretReply and compare the JSON
 * text byte for byte. The last test calls parseResponse, which gives the same text and also writes
 * to a log that the fixture reads back from a temporary file.
 */
#include "client/interpret.hpp"

#include "base/files.hpp"
#include "base/json_reader.hpp"
#include "process.hpp"
#include "scoped.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>

namespace quorlane::client {
namespace {

using namespace std::chrono_literals;

// The values are given as title, abstract and id, while the JSON below has its keys in
// alphabetical order.
const models::Paper kPaper{"T", "A", "1"};
const std::string kPaperJson = R"("paper":{"abstract":"A","arxiv_id":"1","title":"T"})";

// The content and expected text are std::string because many expected texts are put together by
// primary().
struct ReplyCase {
  const char* name;
  std::string content;
  std::string expected;
};

// Builds the expected text of the primary form. The explanation must already be JSON, with its own
// quotes and escapes, because it is inserted unchanged; the decision is put between quotes without
// escaping.
std::string primary(std::string_view decision, std::string_view explanationJson) {
  return std::string(R"({"decision":")") + std::string(decision) + R"(","explanation":)" +
         std::string(explanationJson) + "," + kPaperJson + "}";
}

// The primary form needs an object as the whole reply, apart from white space, or within a ```json
// fence, and its decision must be a string. Letter case is ignored, and containing ACCEPT is
// enough, so "UNACCEPTABLE" counts as ACCEPT. The original spelling is kept in the explanation,
// blanks included. An explanation of another kind is added as compact JSON, null as the word null,
// and a missing one as nothing. Prose around a fence has no influence.
TEST(InterpretReply, GivesTheEvaluationTextOfEachKindOfReply) {
  const ReplyCase cases[] = {
      {"plain object", R"({"decision": "ACCEPT", "explanation": "Fits."})",
       primary("ACCEPT", R"("Original decision: ACCEPT\nFits.")")},
      {"lower case with spaces kept in the explanation",
       R"({"decision": " accept ", "explanation": "Fits."})",
       primary("ACCEPT", R"("Original decision:  accept \nFits.")")},
      {"decision with reservations", R"({"decision": "Accept with minor reservations"})",
       primary("ACCEPT", R"("Original decision: Accept with minor reservations\n")")},
      {"a word that contains ACCEPT", R"({"decision": "UNACCEPTABLE"})",
       primary("ACCEPT", R"("Original decision: UNACCEPTABLE\n")")},
      {"ACCEPT tested before REJECT", R"({"decision": "REJECT, not ACCEPT"})",
       primary("ACCEPT", R"("Original decision: REJECT, not ACCEPT\n")")},
      {"no explanation key", R"({"decision": "REJECT"})",
       primary("REJECT", R"("Original decision: REJECT\n")")},
      {"unicode white space trimmed before the test", "{\"decision\": \"\xC2\xA0reject\xC2\xA0\"}",
       primary("REJECT", "\"Original decision: \xC2\xA0reject\xC2\xA0\\n\"")},
      {"white space around the object", "\n  {\"decision\":\"REJECT\"}\t\r\n",
       primary("REJECT", R"("Original decision: REJECT\n")")},
      {"fenced block", "```json\n{\"decision\": \"REJECT\", \"explanation\": \"Off topic.\"}\n```",
       primary("REJECT", R"("Original decision: REJECT\nOff topic.")")},
      {"fenced block between prose",
       "Verdict:\n```json\n{\"decision\": \"accept\"}\n```\nI would REJECT nothing.",
       primary("ACCEPT", R"("Original decision: accept\n")")},
      {"explanation that is an object",
       R"({"decision": "REJECT", "explanation": {"reason": "old"}})",
       primary("REJECT", R"("Original decision: REJECT\n{\"reason\":\"old\"}")")},
      {"explanation that is a number", R"({"decision": "REJECT", "explanation": 5})",
       primary("REJECT", R"("Original decision: REJECT\n5")")},
      {"explanation that is null", R"({"decision": "REJECT", "explanation": null})",
       primary("REJECT", R"("Original decision: REJECT\nnull")")},
      {"html characters and controls escaped",
       "{\"decision\": \"ACCEPT\", \"explanation\": \"a<b && c>d\\n\\t\\\"q\\\" \\u2028\"}",
       primary("ACCEPT",
               R"("Original decision: ACCEPT\na\u003cb \u0026\u0026 c\u003ed\n\t\"q\" \u2028")")},
      {"fence without the word json", "```\n{\"decision\": \"REJECT\"}\n```",
       R"({"decision":"REJECT","explanation":"Original response: ```\n{\"decision\": \"REJECT\"}\n```"})"},
      {"fence word in capitals", "```JSON\n{\"decision\": \"REJECT\"}\n```",
       R"({"decision":"REJECT","explanation":"Original response: ```JSON\n{\"decision\": \"REJECT\"}\n```"})"},
      {"opening fence without a closing one", "```json\n{\"decision\": \"REJECT\"}",
       R"({"decision":"REJECT","explanation":"Original response: ```json\n{\"decision\": \"REJECT\"}"})"},
      {"invalid JSON inside the fence", "```json\n{decision: REJECT}\n```",
       R"({"decision":"REJECT","explanation":"Original response: ```json\n{decision: REJECT}\n```"})"},
      {"object followed by prose", R"({"decision": "REJECT"} Too narrow.)",
       R"({"decision":"REJECT","explanation":"Original response: {\"decision\": \"REJECT\"} Too narrow."})"},
      {"object followed by prose naming ACCEPT", R"({"decision": "REJECT"} Never ACCEPT.)",
       R"({"decision":"ACCEPT","explanation":"Original response: {\"decision\": \"REJECT\"} Never ACCEPT."})"},
      {"two objects", R"({"decision":"REJECT"}{"decision":"REJECT"})",
       R"({"decision":"REJECT","explanation":"Original response: {\"decision\":\"REJECT\"}{\"decision\":\"REJECT\"}"})"},
      {"undecided with ACCEPT in the explanation",
       R"({"decision": "maybe", "explanation": "Could ACCEPT later"})",
       R"({"decision":"ACCEPT","explanation":"Original response: {\"decision\": \"maybe\", \"explanation\": \"Could ACCEPT later\"}"})"},
      {"undecided without either word", R"({"decision": "maybe"})",
       R"({"decision":"ERROR","explanation":"Original response: {\"decision\": \"maybe\"}"})"},
      {"decision that is true", R"({"decision": true, "explanation": "REJECT it"})",
       R"({"decision":"REJECT","explanation":"Original response: {\"decision\": true, \"explanation\": \"REJECT it\"}"})"},
      {"decision that is a number", R"({"decision": 1})",
       R"({"decision":"ERROR","explanation":"Original response: {\"decision\": 1}"})"},
      {"decision key in other letter case", R"({"Decision": "ACCEPT"})",
       R"({"decision":"ACCEPT","explanation":"Original response: {\"Decision\": \"ACCEPT\"}"})"},
      {"array around the object", R"([{"decision": "ACCEPT"}])",
       R"({"decision":"ACCEPT","explanation":"Original response: [{\"decision\": \"ACCEPT\"}]"})"},
      {"null", "null", R"({"decision":"ERROR","explanation":"Original response: null"})"},
      {"prose in lower case", "I would accept this paper.",
       R"({"decision":"ERROR","explanation":"Original response: I would accept this paper."})"},
      {"prose naming both words", "REJECT? No: ACCEPT.",
       R"({"decision":"ACCEPT","explanation":"Original response: REJECT? No: ACCEPT."})"},
      {"empty content", "", R"({"decision":"ERROR","explanation":"Original response: "})"},
      {"invalid UTF-8 replaced", "REJECT \xFF",
       "{\"decision\":\"REJECT\",\"explanation\":\"Original response: REJECT \\ufffd\"}"},
  };
  for (const auto& c : cases) {
    const Interpretation result = interpretReply(c.content, kPaper);
    // The form is not compared here, but it shows in the text: only the primary form has a "paper"
    // member.
    EXPECT_EQ(result.text, c.expected) << c.name;
  }
}

TEST(InterpretReply, EscapesHtmlCharactersOfThePaper) {
  const models::Paper paper{"Graphs <and> Trees & more", "a < b", "2401.00001"};
  // The reply itself has no special characters, so the escapes in the result can only come from
  // the paper.
  const Interpretation result = interpretReply(R"({"decision":"ACCEPT"})", paper);
  EXPECT_EQ(result.form, ReplyForm::primary);
  EXPECT_EQ(result.text, R"({"decision":"ACCEPT","explanation":"Original decision: ACCEPT\n",)"
                         R"("paper":{"abstract":"a \u003c b","arxiv_id":"2401.00001",)"
                         R"("title":"Graphs \u003cand\u003e Trees \u0026 more"}})");
}

// Takes the message text of the first choice from a stored chat reply. The at() and as_string()
// calls throw when the structure differs, so an unsuitable fixture fails the test instead of
// passing as empty content.
std::string fixtureContent(const std::string& name) {
  const auto reply = boost::json::parse(testing_support::readFixture("llm/" + name));
  return std::string(reply.at("choices").at(0).at("message").at("content").as_string());
}

// Replies captured from real models that answered some other prompt: none of them holds a
// decision, so each falls back to ERROR with the whole content kept.
TEST(InterpretReply, RealModelRepliesWithoutDecisionFallBackWithTheWholeContent) {
  const char* fixtures[] = {
      "openai-chat-prompted-json-reply.json",
      "groq-chat-prompted-json-reply.json",
      "ollama-cloud-chat-prompted-json-reply.json",
      "openrouter-chat-long-markdown-reply-with-cost.json",
      "openrouter-chat-normal-reply-joke.json",
      "openrouter-chat-tool-call-empty-content.json",
  };
  for (const char* fixture : fixtures) {
    const std::string content = fixtureContent(fixture);
    const Interpretation result = interpretReply(content, kPaper);
    EXPECT_EQ(result.form, ReplyForm::fallback) << fixture;
    // Parsed back, so the content can be compared as it was, without repeating the escapes here.
    const auto text = boost::json::parse(result.text).as_object();
    // Just decision and explanation: the fallback form carries no paper.
    EXPECT_EQ(text.size(), 2u) << fixture;
    EXPECT_EQ(std::string(text.at("decision").as_string()), "ERROR") << fixture;
    EXPECT_EQ(std::string(text.at("explanation").as_string()), "Original response: " + content)
        << fixture;
  }
  // One reply is also compared as raw text. It is a valid JSON object, but without a decision, so
  // it falls back too, and its quotes appear escaped within the explanation.
  EXPECT_EQ(interpretReply(fixtureContent("openai-chat-prompted-json-reply.json"), kPaper).text,
            R"({"decision":"ERROR","explanation":"Original response: )"
            R"({\"city\":\"Mexico City\",\"country\":\"Mexico\"}"})");
}

// Gives each test a fresh log file and reads back what was logged. The logger writes to the
// descriptor of file_, while messages() opens the same file again by its path.
class ClosingLines : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("closing_lines.log");
    auto file = File::open(path_, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed assertion in SetUp keeps the test body from running, so no test gets a logger
    // without an open file.
    ASSERT_TRUE(file.ok());
    file_ = std::move(file).value();
  }

  // The messages written, without the date, time and source location in front of them.
  std::vector<std::string> messages() const {
    std::vector<std::string> lines;
    std::string text = readFile(path_).value();
    std::size_t begin = 0;
    // Counts on a line break at the end of each line: after the last one, begin equals the size of
    // the text and the loop ends.
    while (begin < text.size()) {
      const auto end = text.find('\n', begin);
      const std::string line = text.substr(begin, end - begin);
      // Cuts at the first colon followed by a blank. That must be the one closing the source
      // location, since messages such as "Total time: 6.042s" have another of their own, which
      // stays.
      lines.push_back(line.substr(line.find(": ") + 2));
      begin = end + 1;
    }
    return lines;
  }

  // Declared before file_ and so destroyed after it: the file is closed before its directory goes.
  testing_support::ScopedTempDir dir_{"closing-lines"};
  std::string path_;
  // Owns the descriptor the logger writes to, so it has to stay open as long as the logger is in
  // use.
  File file_;
  FakeClock clock_;
};

TEST_F(ClosingLines, NameTheFormTheElapsedTimeAndTheAttempt) {
  // The log gets the descriptor as its only target, and its time comes from the fake clock. The
  // chosen header puts a source location in front, which messages() relies on to find where a
  // message starts.
  const LineLogger log(LogHeader::dateTimeLocation, "", {file_.fd()}, clock_);
  // The elapsed time and the number of attempts are passed in, not measured, so the lines can be
  // predicted: 6042 ms is shown as "6.042s" and 1500 ms as "1.5s".
  const std::string primary =
      parseResponse(log, R"({"decision":"REJECT"})", kPaper, 3, std::chrono::milliseconds(6042));
  const std::string fallback = parseResponse(log, "no idea", kPaper, 1, 1500ms);
  // Neither attempts nor elapsed time may leak into the returned text; it equals what
  // interpretReply gives for the same reply.
  EXPECT_EQ(primary, interpretReply(R"({"decision":"REJECT"})", kPaper).text);
  EXPECT_EQ(fallback, R"({"decision":"ERROR","explanation":"Original response: no idea"})");
  // Each call writes three lines in this order, and only the first tells the two forms apart. The
  // paper is named by its title, "T". Attempts are reported even when there was just one.
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Successfully evaluated paper: T",
                            "Total time: 6.042s",
                            "Attempts: 3",
                            "Fallback parsing used for paper: T",
                            "Total time: 1.5s",
                            "Attempts: 1",
                        }));
}

}  // namespace
}  // namespace quorlane::client
