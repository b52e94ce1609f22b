// How the real binary reads what others wrote: paper lists, model replies and arXiv feeds, as
// exactly as their formats allow (lone surrogate escapes, repeated members, case folding of
// keys, feed encodings and XML versions).
#include "process.hpp"
#include "scoped.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>

namespace quorlane {
namespace {

using testing_support::fileExists;
using testing_support::readTextFile;
using testing_support::writeTextFile;

// U+FFFD in UTF-8. It is joined in from a constant because raw string literals, used for the
// expected texts, do not process `\x` escapes.
const std::string kReplacement = "\xEF\xBF\xBD";

// Answers a chat completion with the reply body registered for the paper's title.
class ScriptedOpenRouter {
 public:
  ScriptedOpenRouter() {
    server_.routes().Post("/api/v1/chat/completions", [this](const auto& request, auto& response) {
      std::lock_guard lock(mutex_);
      for (const auto& [title, body] : bodies_) {
        // The search runs over the undecoded request, where the newline after the title still
        // appears as a backslash and an n. Including it pins the end of the title, so "Paper 1"
        // would not match "Paper 10". It also means titles must not contain characters that JSON
        // escapes.
        if (request.body.find("Paper Title: " + title + "\\n") != std::string::npos) {
          ++requests_[title];
          response.set_content(body, "application/json");
          return;
        }
      }
      // Reached when no registered title occurs in the request.
      response.status = 404;
    });
    server_.start();
  }

  void answer(const std::string& title, const std::string& body) {
    std::lock_guard lock(mutex_);
    bodies_[title] = body;
  }
  int requests(const std::string& title) const {
    std::lock_guard lock(mutex_);
    // `find` leaves the map unchanged, as a const method must; a title that was not asked for
    // counts as 0.
    auto found = requests_.find(title);
    return found == requests_.end() ? 0 : found->second;
  }
  std::string url() const { return server_.url("/api/v1/chat/completions"); }

 private:
  testing_support::TestServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int> requests_;
};

// Serves one feed body for every query.
class FeedServer {
 public:
  FeedServer() {
    server_.routes().Get("/api/query", [this](const auto&, auto& response) {
      std::lock_guard lock(mutex_);
      // The content type names no charset, so the reader has to tell the encoding from the bytes
      // themselves.
      response.set_content(feed_, "application/atom+xml");
    });
    server_.start();
  }
  void serve(std::string feed) {
    // The route reads the feed on a server thread, so replacing it needs the same lock.
    std::lock_guard lock(mutex_);
    feed_ = std::move(feed);
  }
  std::string url() const { return server_.url("/api/query"); }

 private:
  testing_support::TestServer server_;
  std::mutex mutex_;
  std::string feed_;
};

class FormatsTest : public ::testing::Test {
 protected:
  void SetUp() override { writeTextFile(path("criteria.txt"), "Anything goes.\n"); }

  // Runs the binary; without a key it stops once the papers are listed and handed on.
  testing_support::ProcessResult quorlane(std::vector<std::string> args, bool withKey) {
    testing_support::ProcessOptions options;
    options.workingDirectory = dir_;
    options.environment = {{"OPENROUTER_API_KEY", withKey ? "sk-or-test" : ""},
                           {"QUORLANE_OPENROUTER_URL", openrouter_.url()},
                           {"QUORLANE_ARXIV_API_URL", arxiv_.url()}};
    options.unset = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
    return testing_support::runProcess(QUORLANE_BINARY, args, options);
  }

  // Overwrites the previous list, so a test can call it repeatedly in the same directory.
  testing_support::ProcessResult withInput(const std::string& list, bool withKey) {
    writeTextFile(path("in.json"), list);
    return quorlane({"-input-json", "in.json", "-criteria", "criteria.txt"}, withKey);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  ScriptedOpenRouter openrouter_;
  FeedServer arxiv_;
  testing_support::ScopedTempDir tempDir_{"formats"};
  // Members are initialised in the order of their declaration, so `tempDir_` has to stand before
  // this one.
  std::string dir_ = tempDir_.path();
};

// Builds the list as the binary writes it back: four members in fixed order, with an empty text
// for a missing string and null for missing authors. The arguments are inserted without escaping,
// and `authors` is itself JSON, such as `["x"]`.
std::string paperList(const std::string& title, const std::string& abstract = "",
                      const std::string& authors = "null") {
  return R"([{"title":")" + title + R"(","abstract":")" + abstract +
         R"(","arxiv_id":"","authors":)" + authors + "}]";
}

TEST_F(FormatsTest, PaperListsAreReadMemberByMemberInDocumentOrder) {
  struct Case {
    std::string input;
    std::string written;
  };
  // A null leaves a text as it was but clears a list: after "TITLE":"a" and "title":null the title
  // is still "a", while authors end up null. In keys, the long s (U+017F) matches s, but the
  // dotted capital I (U+0130) and the dotless i (U+0131) do not match i, so those members are
  // ignored. The D after the dotless i is written `\x44` because a plain D would be read as part
  // of the hex escape before it.
  const Case cases[] = {
      // Lone surrogates, at the start, in the middle and at the end of texts, and in keys.
      {R"([{"title":"\ud800 start","abstract":"mid \uDC00 dle","arxiv_id":"end \ud83d"}])",
       R"([{"title":")" + kReplacement + R"( start","abstract":"mid )" + kReplacement +
           R"( dle","arxiv_id":"end )" + kReplacement + R"(","authors":null}])"},
      {R"([{"ti\udbfftle":"unread","title":"t","authors":["\udfff"]}])",
       paperList("t", "", "[\"" + kReplacement + "\"]")},
      {R"([{"title":"\ud83d\ude00 pair"}])", paperList("\xF0\x9F\x98\x80 pair")},
      // Repeated members: the last matching one decides, whatever its letter case.
      {R"([{"title":"a","Title":"b","title":"c"}])", paperList("c")},
      {R"([{"TITLE":"a","title":null,"authors":["x"],"Authors":null}])", paperList("a")},
      {R"([{"title":"a","TITLE":null,"authors":["x"],"authors":null}])", paperList("a")},
      // Keys match by simple case folding.
      {"[{\"ab\xC5\xBFtract\":\"long s\",\"t\xC4\xB0tle\":\"dotted\"}]", paperList("", "long s")},
      {"[{\"ARXIV_\xC4\xB1\x44\":\"dotless\",\"TitlE\":\"ascii\"}]", paperList("ascii")},
  };
  for (const auto& c : cases) {
    const auto result = withInput(c.input, false);
    EXPECT_EQ(result.exitStatus, 1) << c.input;
    // The whole file is compared, so order, spacing and the treatment of unread members all count.
    EXPECT_EQ(readTextFile(path("temp_input.json")), c.written) << c.input << "\n" << result.err;
  }
}

TEST_F(FormatsTest, AWrongKindFailsThePaperListWhereverItStands) {
  // Each input repeats the member with an acceptable value later on. That the last one decides
  // does not excuse an earlier one of the wrong kind.
  for (const char* input : {R"([{"title":1,"title":"x"}])", R"([{"Title":{},"title":"x"}])",
                            R"([{"authors":[2],"AUTHORS":null}])"}) {
    const auto result = withInput(input, false);
    EXPECT_EQ(result.exitStatus, 1) << input;
    EXPECT_NE(result.err.find("[quorlane] Failed to parse input JSON: cannot unmarshal"),
              std::string::npos)
        << result.err;
    // The list is written back only after all of it has been read, so a failure leaves no partial
    // file.
    EXPECT_FALSE(fileExists(path("temp_input.json"))) << input;
  }
}

// `content` has to be a complete JSON string literal with its quotes and escapes, because it is
// pasted in unchanged.
std::string replyWith(const std::string& content) {
  return R"({"choices":[{"message":{"role":"assistant","content":)" + content + "}}]}";
}

TEST_F(FormatsTest, RepliesAreReadAsTheirFormatAllows) {
  struct Case {
    std::string title;
    std::string body;
    std::string inReport;  // the explanation as the report shows it
  };
  const Case cases[] = {
      {"Split Emoji",
       replyWith(R"("{\"decision\": \"ACCEPT\", \"explanation\": \"Fine \\ud83d work.\"}")"),
       "Original decision: ACCEPT\nFine " + kReplacement + " work.\n"},
      {"Fenced Low",
       replyWith(R"("```json\n{\"decision\": \"REJECT\", \"explanation\": \"\\udc00 no\"}\n```")"),
       "Original decision: REJECT\n" + kReplacement + " no\n"},
      {"Unread Field",
       R"({"id":"gen-\ud800","choices":[{"message":{"content":"{\"decision\":\"ACCEPT\",)"
       R"(\"explanation\":\"unread\"}"}}]})",
       "Original decision: ACCEPT\nunread\n"},
      {"Repeated Choices",
       R"({"choices":[{"message":{"content":"REJECT a"}}],"Choices":[{"message":)"
       R"({"content":"REJECT b"}}],"choices":[{"message":{"content":"{\"decision\":)"
       R"(\"ACCEPT\",\"explanation\":\"last\"}"}}]})",
       "Original decision: ACCEPT\nlast\n"},
      {"Long S",
       "{\"choice\xC5\xBF\":[{\"me\xC5\xBF\xC5\xBF"
       "age\":{\"content\":\"{\\\"decision\\\":"
       "\\\"REJECT\\\",\\\"explanation\\\":\\\"folded\\\"}\"}}]}",
       "Original decision: REJECT\nfolded\n"},
  };
  std::string list = "[";
  for (const auto& c : cases) {
    openrouter_.answer(c.title, c.body);
    // The list starts as "[" with size 1, so the comma is left out before the first paper only.
    list += std::string(list.size() > 1 ? "," : "") + R"({"title":")" + c.title +
            R"(","arxiv_id":"1"})";
  }
  const auto result = withInput(list + "]", true);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const std::string report = readTextFile(path("papers.md"));
  for (const auto& c : cases) {
    // One request for each paper: the first reply has to be understood, without asking again.
    EXPECT_EQ(openrouter_.requests(c.title), 1) << c.title;
    const auto section = report.find("## [" + c.title + "]");
    ASSERT_NE(section, std::string::npos) << c.title << "\n" << report;
    // The search starts at the paper's own heading, so the same text further up in the report
    // cannot satisfy it.
    EXPECT_NE(report.find("**Decision Explanation:**\n" + c.inReport, section), std::string::npos)
        << c.title << "\n"
        << report;
  }
  // Accepted papers stand before the "# Rejected Papers" heading and rejected ones after it, so
  // the position shows how the verdict was filed.
  EXPECT_LT(report.find("## [Split Emoji]"), report.find("# Rejected Papers"));
  EXPECT_GT(report.find("## [Fenced Low]"), report.find("# Rejected Papers"));
}

// An ASCII text in UTF-16 little-endian, with or without its byte-order mark.
std::string utf16(std::string_view ascii, bool byteOrderMark) {
  // FF FE is the byte-order mark of little-endian UTF-16.
  std::string out = byteOrderMark ? "\xFF\xFE" : "";
  for (char c : ascii) {
    // The braces build a string of two characters, the second a zero byte: "<" becomes 3C 00. This
    // conversion is only right for ASCII.
    out += std::string{c, '\0'};
  }
  return out;
}

// The declaration is put directly in front, as XML allows nothing before it. An empty argument
// gives a feed without one.
std::string feed(const std::string& declaration) {
  return declaration +
         "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><id>http://arxiv.org/abs/1</id>"
         "<title>Feed Paper</title><summary>s</summary></entry></feed>\n";
}

TEST_F(FormatsTest, FeedsMustBeUtf8Xml10) {
  struct Case {
    std::string name;
    std::string body;
    std::string cause;  // after "arXiv fetch failed: failed to parse response: "; empty: read
  };
  // "1.0x" shows that the version is compared as a whole and not just by its beginning. The last
  // case has neither a mark nor a declaration, so UTF-16 can be recognised only by the zero bytes
  // between the characters.
  const Case cases[] = {
      {"1.0", feed("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"), ""},
      {"no declaration", feed(""), ""},
      {"1.1", feed("<?xml version=\"1.1\"?>"), "unsupported XML version \"1.1\""},
      {"2.0", feed("<?xml version=\"2.0\"?>"), "unsupported XML version \"2.0\""},
      {"1.0x", feed("<?xml version=\"1.0x\"?>"), "unsupported XML version \"1.0x\""},
      {"UTF-16 with BOM", utf16(feed("<?xml version=\"1.0\"?>"), true), "the document is UTF-16"},
      {"UTF-16 without BOM", utf16(feed(""), false), "the document is UTF-16"},
  };
  for (const auto& c : cases) {
    arxiv_.serve(c.body);
    const auto result = quorlane(
        {"-search", "cs.AI", "-start", "20240101", "-end", "20240131", "-criteria", "criteria.txt"},
        false);
    // No key is given, so a feed that was read also ends with status 1; the two outcomes are told
    // apart by the messages below.
    EXPECT_EQ(result.exitStatus, 1) << c.name;
    if (c.cause.empty()) {
      EXPECT_NE(result.err.find("Retrieved 1 papers from arXiv\n"), std::string::npos)
          << c.name << "\n"
          << result.err;
      EXPECT_NE(readTextFile(path("papers.json")).find("\"title\":\"Feed Paper\""),
                std::string::npos)
          << c.name;
    } else {
      EXPECT_NE(
          result.err.find("[quorlane] arXiv fetch failed: failed to parse response: " + c.cause),
          std::string::npos)
          << c.name << "\n"
          << result.err;
    }
    // Otherwise the file from one case would still be there for the next, and its title check
    // could pass on old content.
    std::remove(path("papers.json").c_str());
  }
}

}  // namespace
}  // namespace quorlane
