/*
 * Checks the Markdown report by writing it to a temporary directory and comparing what is read
 * back with the exact text. The fixture's report() does that round trip for a whole set of
 * decisions, and section() builds on it to cut out the part for a single paper. Ranking, the brief
 * form of a section and the quoting of abstracts are called directly, without a file. The last
 * three tests look at the output file itself: replacing one, a missing directory and a full disk.
 */
#include "lib/markdown.hpp"

#include "base/files.hpp"
#include "scoped.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace quorlane::lib {
namespace {

// section() cuts by the lengths of these two headings, so they must match the report exactly,
// blank line included.
constexpr std::string_view kAcceptedHeading = "# Accepted Papers\n\n";
constexpr std::string_view kRejectedHeading = "# Rejected Papers\n\n";

// The decision field stays empty, since the report places a paper by the list it is in.
models::Result decision(std::string title, std::string id, std::string abstract,
                        std::string explanation) {
  return {.paper = {.title = std::move(title), .abstract = abstract, .arxivId = std::move(id)},
          .decision = "",
          .explanation = std::move(explanation)};
}

class ReportTest : public testing::Test {
 protected:
  void SetUp() override { path_ = dir_ + "/papers.md"; }

  std::string report(const DecisionData& data) {
    const Status written = generateMarkdown(data, path_);
    // The streamed message is evaluated when the check fails, so error() is not called on a
    // success.
    EXPECT_TRUE(written.ok()) << written.error().message();
    auto text = readFile(path_);
    return text.ok() ? *text : std::string();
  }

  // The section of one accepted paper, without the headings around it.
  std::string section(const models::Result& paper) {
    // With one accepted paper and no rejected one, the report is the first heading, the section
    // and the second heading, so cutting both ends leaves the section.
    const std::string text = report({.accepted = {paper}, .rejected = {}});
    const std::string_view view = text;
    EXPECT_TRUE(view.starts_with(kAcceptedHeading));
    EXPECT_TRUE(view.ends_with(kRejectedHeading));
    return text.substr(kAcceptedHeading.size(),
                       text.size() - kAcceptedHeading.size() - kRejectedHeading.size());
  }

  // Declared first because dir_ takes its path from it.
  testing_support::ScopedTempDir tempDir_{"report"};
  std::string dir_ = tempDir_.path();
  std::string path_;
};

TEST_F(ReportTest, SectionOfTheWorkedExample) {
  const models::Result paper =
      decision("Sparse [Mixture] Models", "2401.01234",
               "We study X.\nWe prove Y.\n\nResults follow.", " Meets criterion 2. ");
  // The blank line in the abstract becomes a bare '>' so that the quote is not broken in two, and
  // the spaces around the explanation are trimmed.
  EXPECT_EQ(section(paper),
            "## [Sparse \\[Mixture\\] Models](https://arxiv.org/abs/2401.01234)\n"
            "**arXiv ID:** 2401.01234\n"
            "\n"
            "**Abstract:**\n"
            "> We study X.\n"
            "> We prove Y.\n"
            ">\n"
            "> Results follow.\n"
            "\n"
            "**Decision Explanation:**\n"
            "Meets criterion 2.\n"
            "\n"
            "---\n"
            "\n");
}

TEST_F(ReportTest, ScoredPapersShowTheirScoreAndStandByIt) {
  models::Result paper = decision("S", "1", "An abstract.", "Fits.");
  // 0.8125 is exact in binary and lies midway between 0.812 and 0.813; rounding the tie to the
  // even digit gives 0.812.
  paper.score = 0.8125;
  EXPECT_NE(section(paper).find("**arXiv ID:** 1\n\n**Score:** 0.812\n\n**Abstract:**\n"),
            std::string::npos)
      << section(paper);
  EXPECT_EQ(formatPaperSection(paper, SectionForm::brief).find("Score"), std::string::npos);

  // Highest first; equal scores keep their order, and papers without one come last.
  const auto scored = [&](const char* title, std::optional<double> score) {
    models::Result r = decision(title, "1", "", "");
    r.score = score;
    return r;
  };
  DecisionData data{
      .accepted = {scored("A", 0.5), scored("B", std::nullopt), scored("C", 0.9), scored("D", 0.5)},
      .rejected = {scored("R", 0.1), scored("Q", 0.2)}};
  // Accepted becomes C 0.9, then A and D at 0.5 in their old order, then B without a score.
  // Rejected is ranked on its own, Q 0.2 before R 0.1.
  rankByScore(data);
  std::string order;
  for (const auto* list : {&data.accepted, &data.rejected}) {
    for (const models::Result& r : *list) {
      order += r.paper.title;
    }
  }
  EXPECT_EQ(order, "CADBQR");
}

TEST_F(ReportTest, BothHeadingsAreWrittenAndSectionsFollowListOrder) {
  EXPECT_EQ(report({}), "# Accepted Papers\n\n# Rejected Papers\n\n");

  const std::string text =
      report({.accepted = {decision("A1", "1", "", ""), decision("A2", "2", "", "")},
              .rejected = {decision("R1", "3", "", "")}});
  const auto a1 = text.find("## [A1]");
  const auto a2 = text.find("## [A2]");
  const auto rejected = text.find(kRejectedHeading);
  const auto r1 = text.find("## [R1]");
  EXPECT_EQ(a1, kAcceptedHeading.size());
  EXPECT_LT(a1, a2);
  EXPECT_LT(a2, rejected);
  EXPECT_LT(rejected, r1);
  EXPECT_TRUE(text.ends_with("---\n\n"));
}

// Paragraphs and lines are trimmed, and a bare '>' line joins the paragraphs. Three line feeds
// give "One." and a second part whose leading line feed is trimmed away; four give an empty
// paragraph in between, quoted as "> ". A line of spaces or CRLF endings hold no pair of line
// feeds, so the text stays one paragraph with an empty quoted line. Trimming also takes the
// Unicode spaces U+00A0, U+0085 and U+2003.
TEST(QuoteAbstract, QuotesParagraphsSplitAtPairsOfLineFeeds) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "> \n"},
      {" \t\n \xC2\xA0 ", "> \n"},
      {"One.\n\n\nTwo.", "> One.\n>\n> Two.\n"},
      {"One.\n\n\n\nTwo.", "> One.\n>\n> \n>\n> Two.\n"},
      {"One.\n   \nTwo.", "> One.\n> \n> Two.\n"},
      {"One.\r\nTwo.\r\n\r\nThree.\r\n", "> One.\n> Two.\n> \n> Three.\n"},
      {"\xC2\x85  lead\xE2\x80\x83\n\ttail ", "> lead\n> tail\n"},
  };
  for (const auto& [abstract, quoted] : cases) {
    EXPECT_EQ(detail::quoteAbstract(abstract), quoted) << abstract;
  }
}

TEST_F(ReportTest, TitleGetsOnlyItsBracketsEscapedAndTheIdentifierIsLinkedAsStored) {
  // Asterisks, underscores, parentheses and the backslash pass through unchanged, and the
  // identifier gets no percent-encoding.
  const std::string text =
      section(decision("A [b] *c* _d_ (e) \\f", "id with space<>", "x", "why"));
  EXPECT_TRUE(
      text.starts_with("## [A \\[b\\] *c* _d_ (e) \\f]"
                       "(https://arxiv.org/abs/id with space<>)\n"
                       "**arXiv ID:** id with space<>\n\n"))
      << text;
}

TEST_F(ReportTest, AbstractPageUrlsAreLinkedByTheirIdOnTheWebHost) {
  // An http or https URL, whatever its letter case, whose path starts with /abs/ is cut down to
  // what follows. The export host and its port do not carry over to the link, and the arXiv ID
  // line keeps the identifier as stored.
  const std::pair<const char*, const char*> cases[] = {
      {"http://arxiv.org/abs/2202.12139v1", "2202.12139v1"},
      {"https://arxiv.org/abs/2401.01234", "2401.01234"},
      {"HTTPS://ArXiv.org/abs/hep-th/9901001v2", "hep-th/9901001v2"},
      {"hTTp://export.arxiv.org:80/abs/math/0506203", "math/0506203"},
      {"2401.01234", "2401.01234"},
      {"2401.01234v3", "2401.01234v3"},
      {"hep-th/9901001", "hep-th/9901001"},
      // Ids that only look like abstract-page URLs are linked as they stand.
      {"http://arxiv.org/abs/", "http://arxiv.org/abs/"},
      {"ftp://arxiv.org/abs/2401.01234", "ftp://arxiv.org/abs/2401.01234"},
      {"https://arxiv.org/pdf/2401.01234", "https://arxiv.org/pdf/2401.01234"},
      {"https://arxiv.org/list/abs/1", "https://arxiv.org/list/abs/1"},
      {"https:///abs/2401.01234", "https:///abs/2401.01234"},
      {"https://arxiv.org?/abs/1", "https://arxiv.org?/abs/1"},
      {"arxiv.org/abs/2401.01234", "arxiv.org/abs/2401.01234"},
      {"see http://arxiv.org/abs/1", "see http://arxiv.org/abs/1"},
  };
  // Linked whole are, among others, a URL with nothing after /abs/, one with an empty host, and
  // one where a question mark ends the host, so that /abs/1 belongs to the query.
  for (const auto& [id, linked] : cases) {
    const std::string text = section(decision("T", id, "x", "why"));
    EXPECT_TRUE(text.starts_with(std::string("## [T](https://arxiv.org/abs/") + linked +
                                 ")\n**arXiv ID:** " + id + "\n\n"))
        << text;
  }
}

// A run of white space that holds a line break shrinks to one space, at the end of a title too; "
// \t " holds none and stays. U+2028 does not count as a break, while U+00A0 goes with the line
// feed next to it.
TEST_F(ReportTest, LineBreaksInTheLinkHeadingBecomeOneSpaceAndStayEverywhereElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"Sparse\n  Models", "Sparse Models"},
      {"Sparse \r\n\tModels\n", "Sparse Models "},
      {"Sparse \t Models", "Sparse \t Models"},
      {"Sparse\xE2\x80\xA8Models", "Sparse\xE2\x80\xA8Models"},
      {"Sparse\xC2\xA0\nModels", "Sparse Models"},
  };
  for (const auto& [title, heading] : cases) {
    const std::string text = section(decision(title, "2401.\n01234", "A\nB", "C\nD"));
    EXPECT_TRUE(text.starts_with(std::string("## [") + heading +
                                 "](https://arxiv.org/abs/2401. 01234)\n"
                                 "**arXiv ID:** 2401.\n01234\n\n"
                                 "**Abstract:**\n> A\n> B\n\n"
                                 "**Decision Explanation:**\nC\nD\n\n"))
        << text;
  }
}

TEST_F(ReportTest, EmptyExplanationLeavesTwoEmptyLinesBeforeTheRule) {
  // The explanation trims to nothing, but its line is still written, followed by the usual empty
  // line.
  const std::string text = section(decision("T", "1", "x", " \n\t"));
  EXPECT_TRUE(text.ends_with("> x\n\n**Decision Explanation:**\n\n\n---\n\n")) << text;
}

TEST_F(ReportTest, ExistingReportIsReplacedAndKeepsItsPermissionBits) {
  // The old file is far longer than the empty report, so a remainder of it would show in the
  // comparison.
  ASSERT_TRUE(writeFile(path_, std::string(1000, 'x'), 0600).ok());
  EXPECT_EQ(report({}), "# Accepted Papers\n\n# Rejected Papers\n\n");
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // The mask drops the file type from st_mode.
  EXPECT_EQ(info.st_mode & 07777, 0600);
}

TEST_F(ReportTest, OutputInAMissingDirectoryFailsAndLeavesNothing) {
  // The missing parent is not created on the way.
  const std::string path = dir_ + "/missing/papers.md";
  const Status written = generateMarkdown({}, path);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(),
            "error creating output file: open " + path + ": no such file or directory");
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST(Report, FullDiskIsAWriteError) {
  // On Linux /dev/full can be opened but fails writes with ENOSPC, so the error comes from writing
  // and not from creating the file.
  const Status written =
      generateMarkdown({.accepted = {decision("T", "1", "x", "y")}, .rejected = {}}, "/dev/full");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(),
            "error writing output file: write /dev/full: no space left on device");
  ASSERT_NE(written.error().cause(), nullptr);
}

}  // namespace
}  // namespace quorlane::lib
