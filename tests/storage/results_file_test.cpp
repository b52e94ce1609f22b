/*
 * Checks the text of a results document and of the one-line fallback record. Encoded documents are
 * compared byte for byte with the output of the general JSON writer, then decoded and encoded
 * again to show that nothing is lost. The splice test grows a document one result at a time and
 * compares it with a full encoding after each step, so it builds on the encoder that the first
 * test checks.
 */
#include "storage/results_file.hpp"

#include "base/json_writer.hpp"

#include <gtest/gtest.h>

namespace quorlane::storage {
namespace {

// The abstract and explanation carry characters that put escaping to the test: angle brackets, an
// ampersand, quotes, a line break, a backslash and a two-byte UTF-8 letter. Votes stays unset, so
// no votes member is written.
models::Result result(std::string title, std::string decision) {
  return {.Paper = {.Title = std::move(title), .Abstract = "a <b> & \"c\"\n\\d", .ArxivID = "1"},
          .Decision = std::move(decision),
          .Explanation = "why \xC3\xA9"};
}

// A panel's record: its votes follow the explanation.
models::Result voted(std::string title, std::vector<models::Vote> votes) {
  // Votes is set even when the list is empty, so voted("x", {}) is written with an empty votes
  // array, unlike a plain result.
  models::Result r = result(std::move(title), "ACCEPT");
  r.Votes = std::move(votes);
  return r;
}

// The second vote leaves out requests and credits, to cover members that are absent rather than
// zero.
const std::vector<models::Vote> kVotes = {{"org/a", "REJECT", "No <fit>", 2, 0.00025},
                                          {"b:free", "ACCEPT", "Fits\n\\*"}};

// The same document through the general JSON writer, for comparison.
std::string writtenByJsonWriter(const models::OrganizedResults& data) {
  json::Writer w(json::Layout::indented);
  w.beginObject();
  const std::pair<const char*, const std::optional<std::vector<models::Result>>*> lists[] = {
      {"accepted", &data.Accepted}, {"rejected", &data.Rejected}, {"errors", &data.Errors}};
  for (const auto& [name, list] : lists) {
    w.key(name);
    // An unset list is written as null, an empty one as an empty array; readers can tell them
    // apart.
    if (!*list) {
      w.null();
      continue;
    }
    w.beginArray();
    for (const auto& r : **list) {
      w.beginObject().key("paper").beginObject();
      w.member("title", r.Paper.Title)
          .member("abstract", r.Paper.Abstract)
          .member("arxiv_id", r.Paper.ArxivID);
      w.endObject().member("decision", r.Decision).member("explanation", r.Explanation);
      if (r.Votes) {
        w.key("votes").beginArray();
        for (const auto& v : *r.Votes) {
          w.beginObject()
              .member("model", v.Model)
              .member("decision", v.Decision)
              .member("explanation", v.Explanation);
          // Tests whether a value is present, not whether it is nonzero: a count of 0 would still
          // be written.
          if (v.Requests) {
            w.key("requests").integer(*v.Requests);
          }
          if (v.Credits) {
            w.key("credits").number(*v.Credits);
          }
          w.endObject();
        }
        w.endArray();
      }
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
  return w.take() + "\n";
}

TEST(ResultsText, MatchesTheIndentedJsonLayout) {
  // Covers unset, empty and filled lists, and records with votes beside records without, since
  // commas and indentation depend on what stands next to what.
  const models::OrganizedResults documents[] = {
      {.Accepted = std::nullopt, .Rejected = std::nullopt, .Errors = std::nullopt},
      {.Accepted = std::vector<models::Result>{}, .Rejected = std::nullopt, .Errors = std::nullopt},
      {.Accepted = std::vector{result("a", "ACCEPT"), result("b", "ACCEPT")},
       .Rejected = std::vector<models::Result>{},
       .Errors = std::vector{result("c", "x")}},
      {.Accepted = std::vector{voted("v", kVotes), result("w", "ACCEPT"), voted("x", {})},
       .Rejected = std::nullopt,
       .Errors = std::vector{voted("y", {kVotes[0]})}},
  };
  for (const auto& data : documents) {
    EXPECT_EQ(encodeResults(data).text, writtenByJsonWriter(data));
  }
}

TEST(ResultsText, VotesReadBackFromTheResultsFileAndTheFallbackLine) {
  const models::OrganizedResults data{.Accepted = std::vector{voted("v", kVotes)},
                                      .Rejected = std::vector{result("r", "REJECT")},
                                      .Errors = std::vector<models::Result>{}};
  const std::string text = encodeResults(data).text;
  auto read = decodeResults(text);
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_TRUE(read->Accepted->front().Votes.has_value());
  EXPECT_EQ(read->Accepted->front().Votes->at(1).Model, "b:free");
  EXPECT_EQ(read->Accepted->front().Votes->at(1).Explanation, "Fits\n\\*");
  EXPECT_EQ(read->Accepted->front().Votes->at(0).Requests, 2);
  // Compared exactly: the number is written with enough digits to read back as the same double.
  EXPECT_EQ(read->Accepted->front().Votes->at(0).Credits, 0.00025);
  EXPECT_EQ(read->Accepted->front().Votes->at(1).Requests, std::nullopt);
  EXPECT_FALSE(read->Rejected->front().Votes.has_value());
  EXPECT_EQ(encodeResults(*read).text, text) << "a rewrite keeps every vote";

  const std::string line = encodeResultLine(data.Accepted->front());
  EXPECT_NE(line.find(R"("explanation":"why é","votes":[{"model":"org/a","decision":"REJECT",)"
                      R"("explanation":"No \u003cfit\u003e","requests":2,"credits":0.00025},)"
                      R"({"model":"b:free",)"),
            std::string::npos)
      << line;
  // The encoded line ends in a line break, which is cut off before decoding; the comparison below
  // has it again.
  auto back = decodeResultLine(line.substr(0, line.size() - 1));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(encodeResultLine(*back), line);
}

// The text changes through splices alone, while data grows beside it as the reference. The order
// of results covers a first entry in an empty list (one), a first entry in a null list (two, four)
// and an entry after others (three, five).
TEST(ResultsText, SplicingAResultGivesTheEncodingOfTheGrownDocument) {
  models::OrganizedResults data{
      .Accepted = std::nullopt, .Rejected = std::vector<models::Result>{}, .Errors = std::nullopt};
  ResultsText doc = encodeResults(data);
  const models::Result filed[] = {result("one", "REJECT"), result("two", "ACCEPT"),
                                  voted("three", kVotes), result("four", "ERROR"),
                                  result("five", "ACCEPT")};
  for (const auto& r : filed) {
    const ListName list = listFor(r.Decision);
    auto& target = list == ListName::accepted   ? data.Accepted
                   : list == ListName::rejected ? data.Rejected
                                                : data.Errors;
    // Filing into an unset list creates it, just as the splice has to turn null into an array.
    if (!target) {
      target.emplace();
    }
    target->push_back(r);
    // The splice is worked out from the text as it stands and fits that state alone, so it is
    // applied before the next one is made.
    applySplice(doc, appendSplice(doc, list, r));
    const ResultsText expected = encodeResults(data);
    // Stops at the first difference, because later splices start from this text and would fail in
    // its wake.
    ASSERT_EQ(doc.text, expected.text) << r.Paper.Title;
    // The list positions have to move with the text: an entry added to accepted pushes rejected
    // and errors further back, and the next splice starts from these values.
    EXPECT_EQ(doc.listBegin, expected.listBegin);
    EXPECT_EQ(doc.listEnd, expected.listEnd);
  }
}

// Case and surrounding spaces count. A word that is not exactly ACCEPT or REJECT, the empty one
// included, goes to errors, so an odd decision is still filed somewhere.
TEST(ResultsText, ListIsChosenByTheExactDecisionWord) {
  const std::pair<const char*, ListName> cases[] = {
      {"ACCEPT", ListName::accepted}, {"REJECT", ListName::rejected}, {"ERROR", ListName::errors},
      {"accept", ListName::errors},   {"", ListName::errors},         {" ACCEPT", ListName::errors},
      {"REJECT ", ListName::errors},  {"Reject", ListName::errors},
  };
  for (const auto& [decision, list] : cases) {
    EXPECT_EQ(listFor(decision), list) << '"' << decision << '"';
  }
}

// Line breaks inside the fields become escapes, so the one real line break is the last character
// and a record can be read back as a single line.
TEST(FallbackLine, IsOneCompactLineWithHtmlSafeEscapes) {
  models::Result r{.Paper = {.Title = "T <1>\n2", .Abstract = "A & \"B\"", .ArxivID = "2401.1"},
                   .Decision = "ERROR",
                   .Explanation = "\\*bold\\*\r\n"};
  EXPECT_EQ(encodeResultLine(r),
            R"({"paper":{"title":"T \u003c1\u003e\n2","abstract":"A \u0026 \"B\"",)"
            R"("arxiv_id":"2401.1"},"decision":"ERROR","explanation":"\\*bold\\*\r\n"})"
            "\n");
}

}  // namespace
}  // namespace quorlane::storage
