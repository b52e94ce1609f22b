// The announcement feed in its RSS 2.0 and Atom forms, and what a daily reader keeps of it.
#include "arxiv/announcement.hpp"

#include "arxiv/feed_decoder.hpp"
#include "process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlane::arxiv {
namespace {

using testing::ElementsAre;

// Slices the document into runs of `size` bytes, so a 30-byte text with size 13 arrives as 13, 13
// and 4 bytes; substr shortens the last one. `size` must not be zero unless the document is empty,
// or the loop would never advance. The first piece the decoder refuses ends the run with that
// error.
Result<std::vector<Paper>> decodeInPieces(std::string_view document, std::size_t size,
                                          FeedForm form = FeedForm::announcement) {
  TRY_ASSIGN(auto decoder, FeedDecoder::create(form));
  for (std::size_t at = 0; at < document.size(); at += size) {
    TRY(decoder.feed(document.substr(at, size)));
  }
  return decoder.finish();
}

// Decodes in a single piece. A failure is recorded but does not stop the calling test, which gets
// an empty list instead, so callers check the size before they index into the result.
std::vector<Paper> decodeOk(std::string_view document, FeedForm form = FeedForm::announcement) {
  auto papers = decodeInPieces(document, document.size(), form);
  EXPECT_TRUE(papers) << papers.error().message();
  return papers ? *papers : std::vector<Paper>{};
}

std::vector<std::string> namesOf(const Paper& paper) {
  std::vector<std::string> names;
  for (const Author& author : paper.authors) {
    names.push_back(author.name);
  }
  return names;
}

struct Expected {
  std::string id;
  std::string type;
  std::string title;
  std::string abstract;
  std::vector<std::string> authors;
};

// One table serves both the RSS and the Atom fixture, in feed order, so the two forms must decode
// to the same values. The name with the two hex escapes is split after \xB6 because the d and e
// that follow are hex digits too and would be read as part of the escape.
const std::vector<Expected> kItems = {
    {"http://arxiv.org/abs/2601.01234v1",
     "new",
     "Sparse Mixtures for Planning",
     "We study sparse mixtures of experts for long-horizon planning & show that <5% of the "
     "experts suffice.",
     {"Ada Lovelace", "Alan Turing"}},
    {"http://arxiv.org/abs/2601.01240v1",
     "new",
     "Calibrated Abstention in Language Models",
     "A model that may abstain\nanswers fewer questions, but more of them correctly.",
     {"Grace Hopper"}},
    {"http://arxiv.org/abs/2601.00987v1",
     "cross",
     "Robust Reward Models under Distribution Shift",
     "Reward models fail quietly when the prompts drift.",
     {"Emmy Noether",
      "Kurt G\xC3\xB6"
      "del",
      "John von Neumann"}},
    {"http://arxiv.org/abs/2512.04321v3",
     "replace",
     "Planning with Learned Heuristics (Revised)",
     "We revise our heuristics.",
     {"Herbert Simon"}},
    {"http://arxiv.org/abs/cs/0112017v4",
     "replace-cross",
     "Old Style Identifiers Still Matter",
     "A cross-listed paper in a new version.",
     {"Alonzo Church"}},
    {"http://arxiv.org/abs/2601.01301v1",
     "new",
     "A Paper Without an Abstract",
     "",
     {"Claude Shannon"}},
};

class AnnouncementForm : public testing::TestWithParam<std::string> {};

// The size check is an ASSERT because the loop indexes kItems by the position of the decoded
// paper; a longer list would read past the table.
TEST_P(AnnouncementForm, EveryItemGivesItsIdTitleAbstractAuthorsAndType) {
  const std::string document = testing_support::readFixture("announcement/" + GetParam());
  const std::vector<Paper> papers = decodeOk(document);
  ASSERT_EQ(papers.size(), kItems.size());
  for (std::size_t i = 0; i < papers.size(); ++i) {
    SCOPED_TRACE(kItems[i].id);
    EXPECT_EQ(papers[i].id, kItems[i].id);
    EXPECT_EQ(papers[i].announceType, kItems[i].type);
    EXPECT_EQ(papers[i].title, kItems[i].title);
    EXPECT_EQ(papers[i].summary, kItems[i].abstract);
    EXPECT_EQ(namesOf(papers[i]), kItems[i].authors);
  }
  // Size 1 puts a boundary between every two bytes, inside tags, entities and the two-byte letter
  // in one author's name. The result must equal the whole-document decode, which shows that the
  // decoder carries its state across calls to feed.
  for (std::size_t size : {1, 13, 4096}) {
    auto pieces = decodeInPieces(document, size);
    ASSERT_TRUE(pieces) << pieces.error().message();
    EXPECT_EQ(*pieces, papers) << "pieces of " << size;
  }
}

// The same two files decoded with the other form. RSS gives an empty list and no error, while Atom
// still gives its entries, but without the announcement's extra handling.
TEST_P(AnnouncementForm, TheQueryFormReadsNoAnnouncementItems) {
  // The query API's reply has no channel, and its entries' times must read; the announcement's
  // are neither looked for nor read.
  const std::string document = testing_support::readFixture("announcement/" + GetParam());
  auto papers = decodeInPieces(document, document.size(), FeedForm::query);
  if (GetParam().starts_with("rss")) {
    ASSERT_TRUE(papers) << papers.error().message();
    EXPECT_TRUE(papers->empty());
  } else {
    ASSERT_TRUE(papers) << papers.error().message();
    ASSERT_EQ(papers->size(), kItems.size());
    EXPECT_EQ(papers->front().id, "oai:arXiv.org:2601.01234v1");
    EXPECT_EQ(papers->front().announceType, "");
  }
}

// The name function is needed because a GoogleTest parameter name may hold only letters, digits
// and underscores, and the file names contain dots, dashes and plus signs.
INSTANTIATE_TEST_SUITE_P(Fixtures, AnnouncementForm,
                         testing::Values("rss-cs.AI+cs.LG.xml", "atom-cs.AI+cs.LG.xml"),
                         [](const auto& param) {
                           return param.param.starts_with("rss-") ? "Rss" : "Atom";
                         });

// A decoding error would also give an empty list here, but decodeOk has then already recorded a
// failure, so the test passes only for feeds that decode cleanly to nothing.
TEST(Announcement, AnEmptyFeedGivesNoItems) {
  for (const char* file : {"rss-empty-weekend.xml", "atom-empty-weekend.xml"}) {
    EXPECT_TRUE(decodeOk(testing_support::readFixture(std::string("announcement/") + file)).empty())
        << file;
  }
}

// Of the four items only the two directly inside the outer channel count; the one in the nested
// channel and the one after the channel are skipped. A guid not in the oai form is kept as it
// stands, the creator text is split at commas with blank parts dropped, and a description holding
// only the announce line leaves an empty summary.
TEST(Announcement, ItemsWithoutTheUsualMarksKeepWhatTheyHave) {
  const std::string document =
      "<rss><channel><item><guid>2601.00001v2</guid><description>Just the abstract.</description>"
      "<dc:creator xmlns:dc=\"http://purl.org/dc/elements/1.1/\"> , A. One,,B. Two </dc:creator>"
      "</item><item><guid>oai:arXiv.org:2601.00002v1</guid><description>arXiv:2601.00002v1 "
      "Announce Type: cross</description></item><channel><item><guid>nested</guid></item>"
      "</channel></channel><item><guid>outside the channel</guid></item></rss>";
  const std::vector<Paper> papers = decodeOk(document);
  ASSERT_EQ(papers.size(), 2u);
  EXPECT_EQ(papers[0].id, "2601.00001v2");
  EXPECT_EQ(papers[0].summary, "Just the abstract.");
  EXPECT_EQ(papers[0].announceType, "");
  EXPECT_THAT(namesOf(papers[0]), ElementsAre("A. One", "B. Two"));
  EXPECT_EQ(papers[1].announceType, "cross") << "taken from the description";
  EXPECT_EQ(papers[1].summary, "");
}

// The fixture holds three new items, one cross, one replace and one replace-cross. Without
// replacements 3 + 1 = 4 papers stay, in feed order; with them 3 + 1 + 2 = 6.
TEST(Announcement, ADailyReaderKeepsNewAndCrossAndWithReplacementsTheReplacedToo) {
  const std::vector<Paper> items =
      decodeOk(testing_support::readFixture("announcement/rss-cs.AI+cs.LG.xml"));
  const Announcement daily = keepAnnounced(items, false);
  std::vector<std::string> ids;
  for (const Paper& paper : daily.papers) {
    ids.push_back(paper.id);
  }
  EXPECT_THAT(
      ids, ElementsAre("http://arxiv.org/abs/2601.01234v1", "http://arxiv.org/abs/2601.01240v1",
                       "http://arxiv.org/abs/2601.00987v1", "http://arxiv.org/abs/2601.01301v1"));
  EXPECT_EQ(daily.fresh, 3u);
  EXPECT_EQ(daily.cross, 1u);
  // The counts cover what was kept, not what the feed held: it has two replacements, yet this is 0
  // when they are left out.
  EXPECT_EQ(daily.replaced, 0u);

  const Announcement all = keepAnnounced(items, true);
  EXPECT_EQ(all.papers.size(), 6u);
  EXPECT_EQ(all.replaced, 2u) << "replace and replace-cross";

  // An empty or unknown type is dropped even when replacements are wanted, so only the known types
  // get through.
  std::vector<Paper> odd(2);
  odd[0].announceType = "";
  odd[1].announceType = "withdrawn";
  EXPECT_TRUE(keepAnnounced(odd, true).papers.empty());
}

// The element is matched with or without its namespace prefix, and blanks around the number are
// allowed, so " 7\n" reads as 7. Text that is no number, or the element inside an entry, leaves
// the total unset without failing the decode.
TEST(QueryFeed, TotalResultsIsReadFromTheFeedHead) {
  struct Case {
    std::string head;
    std::optional<std::int64_t> total;
  };
  const Case cases[] = {
      {"<opensearch:totalResults xmlns:opensearch=\"http://a9.com/-/spec/opensearch/1.1/\">"
       "214881</opensearch:totalResults>",
       214881},
      {"<totalResults> 7\n</totalResults>", 7},
      {"<totalResults>many</totalResults>", std::nullopt},
      {"<entry><totalResults>5</totalResults></entry>", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto decoder = FeedDecoder::create();
    ASSERT_TRUE(decoder);
    ASSERT_TRUE(decoder->feed("<feed>" + c.head + "</feed>"));
    ASSERT_TRUE(decoder->finish());
    EXPECT_EQ(decoder->totalResults(), c.total) << c.head;
  }
}

}  // namespace
}  // namespace quorlane::arxiv
