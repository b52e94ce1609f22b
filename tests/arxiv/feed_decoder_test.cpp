/*
 * Feeds Atom documents to FeedDecoder and checks the papers or the error that come out. Each
 * document takes the same path: create a decoder, hand it the bytes in one or more pieces, then
 * call finish for the result. Captured feeds are decoded from fixture files and compared with
 * known ids, titles, authors and times. Small hand-made documents pin down which elements count,
 * how text is read and which inputs must fail. The parameterised suites take their inputs from
 * tables, so a new case is usually one more row.
 */
#include "arxiv/feed_decoder.hpp"

#include "process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorlane::arxiv {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

std::string readFixture(const std::string& name) {
  return testing_support::readFixture("arxiv/" + name);
}

// Cuts the document into pieces of size bytes; substr shortens the last one, so 10 bytes in pieces
// of 7 arrive as 7 and 3. The size must be above zero, or the loop would never advance. An empty
// document skips the loop and leaves the verdict to finish.
Result<std::vector<Paper>> decodeInPieces(std::string_view document, std::size_t size) {
  TRY_ASSIGN(auto decoder, FeedDecoder::create());
  for (std::size_t at = 0; at < document.size(); at += size) {
    TRY(decoder.feed(document.substr(at, size)));
  }
  return decoder.finish();
}

// Uses the document's own length as the piece size, so everything arrives in a single feed call.
// The lower limit of 1 keeps the step valid for an empty document.
Result<std::vector<Paper>> decode(std::string_view document) {
  return decodeInPieces(document, std::max<std::size_t>(document.size(), 1));
}

// Wraps the children in a root that declares the Atom and arxiv prefixes, so that a case may use
// arxiv:affiliation without declaring it. The children are inserted as they are, without escaping,
// which lets a case pass in broken markup.
std::string atomFeed(const std::string& children) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<feed xmlns=\"http://www.w3.org/2005/Atom\" "
         "xmlns:arxiv=\"http://arxiv.org/schemas/atom\">\n" +
         children + "</feed>\n";
}

// For documents that must decode. A failure is recorded with the decoder's message and an empty
// list is returned, since a function with a return value can't use the ASSERT macros. The test
// then goes on, so callers check the size before they index into the list.
std::vector<Paper> decodeOk(const std::string& document) {
  auto papers = decode(document);
  EXPECT_TRUE(papers) << papers.error().message();
  return papers ? *papers : std::vector<Paper>{};
}

std::vector<std::string> idsOf(const std::vector<Paper>& papers) {
  std::vector<std::string> ids;
  for (const Paper& paper : papers) {
    ids.push_back(paper.id);
  }
  return ids;
}

std::vector<std::string> namesOf(const Paper& paper) {
  std::vector<std::string> names;
  for (const Author& author : paper.authors) {
    names.push_back(author.name);
  }
  return names;
}

// --- Real captured feeds -------------------------------------------------------------------

struct FixtureCase {
  std::string file;
  // The expected ids in feed order, version suffix included. An empty list means that the feed
  // must decode successfully to no papers.
  std::vector<std::string> ids;
};

// Built on the first call and kept, so the reference stays valid for the whole run. The HTTP 400
// capture is listed like the others: its error arrives as an ordinary entry whose id is an error
// address, and the decoder is expected to return it as a paper.
const std::vector<FixtureCase>& fixtureCases() {
  static const std::vector<FixtureCase> kCases = {
      {"feed-10-entries-q-testing-2026.xml",
       {"http://arxiv.org/abs/2202.12139v1", "http://arxiv.org/abs/2405.13786v1",
        "http://arxiv.org/abs/2005.14124v2", "http://arxiv.org/abs/2204.08348v3",
        "http://arxiv.org/abs/2302.03287v3", "http://arxiv.org/abs/1202.4527v1",
        "http://arxiv.org/abs/2503.05378v2", "http://arxiv.org/abs/1205.1866v1",
        "http://arxiv.org/abs/2502.07719v2", "http://arxiv.org/abs/1812.11470v1"}},
      {"feed-10-entries-q-testing-start10-2026.xml",
       {"http://arxiv.org/abs/2403.16981v2", "http://arxiv.org/abs/2004.03322v1",
        "http://arxiv.org/abs/1912.09881v1", "http://arxiv.org/abs/2406.19956v3",
        "http://arxiv.org/abs/1912.04900v1", "http://arxiv.org/abs/2301.05651v1",
        "http://arxiv.org/abs/1605.01097v1", "http://arxiv.org/abs/2301.13615v1",
        "http://arxiv.org/abs/2407.18756v1", "http://arxiv.org/abs/2202.06271v1"}},
      {"feed-2-entries-legacy-multiline-titles-2016.xml",
       {"http://arxiv.org/abs/1111.2011v2", "http://arxiv.org/abs/cond-mat/0607501v2"}},
      {"feed-1-entry-affiliations-astro-ph-0601001-2026.xml",
       {"http://arxiv.org/abs/astro-ph/0601001v1"}},
      {"feed-1-entry-of-2-ids-requested-non-ascii-2026.xml", {"http://arxiv.org/abs/1707.08567v1"}},
      {"error-http400-incorrect-id-format-abc-2026.xml",
       {"https://arxiv.org/api/errors#incorrect_id_format_for_abc"}},
      {"feed-0-entries-id-list-0000.0000-2026.xml", {}},
      {"feed-0-entries-search-query-difference-map-2026-09.xml", {}},
  };
  return kCases;
}

class RealFeed : public testing::TestWithParam<FixtureCase> {};

TEST_P(RealFeed, DecodesEveryEntryInFeedOrder) {
  auto papers = decodeOk(readFixture(GetParam().file));
  // Compares whole vectors, so a missing, additional or reordered entry fails the test.
  EXPECT_EQ(idsOf(papers), GetParam().ids);
}

TEST_P(RealFeed, DecodesAlikeWhateverSizeThePiecesArriveIn) {
  std::string document = readFixture(GetParam().file);
  auto whole = decodeOk(document);
  // Pieces of 1 byte split every tag, entity reference and multi-byte character, 7 makes the cuts
  // fall at shifting places, and 4096 resembles reading through a buffer.
  for (std::size_t size : {1, 7, 4096}) {
    auto pieces = decodeInPieces(document, size);
    ASSERT_TRUE(pieces) << pieces.error().message();
    // Compares the complete papers, not just their ids, so text lost or doubled at a cut would
    // show up in any field.
    EXPECT_EQ(*pieces, whole) << "pieces of " << size;
  }
}

// GoogleTest finds this overload through the parameter's namespace and prints the file name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const FixtureCase& c, std::ostream* os) {
  *os << c.file;
}

// "feed-2-entries-legacy.xml" becomes "feed_2_entries_legacy".
std::string testNameOf(const testing::TestParamInfo<FixtureCase>& info) {
  // Searches for the last dot because a name may contain others:
  // "feed-0-entries-id-list-0000.0000-2026.xml" must lose only its extension, giving
  // "feed_0_entries_id_list_0000_0000_2026".
  std::string name = info.param.file.substr(0, info.param.file.rfind('.'));
  for (char& c : name) {
    // GoogleTest accepts only letters, digits and underscores here. The cast is needed because
    // isalnum is undefined for negative values, which a plain char may hold.
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealFeed, testing::ValuesIn(fixtureCases()), testNameOf);

TEST(RealFeedText, TitlesKeepTheirLineBreakAndIndentation) {
  auto papers = decodeOk(readFixture("feed-2-entries-legacy-multiline-titles-2016.xml"));
  ASSERT_EQ(papers.size(), 2u);
  // The line break and the two spaces after it belong to the expected value: the decoder must hand
  // over the text as it stands, and any collapsing of white space is left to its callers.
  EXPECT_EQ(papers[0].title,
            "Quantum Criticality for Extended Nodes on a Bethe Lattice in the Large\n"
            "  Connectivity Limit");
  EXPECT_EQ(papers[1].title,
            "A striped supersolid phase and the search for deconfined quantum\n"
            "  criticality in hard-core bosons on the triangular lattice");
}

TEST(RealFeedText, SummariesKeepWhiteSpaceAtBothEnds) {
  auto papers = decodeOk(readFixture("feed-2-entries-legacy-multiline-titles-2016.xml"));
  ASSERT_EQ(papers.size(), 2u);
  // The two leading spaces here and the final line break below would both disappear if the decoder
  // trimmed its text.
  EXPECT_THAT(papers[0].summary, StartsWith("  Theoretical description of anisotropic systems,"));
  EXPECT_THAT(papers[0].summary, HasSubstr("layered\nsuperconductors"));
  EXPECT_THAT(papers[0].summary, testing::EndsWith("describing a single node.\n"));
}

TEST(RealFeedText, AuthorsComeInDocumentOrderWithTheirNamesOnly) {
  // The variable has the same name as the GoogleTest namespace. testing::Contains further down
  // still compiles, because a name before :: is looked up among namespaces and types only.
  auto testing = decodeOk(readFixture("feed-10-entries-q-testing-2026.xml"));
  ASSERT_EQ(testing.size(), 10u);
  EXPECT_EQ(testing[0].title,
            "Testing Deep Learning Models: A First Comparative Study of Multiple Testing "
            "Techniques");
  EXPECT_THAT(namesOf(testing[0]),
              ElementsAre("Mohit Kumar Ahuja", "Arnaud Gotlieb", "Helge Spieker"));
  EXPECT_THAT(namesOf(testing[1]),
              ElementsAre("Aurora Ramírez", "Mario Berrios", "José Raúl Romero", "Robert Feldt"));

  auto affiliations = decodeOk(readFixture("feed-1-entry-affiliations-astro-ph-0601001-2026.xml"));
  ASSERT_EQ(affiliations.size(), 1u);
  // Only the names may appear: affiliation text that leaked into an author would break this exact
  // match.
  EXPECT_THAT(namesOf(affiliations[0]),
              ElementsAre("Andrew Gould", "Susan Dorsher", "B. Scott Gaudi", "Andrzej Udalski"));

  // Two ids were requested but the feed holds one entry, so one paper is the correct result. Its
  // long author list also checks that none are dropped and that non-ASCII names survive.
  auto many = decodeOk(readFixture("feed-1-entry-of-2-ids-requested-non-ascii-2026.xml"));
  ASSERT_EQ(many.size(), 1u);
  EXPECT_EQ(many[0].authors.size(), 34u);
  EXPECT_EQ(many[0].authors.front().name, "Kees A. Schouhamer Immink");
  EXPECT_THAT(namesOf(many[0]), testing::Contains("Dirk Wübben"));
}

TEST(RealFeedText, EntityReferencesAreResolved) {
  auto papers = decodeOk(readFixture("feed-1-entry-affiliations-astro-ph-0601001-2026.xml"));
  ASSERT_EQ(papers.size(), 1u);
  // The ampersand here and the less-than sign below can only stand in XML text as references, so
  // finding the plain characters shows that they were resolved.
  EXPECT_THAT(papers[0].summary, HasSubstr("Gould & Morgan (2003)"));
  EXPECT_THAT(papers[0].summary, HasSubstr("V_max<17.5."));
}

TEST(RealFeedText, TimesAreReadAndAMissingOneStaysZero) {
  auto papers = decodeOk(readFixture("feed-10-entries-q-testing-2026.xml"));
  ASSERT_FALSE(papers.empty());
  EXPECT_EQ(papers[0].published, *parseRFC3339("2022-02-24T15:05:19Z"));
  EXPECT_EQ(papers[0].updated, *parseRFC3339("2022-02-24T15:05:19Z"));

  auto error = decodeOk(readFixture("error-http400-incorrect-id-format-abc-2026.xml"));
  ASSERT_EQ(error.size(), 1u);
  // The error entry has no published element. That leaves the time at zero and isn't a failure,
  // unlike an element that is present but unreadable.
  EXPECT_TRUE(error[0].published.isZero());
  EXPECT_EQ(error[0].updated, *parseRFC3339("2026-04-12T22:59:06Z"));
}

// --- Hand-made feeds -------------------------------------------------------------------------

TEST(FeedShape, AFeedWithoutEntriesGivesAnEmptyList) {
  // The invalid date sits directly under the feed, not in an entry, so it must not be parsed as a
  // time. decode is used here to tell a successful empty list from a failed decoding.
  auto papers = decode(atomFeed("<title>nothing</title><updated>not a date</updated>\n"));
  ASSERT_TRUE(papers) << papers.error().message();
  EXPECT_TRUE(papers->empty());
}

TEST(FeedShape, TheRootElementCountsAsTheFeedWhateverItsName) {
  auto papers = decodeOk("<results><entry><id>1</id></entry><entry><id>2</id></entry></results>");
  EXPECT_THAT(idsOf(papers), ElementsAre("1", "2"));
}

TEST(FeedShape, OnlyDirectEntryChildrenOfTheFeedCount) {
  // The first entry is too deep to count. The inner one must neither become a paper nor overwrite
  // its parent: the id stays "top" and the title stays empty.
  auto papers = decodeOk(atomFeed(
      "<group><entry><id>deep</id></entry></group>"
      "<entry><id>top</id><entry><id>inner</id><title>inner title</title></entry></entry>"));
  ASSERT_THAT(idsOf(papers), ElementsAre("top"));
  EXPECT_EQ(papers[0].title, "");
}

TEST(FeedShape, OnlyDirectChildrenOfAnEntryFillItsFields) {
  // The group hides a title, an id and an author, which must all be ignored. The direct author
  // still counts, but its name lies one level too deep, so the result has one author with an empty
  // name.
  auto papers = decodeOk(
      atomFeed("<entry><group><title>nested</title><id>nested</id><author><name>N</name></author>"
               "</group><title>direct</title>"
               "<author><group><name>nested</name></group></author></entry>"));
  ASSERT_EQ(papers.size(), 1u);
  EXPECT_EQ(papers[0].title, "direct");
  EXPECT_EQ(papers[0].id, "");
  EXPECT_THAT(namesOf(papers[0]), ElementsAre(""));
}

TEST(FeedShape, ElementsMatchByLocalNameInAnyNamespace) {
  // Mixes the Atom prefix, a foreign prefix and no prefix at all. The foreign title and the
  // foreign entry must be taken as if they were Atom elements.
  auto papers = decodeOk(
      "<a:feed xmlns:a=\"http://www.w3.org/2005/Atom\" xmlns:o=\"urn:other\">"
      "<a:entry><a:id>1</a:id><o:title>other</o:title><author><a:name>A</a:name></author>"
      "</a:entry><o:entry><id>2</id></o:entry></a:feed>");
  ASSERT_THAT(idsOf(papers), ElementsAre("1", "2"));
  EXPECT_EQ(papers[0].title, "other");
  EXPECT_THAT(namesOf(papers[0]), ElementsAre("A"));
}

TEST(FeedShape, AnAuthorWithoutNameGivesAnEmptyName) {
  auto papers = decodeOk(
      atomFeed("<entry><author><name>First</name></author><author><arxiv:affiliation>X"
               "</arxiv:affiliation></author><author><name>Third</name></author></entry>"));
  ASSERT_EQ(papers.size(), 1u);
  // The nameless author keeps its place, so positions in the list still match the document.
  EXPECT_THAT(namesOf(papers[0]), ElementsAre("First", "", "Third"));
}

TEST(FeedShape, AnEntryWithoutTimesHasZeroTimes) {
  auto papers = decodeOk(atomFeed("<entry><id>x</id></entry>"));
  ASSERT_EQ(papers.size(), 1u);
  EXPECT_TRUE(papers[0].published.isZero());
  EXPECT_TRUE(papers[0].updated.isZero());
}

TEST(FeedShape, NothingAfterTheFeedElementIsRead) {
  // The tail is malformed in several ways and arrives in the same piece as the end of the feed, so
  // the decoder has to stop within a piece.
  std::string document = atomFeed("<entry><id>x</id></entry>") + "<junk>&undefined;<<<";
  EXPECT_THAT(idsOf(decodeOk(document)), ElementsAre("x"));

  auto decoder = FeedDecoder::create();
  ASSERT_TRUE(decoder);
  ASSERT_TRUE(decoder->feed(atomFeed("<entry><id>x</id></entry>")));
  EXPECT_TRUE(decoder->done());
  // Once done reports true, a further feed call must succeed and change nothing, so a caller may
  // go on passing the rest of a response.
  EXPECT_TRUE(decoder->feed("</unbalanced>"));
  auto papers = decoder->finish();
  ASSERT_TRUE(papers) << papers.error().message();
  EXPECT_THAT(idsOf(*papers), ElementsAre("x"));
}

struct TextCase {
  std::string name;
  // The complete element with its tags, placed as is inside a single entry.
  std::string titleElement;
  std::string title;
};

void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.titleElement;
}

class ElementText : public testing::TestWithParam<TextCase> {};

TEST_P(ElementText, IsTheElementsOwnCharacterData) {
  auto papers = decodeOk(atomFeed("<entry>" + GetParam().titleElement + "</entry>"));
  ASSERT_EQ(papers.size(), 1u);
  EXPECT_EQ(papers[0].title, GetParam().title);
}

// NestedTextLeftOut expects two spaces, one from each side of the dropped element. Literal
// carriage returns become line feeds, while one written as a character reference stays, because
// XML normalises line ends before it resolves references. Reference 233 becomes the bytes C3 A9,
// and 1F600 becomes F0 9F 98 80.
INSTANTIATE_TEST_SUITE_P(
    Text, ElementText,
    testing::Values(
        TextCase{"Cdata", "<title><![CDATA[A <b>bold</b> & title]]></title>",
                 "A <b>bold</b> & title"},
        TextCase{"CdataBetweenText", "<title>x <![CDATA[<y>]]> z</title>", "x <y> z"},
        TextCase{"NestedTextLeftOut", "<title>Before <i>inner</i> after</title>", "Before  after"},
        TextCase{"LineEndsNormalised", "<title>a\r\nb\rc\n</title>", "a\nb\nc\n"},
        TextCase{"PredefinedEntities", "<title>&lt;&gt;&amp;&apos;&quot;</title>", "<>&'\""},
        TextCase{"CharacterReferences", "<title>&#233;&#x1F600;&#xD;</title>",
                 "\xC3\xA9\xF0\x9F\x98\x80\r"},
        TextCase{"AttributesIgnored", "<title type=\"html\" xml:lang=\"en\">T</title>", "T"},
        TextCase{"LastOfRepeatedElementsWins", "<title>one</title><title>two</title>", "two"},
        TextCase{"Empty", "<title/>", ""}),
    [](const auto& tested) { return tested.param.name; });

struct AcceptedDeclaration {
  std::string name;
  // Everything that comes before the root element; it may be empty or begin with a byte-order
  // mark.
  std::string prolog;
};

void PrintTo(const AcceptedDeclaration& c, std::ostream* os) {
  *os << c.prolog;
}

class Declaration : public testing::TestWithParam<AcceptedDeclaration> {};

TEST_P(Declaration, IsAcceptedForUtf8) {
  auto papers = decode(GetParam().prolog + "<feed><entry><title>Über</title></entry></feed>");
  ASSERT_TRUE(papers) << papers.error().message();
  ASSERT_EQ(papers->size(), 1u);
  // The non-ASCII letter shows that the bytes were really read as UTF-8, which a plain ASCII title
  // couldn't prove.
  EXPECT_EQ((*papers)[0].title, "Über");
}

// Encoding names are compared without regard to case, and XML without a declared encoding defaults
// to UTF-8, with or without the mark EF BB BF.
INSTANTIATE_TEST_SUITE_P(
    Encoding, Declaration,
    testing::Values(AcceptedDeclaration{"UpperCase", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"},
                    AcceptedDeclaration{"LowerCase", "<?xml version='1.0' encoding='utf-8'?>"},
                    AcceptedDeclaration{"NoEncoding", "<?xml version=\"1.0\"?>"},
                    AcceptedDeclaration{"NoDeclaration", ""},
                    AcceptedDeclaration{"ByteOrderMark", "\xEF\xBB\xBF<?xml version=\"1.0\"?>"}),
    [](const auto& tested) { return tested.param.name; });

// --- Failures ----------------------------------------------------------------------------

struct FailureCase {
  std::string name;
  std::string document;
  std::string cause;  // a part of the decoder's message
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class BadFeed : public testing::TestWithParam<FailureCase> {};

TEST_P(BadFeed, FailsTheWholeDecoding) {
  auto papers = decode(GetParam().document);
  ASSERT_FALSE(papers);
  // Matches a part of the message only, so position details and wording around the cause may
  // change without breaking the cases.
  EXPECT_THAT(papers.error().message(), HasSubstr(GetParam().cause));
}

// Each entity repeats the one before it ten times, so lol9 would expand to 10^9 copies of "lol",
// about 3 GB of text. The case expects the document type declaration itself to be refused.
const char* const kBillionLaughs =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE feed [\n<!ENTITY lol \"lol\">\n"
    "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
    "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">\n"
    "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
    "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n"
    "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">\n"
    "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">\n"
    "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">\n"
    "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">\n"
    "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">\n"
    "]>\n<feed><entry><title>&lol9;</title></entry></feed>";

// An ASCII document in UTF-16, with or without its byte-order mark.
std::string utf16(std::string_view ascii, bool bigEndian, bool byteOrderMark) {
  std::string out = byteOrderMark ? (bigEndian ? "\xFE\xFF" : "\xFF\xFE") : "";
  for (char c : ascii) {
    // An ASCII character needs one zero byte beside it: "T" becomes 00 54 in big-endian order and
    // 54 00 in little-endian. The braces build a two-character string, zero byte included, which a
    // C string literal would cut short.
    out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return out;
}

const std::string kSmallFeed = "<feed><entry><title>T</title></entry></feed>";

// Times are strict: an empty element, a leading space or 30 February fails, and in BadPublished
// the valid first entry doesn't save the document. In InvalidUtf8 the byte E9 opens a three-byte
// sequence, but the "<" after it can't continue one. The UTF-16 cases cover both byte orders, with
// and without a mark.
INSTANTIATE_TEST_SUITE_P(
    Failures, BadFeed,
    testing::Values(
        FailureCase{"EmptyBody", "", "no element found"},
        FailureCase{"OnlyWhiteSpace", "  \n", "no element found"},
        FailureCase{
            "CutOffInsideAnEntry",
            atomFeed("<entry><id>1</id></entry><entry><id>2</id><title>Half").substr(0, 150),
            "line"},
        FailureCase{"TagLeftOpen", "<feed><entry><id>1</id></entry>",
                    "the document ends before the feed element does"},
        FailureCase{"TagClosedOutOfOrder", "<feed><entry><id>1</entry></id></feed>",
                    "mismatched tag"},
        FailureCase{"UndefinedEntity", atomFeed("<entry><title>&nbsp;</title></entry>"),
                    "undefined entity"},
        FailureCase{"Latin1Declared",
                    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><feed></feed>",
                    "unsupported encoding \"ISO-8859-1\""},
        FailureCase{"Utf16Declared", "<?xml version=\"1.0\" encoding=\"utf-16\"?><feed></feed>",
                    "unsupported encoding"},
        FailureCase{"Utf16LittleEndianWithMark",
                    utf16("<?xml version=\"1.0\"?>" + kSmallFeed, false, true), "UTF-16"},
        FailureCase{"Utf16BigEndianWithMark",
                    utf16("<?xml version=\"1.0\"?>" + kSmallFeed, true, true), "UTF-16"},
        FailureCase{"Utf16LittleEndianWithoutMark",
                    utf16("<?xml version=\"1.0\"?>" + kSmallFeed, false, false), "UTF-16"},
        FailureCase{"Utf16BigEndianWithoutMark", utf16(kSmallFeed, true, false), "UTF-16"},
        FailureCase{"Utf16WithUtf16Declared",
                    utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + kSmallFeed, false, true),
                    "UTF-16"},
        FailureCase{"Version11", "<?xml version=\"1.1\"?>" + kSmallFeed,
                    "unsupported XML version \"1.1\""},
        FailureCase{"Version20", "<?xml version=\"2.0\"?>" + kSmallFeed,
                    "unsupported XML version \"2.0\""},
        FailureCase{"Version10x", "<?xml version=\"1.0x\"?>" + kSmallFeed, "version"},
        FailureCase{"InvalidUtf8", "<feed><entry><title>caf\xE9</title></entry></feed>",
                    "not well-formed"},
        FailureCase{"BadPublished",
                    atomFeed("<entry><id>1</id><published>2024-01-15T18:30:00Z</published>"
                             "</entry><entry><id>2</id><published>15 Jan 2024</published>"
                             "</entry>"),
                    "invalid published time: \"15 Jan 2024\" is not an RFC 3339 date-time"},
        FailureCase{"EmptyPublished", atomFeed("<entry><published></published></entry>"),
                    "invalid published time"},
        FailureCase{"PublishedWithWhiteSpace",
                    atomFeed("<entry><published> 2024-01-15T18:30:00Z</published></entry>"),
                    "invalid published time"},
        FailureCase{"BadUpdated",
                    atomFeed("<entry><updated>2024-02-30T00:00:00Z</updated></entry>"),
                    "invalid updated time"},
        FailureCase{"BillionLaughs", kBillionLaughs, "document type declarations are not allowed"},
        FailureCase{"ExternalDtd",
                    "<!DOCTYPE feed SYSTEM \"http://127.0.0.1:9/feed.dtd\"><feed></feed>",
                    "document type declarations are not allowed"}),
    [](const auto& tested) { return tested.param.name; });

TEST(HostileFeed, Utf16IsRefusedWhateverSizeThePiecesArriveIn) {
  for (bool byteOrderMark : {true, false}) {
    // With single bytes, even the byte-order mark or the first character is split over two feed
    // calls, so the encoding can't be recognised from the first piece alone.
    auto papers = decodeInPieces(utf16(kSmallFeed, false, byteOrderMark), 1);
    ASSERT_FALSE(papers) << byteOrderMark;
    EXPECT_THAT(papers.error().message(), HasSubstr("only UTF-8 is accepted"));
  }
}

TEST(HostileFeed, AnExternalEntityIsNeverRead) {
  auto secret = std::filesystem::temp_directory_path() / "quorlane-arxiv-secret.txt";
  {
    std::ofstream out(secret);
    out << "TOP-SECRET";
  }
  std::string document = "<?xml version=\"1.0\"?><!DOCTYPE feed [<!ENTITY x SYSTEM \"file://" +
                         secret.string() + "\">]><feed><entry><title>&x;</title></entry></feed>";
  auto papers = decode(document);
  // Removed before the assertions, since a failing ASSERT leaves the function at once and the file
  // would stay behind.
  std::filesystem::remove(secret);
  ASSERT_FALSE(papers);
  EXPECT_THAT(papers.error().message(), HasSubstr("document type declarations are not allowed"));
  // An error message can leak content too, so it must not carry the file's text either.
  EXPECT_THAT(papers.error().message(), testing::Not(HasSubstr("TOP-SECRET")));
}

TEST(HostileFeed, EntriesBeforeAFailureAreNotReturned) {
  auto decoder = FeedDecoder::create();
  ASSERT_TRUE(decoder);
  ASSERT_TRUE(decoder->feed(atomFeed("<entry><id>1</id></entry>").substr(0, 150)));
  auto failed = decoder->feed("<entry><published>never</published></entry>");
  ASSERT_FALSE(failed);
  // A failure is final: a later piece is refused as well, whatever it contains.
  EXPECT_FALSE(decoder->feed("<entry/></feed>"));
  auto papers = decoder->finish();
  ASSERT_FALSE(papers);
  // finish must repeat the first error, so a caller that only looks at the end still learns the
  // original cause and gets no partial list.
  EXPECT_EQ(papers.error().message(), failed.error().message());
}

}  // namespace
}  // namespace quorlane::arxiv
