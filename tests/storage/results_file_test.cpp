/*
 * Checks the text form of results: the indented document with its three lists, and the one-line
 * record used for appending. Encoded text is compared with a second writer built on json::Writer,
 * with literal strings, and with itself after decoding and encoding again. Splicing is held to the
 * same standard: a document grown record by record must equal one encoded from the full data,
 * offsets included. Optional members such as votes, score and doi must be absent from the text
 * when unset and come back unset.
 */
#include "storage/results_file.hpp"

#include "base/json_writer.hpp"

#include <gtest/gtest.h>

namespace quorlane::storage {
namespace {

models::Result result(std::string title, std::string decision) {
  // The abstract mixes what JSON has to escape (a quote, a line break, a backslash) with the <, >
  // and & that are escaped for HTML. The explanation ends in a two-byte UTF-8 letter, which must
  // stay as it is.
  return {.paper = {.title = std::move(title), .abstract = "a <b> & \"c\"\n\\d", .arxivId = "1"},
          .decision = std::move(decision),
          .explanation = "why \xC3\xA9"};
}

// A panel's record: its votes follow the explanation.
models::Result voted(std::string title, std::vector<models::Vote> votes) {
  models::Result r = result(std::move(title), "ACCEPT");
  r.votes = std::move(votes);
  return r;
}

// The first vote has a request count and a cost, the second has neither, so both forms of a vote
// are covered.
const std::vector<models::Vote> kVotes = {{"org/a", "REJECT", "No <fit>", 2, 0.00025},
                                          {"b:free", "ACCEPT", "Fits\n\\*"}};

// The same document through the general JSON writer, for comparison.
std::string writtenByJsonWriter(const models::OrganizedResults& data) {
  // This writer knows the votes but not score, doi, url, year or record_id. Documents compared
  // through it must leave those unset, as result() and voted() do.
  json::Writer w(json::Layout::indented);
  w.beginObject();
  const std::pair<const char*, const std::optional<std::vector<models::Result>>*> lists[] = {
      {"accepted", &data.accepted}, {"rejected", &data.rejected}, {"errors", &data.errors}};
  for (const auto& [name, list] : lists) {
    w.key(name);
    // An absent list is written as null, while one that is present but empty becomes [] further
    // down.
    if (!*list) {
      w.null();
      continue;
    }
    w.beginArray();
    for (const auto& r : **list) {
      w.beginObject().key("paper").beginObject();
      w.member("title", r.paper.title)
          .member("abstract", r.paper.abstract)
          .member("arxiv_id", r.paper.arxivId);
      w.endObject().member("decision", r.decision).member("explanation", r.explanation);
      // The test is for presence, not for content: a record with an empty set of votes still gets
      // "votes": [].
      if (r.votes) {
        w.key("votes").beginArray();
        for (const auto& v : *r.votes) {
          w.beginObject()
              .member("model", v.model)
              .member("decision", v.decision)
              .member("explanation", v.explanation);
          if (v.requests) {
            w.key("requests").integer(*v.requests);
          }
          if (v.credits) {
            w.key("credits").number(*v.credits);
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
  // The results file ends in a line break, which the JSON writer does not add by itself.
  return w.take() + "\n";
}

TEST(ResultsText, MatchesTheIndentedJsonLayout) {
  // Between them the documents have absent, empty and filled lists, one record and several, and
  // records without votes, with an empty set of votes and with some. Each case changes where
  // commas, brackets and line breaks go.
  const models::OrganizedResults documents[] = {
      {.accepted = std::nullopt, .rejected = std::nullopt, .errors = std::nullopt},
      {.accepted = std::vector<models::Result>{}, .rejected = std::nullopt, .errors = std::nullopt},
      {.accepted = std::vector{result("a", "ACCEPT"), result("b", "ACCEPT")},
       .rejected = std::vector<models::Result>{},
       .errors = std::vector{result("c", "x")}},
      {.accepted = std::vector{voted("v", kVotes), result("w", "ACCEPT"), voted("x", {})},
       .rejected = std::nullopt,
       .errors = std::vector{voted("y", {kVotes[0]})}},
  };
  for (const auto& data : documents) {
    EXPECT_EQ(encodeResults(data).text, writtenByJsonWriter(data));
  }
}

TEST(ResultsText, VotesReadBackFromTheResultsFileAndTheFallbackLine) {
  const models::OrganizedResults data{.accepted = std::vector{voted("v", kVotes)},
                                      .rejected = std::vector{result("r", "REJECT")},
                                      .errors = std::vector<models::Result>{}};
  const std::string text = encodeResults(data).text;
  auto read = decodeResults(text);
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_TRUE(read->accepted->front().votes.has_value());
  EXPECT_EQ(read->accepted->front().votes->at(1).model, "b:free");
  EXPECT_EQ(read->accepted->front().votes->at(1).explanation, "Fits\n\\*");
  EXPECT_EQ(read->accepted->front().votes->at(0).requests, 2);
  EXPECT_EQ(read->accepted->front().votes->at(0).credits, 0.00025);
  // A vote without a count must read back as having none, not as zero.
  EXPECT_EQ(read->accepted->front().votes->at(1).requests, std::nullopt);
  EXPECT_FALSE(read->rejected->front().votes.has_value());
  EXPECT_EQ(encodeResults(*read).text, text) << "a rewrite keeps every vote";

  const std::string line = encodeResultLine(data.accepted->front());
  EXPECT_NE(line.find(R"("explanation":"why é","votes":[{"model":"org/a","decision":"REJECT",)"
                      R"("explanation":"No \u003cfit\u003e","requests":2,"credits":0.00025},)"
                      R"({"model":"b:free",)"),
            std::string::npos)
      << line;
  // encodeResultLine() ends the record with a line break. The decoder is given the line without
  // it, as it would be after splitting a file into lines.
  auto back = decodeResultLine(line.substr(0, line.size() - 1));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(encodeResultLine(*back), line);
}

TEST(ResultsText, ScoresReadBackInTheirShortestForm) {
  models::Result scored = voted("s", kVotes);
  scored.score = 0.1 + 0.2;  // 0.30000000000000004, which 0.3 would not read back as
  models::Result whole = result("w", "REJECT");
  // A score of zero is a real score. It must be written as 0 and read back as 0.0, while the
  // record after it has no score and must keep none.
  whole.score = 0;
  const models::OrganizedResults data{.accepted = std::vector{scored},
                                      .rejected = std::vector{whole, result("r", "REJECT")},
                                      .errors = std::vector<models::Result>{}};
  const std::string text = encodeResults(data).text;
  // The score stands between the explanation and the votes. In a record without votes it is the
  // last member, so no comma may follow it, as the next check shows.
  EXPECT_NE(text.find("\",\n      \"score\": 0.30000000000000004,\n      \"votes\": ["),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"score\": 0\n    }"), std::string::npos) << text;
  auto read = decodeResults(text);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->accepted->front().score, 0.1 + 0.2);
  EXPECT_EQ(read->rejected->at(0).score, 0.0);
  EXPECT_EQ(read->rejected->at(1).score, std::nullopt);
  EXPECT_EQ(encodeResults(*read).text, text);

  const std::string line = encodeResultLine(scored);
  EXPECT_NE(line.find(R"("explanation":"why é","score":0.30000000000000004,"votes":[)"),
            std::string::npos)
      << line;
  auto back = decodeResultLine(line.substr(0, line.size() - 1));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->score, 0.1 + 0.2);
}

TEST(ResultsText, SplicingAResultGivesTheEncodingOfTheGrownDocument) {
  // The start has two absent lists and an empty one, so the filings below meet each situation:
  // "one" goes into [], "two" and "four" turn a null into a list, and "three" and "five" follow a
  // record already there.
  models::OrganizedResults data{
      .accepted = std::nullopt, .rejected = std::vector<models::Result>{}, .errors = std::nullopt};
  ResultsText doc = encodeResults(data);
  const models::Result filed[] = {result("one", "REJECT"), result("two", "ACCEPT"),
                                  voted("three", kVotes), result("four", "ERROR"),
                                  result("five", "ACCEPT")};
  for (const auto& r : filed) {
    const ListName list = listFor(r.decision);
    auto& target = list == ListName::accepted   ? data.accepted
                   : list == ListName::rejected ? data.rejected
                                                : data.errors;
    if (!target) {
      target.emplace();
    }
    target->push_back(r);
    // The splice is worked out from the document as it stands and applied at once. Its offsets
    // would not fit after another change, so splices cannot be collected and applied later.
    applySplice(doc, appendSplice(doc, list, r));
    const ResultsText expected = encodeResults(data);
    // Each step builds on the text of the one before, so the test stops at the first difference.
    ASSERT_EQ(doc.text, expected.text) << r.paper.title;
    // The next splice depends on these offsets. Growing the accepted list also moves the two lists
    // behind it, so "five" checks that their bounds were shifted as well.
    EXPECT_EQ(doc.listBegin, expected.listBegin);
    EXPECT_EQ(doc.listEnd, expected.listEnd);
  }
}

TEST(ResultsText, ListIsChosenByTheExactDecisionWord) {
  // Only the exact words ACCEPT and REJECT choose their lists. Other case, a space before or
  // after, or no word at all puts the record among the errors, so an unclear answer does not pass
  // as a verdict.
  const std::pair<const char*, ListName> cases[] = {
      {"ACCEPT", ListName::accepted}, {"REJECT", ListName::rejected}, {"ERROR", ListName::errors},
      {"accept", ListName::errors},   {"", ListName::errors},         {" ACCEPT", ListName::errors},
      {"REJECT ", ListName::errors},  {"Reject", ListName::errors},
  };
  for (const auto& [decision, list] : cases) {
    EXPECT_EQ(listFor(decision), list) << '"' << decision << '"';
  }
}

TEST(FallbackLine, IsOneCompactLineWithHtmlSafeEscapes) {
  models::Result r{.paper = {.title = "T <1>\n2", .abstract = "A & \"B\"", .arxivId = "2401.1"},
                   .decision = "ERROR",
                   .explanation = "\\*bold\\*\r\n"};
  // Line breaks inside the fields are written as the characters \n and \r\n, so the one real line
  // break is at the end. A reader can therefore split the file by lines before it decodes
  // anything.
  EXPECT_EQ(encodeResultLine(r),
            R"({"paper":{"title":"T \u003c1\u003e\n2","abstract":"A \u0026 \"B\"",)"
            R"("arxiv_id":"2401.1"},"decision":"ERROR","explanation":"\\*bold\\*\r\n"})"
            "\n");
}

TEST(ResultsText, ThePaperMembersOfAnImportedListOnlyWhenPresent) {
  models::Result plain{.paper = {.title = "T", .abstract = "A", .arxivId = "1"},
                       .decision = "ACCEPT",
                       .explanation = "E"};
  // Unset members leave no key behind, not even a null, so papers without them keep the shorter
  // form.
  EXPECT_EQ(encodeResultLine(plain),
            R"({"paper":{"title":"T","abstract":"A","arxiv_id":"1"},"decision":"ACCEPT",)"
            R"("explanation":"E"})"
            "\n");
  models::Result imported = plain;
  imported.paper.doi = "10.1/<x>";
  imported.paper.url = "https://e.org";
  imported.paper.year = 2020;
  imported.paper.recordId = "r1";
  // The added members follow arxiv_id inside the paper, in a fixed order. The year is a number
  // without quotes, and the doi is escaped like any other text.
  EXPECT_EQ(encodeResultLine(imported),
            R"({"paper":{"title":"T","abstract":"A","arxiv_id":"1","doi":"10.1/\u003cx\u003e",)"
            R"("url":"https://e.org","year":2020,"record_id":"r1"},"decision":"ACCEPT",)"
            R"("explanation":"E"})"
            "\n");
  const ResultsText doc =
      encodeResults({.accepted = std::vector{imported}, .rejected = {}, .errors = {}});
  EXPECT_NE(
      doc.text.find("        \"arxiv_id\": \"1\",\n        \"doi\": \"10.1/\\u003cx\\u003e\",\n"
                    "        \"url\": \"https://e.org\",\n        \"year\": 2020,\n"
                    "        \"record_id\": \"r1\"\n      },\n"),
      std::string::npos)
      << doc.text;
  for (const auto& text : {doc.text, encodeResultLine(imported)}) {
    // The indented document has a line break after its first brace and the compact record does
    // not, which is enough to choose the decoder for each text.
    const auto back = text.starts_with("{\n")
                          ? decodeResults(text).value().accepted->front()
                          : decodeResultLine(text.substr(0, text.size() - 1)).value();
    EXPECT_EQ(back.paper.doi, "10.1/<x>");
    EXPECT_EQ(back.paper.url, "https://e.org");
    EXPECT_EQ(back.paper.year, 2020);
    EXPECT_EQ(back.paper.recordId, "r1");
  }
}

}  // namespace
}  // namespace quorlane::storage
