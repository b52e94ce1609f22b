// The readers of the list formats, each as one table of small texts written for the test, and
// the merging of records that are one paper.
#include "intake/intake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlane::intake {
namespace {

using Names = std::vector<std::string>;

// What a case expects of the first paper read; an empty `error` means the read succeeds.
struct Case {
  std::string name;
  std::string text;
  // Compared with the whole message, so line number and wording both count. The BibTeX table alone
  // also puts "!" here, for a failure whose exact message is left open.
  std::string error = {};
  // The defaults from here on are expectations too: check compares every field, so a member that a
  // case leaves out must come back empty from the reader. A RIS case with no `.url`, for example,
  // fails if the reader fills one in.
  std::string title = {};
  std::string abstract = {};
  Names authors = {};
  std::string doi = {};
  std::string arxivId = {};
  std::optional<std::int64_t> year = std::nullopt;
  std::string recordId = {};
  std::string url = {};
  // Papers left in the result, so untitled records are not among them: two records of which one
  // has no title give papers 1 and untitled 1.
  std::size_t papers = 1;
  std::size_t untitled = 0;
};

// Reads the text of one case and compares either the error or the counts and the first paper. An
// ASSERT in here returns from this helper only, so the loop of the calling table still goes on to
// its next case.
void check(Format format, const Case& c) {
  // Adds the case name to each failure below; without it, all cases of a table would fail at the
  // same lines with nothing to tell them apart.
  SCOPED_TRACE(c.name);
  const auto loaded = parseInput(format, c.text);
  if (!c.error.empty()) {
    // Must stop here on a read that succeeded, since there is then no error whose message could be
    // compared.
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_EQ(loaded->papers.size(), c.papers);
  EXPECT_EQ(loaded->untitled, c.untitled);
  // front() on an empty vector is undefined, so a case that expects no papers ends once its counts
  // are compared.
  if (c.papers == 0) {
    return;
  }
  const models::Paper& paper = loaded->papers.front();
  EXPECT_EQ(paper.title, c.title);
  EXPECT_EQ(paper.abstract, c.abstract);
  EXPECT_EQ(models::authorsOf(paper), c.authors);
  EXPECT_EQ(paper.doi, c.doi);
  EXPECT_EQ(paper.arxivId, c.arxivId);
  EXPECT_EQ(paper.year, c.year);
  EXPECT_EQ(paper.recordId, c.recordId);
  EXPECT_EQ(paper.url, c.url);
}

TEST(IntakeRis, Table) {
  const std::vector<Case> cases = {
      {.name = "the tags, a BOM and CRLF",
       .text = "\xEF\xBB\xBFTY  - JOUR\r\nTI  - Sparse Mixtures\r\nAU  - Lovelace, Ada\r\n"
               "AU  - Turing, Alan\r\nAB  - We study X.\r\nPY  - 2024/05/01/\r\n"
               "DO  - https://doi.org/10.1000/ABC\r\nUR  - https://example.org/p\r\n"
               "ID  - rec7\r\nER  - \r\n",
       .title = "Sparse Mixtures",
       .abstract = "We study X.",
       .authors = {"Lovelace, Ada", "Turing, Alan"},
       .doi = "10.1000/ABC",
       .year = 2024,
       .recordId = "rec7",
       .url = "https://example.org/p"},
      {.name = "the other tags, a continued line, an arXiv URL",
       .text = "Provider: a database\n\nTY  - GEN\nT1  - Long\ntitle\nA1  - One, A\nN2  - Text\n"
               "Y1  - 1999\nDA  - 2001\nL1  - http://arxiv.org/pdf/2401.00001v2.pdf\nER  -\n",
       .title = "Long title",
       .abstract = "Text",
       .authors = {"One, A"},
       .arxivId = "2401.00001v2",
       .year = 1999,
       .url = "http://arxiv.org/pdf/2401.00001v2.pdf"},
      {.name = "an arXiv DOI, doi: prefix",
       .text = "TY  - JOUR\nTI  - T\nDO  - doi:10.48550/arXiv.2301.07041\nER  - \n",
       .title = "T",
       .doi = "10.48550/arXiv.2301.07041",
       .arxivId = "2301.07041"},
      {.name = "a DOI only in a link",
       .text = "TY  - JOUR\nTI  - T\nUR  - https://dx.doi.org/10.1/x\nER  - \n",
       .title = "T",
       .doi = "10.1/x",
       .url = "https://dx.doi.org/10.1/x"},
      {.name = "a record without a title",
       .text = "TY  - JOUR\nAB  - only\nER  - \nTY  - JOUR\nTI  - T\nER  - \n",
       .title = "T",
       .untitled = 1},
      {.name = "a record cut off",
       .text = "TY  - JOUR\nTI  - T\nER  - \nTY  - JOUR\nTI  - U\n",
       .error = "line 5: the file ends inside the record of line 4 (no ER line)"},
      {.name = "an ER line missing",
       .text = "TY  - JOUR\nTI  - T\nTY  - JOUR\nER  - \n",
       .error = "line 3: a new record begins before the record of line 1 ends (its ER line is "
                "missing)"},
      {.name = "a tag outside a record",
       .text = "TI  - T\n",
       .error = "line 1: a TI line outside a record (a record begins with TY)"},
      {.name = "no record",
       .text = "title,abstract\nT,A\n",
       .error = "line 1: no RIS record (a TY line) in the file"},
  };
  for (const Case& c : cases) {
    check(Format::ris, c);
  }
}

// Full names (FAU) replace the short ones (AU) instead of joining them, so two authors given in
// both forms stay two. A LID or AID value counts as the DOI only with the "[doi]" mark; the
// "[pii]" line before it must not be taken. An indented line is joined to its field with one
// blank, and a blank line parts the records.
TEST(IntakeMedline, Table) {
  const std::vector<Case> cases = {
      {.name = "a PubMed record with continued lines",
       .text = "\nPMID- 12345678\nTI  - A long title that\n      goes on.\nAB  - First part\n"
               "      second part.\nFAU - Lovelace, Ada\nAU  - Lovelace A\nFAU - Turing, Alan\n"
               "AU  - Turing A\nDP  - 2024 May 1\nLID - S0140-6736(24)00001-1 [pii]\n"
               "LID - 10.1000/xyz123 [doi]\n\n",
       .title = "A long title that goes on.",
       .abstract = "First part second part.",
       .authors = {"Lovelace, Ada", "Turing, Alan"},
       .doi = "10.1000/xyz123",
       .year = 2024,
       .recordId = "12345678"},
      {.name = "short names when there are no full ones, CRLF, the DOI in AID",
       .text = "PMID- 1\r\nTI  - T\r\nAU  - Lovelace A\r\nAID - 10.1/a [doi]\r\n",
       .title = "T",
       .authors = {"Lovelace A"},
       .doi = "10.1/a",
       .recordId = "1"},
      {.name = "two records, one untitled",
       .text = "PMID- 1\nAB  - x\n\nPMID- 2\nTI  - T\n",
       .title = "T",
       .recordId = "2",
       .untitled = 1},
      {.name = "a continued line first",
       .text = "      stray\nPMID- 1\n",
       .error = "line 1: a continued line with no field before it"},
      {.name = "not MEDLINE",
       .text = "PMID- 1\nTI  - T\nthis is not a tag\n",
       .error = "line 3: not a MEDLINE line (a tag of up to four letters, blanks to the fifth "
                "column, \"- \" and the value)"},
      {.name = "no record",
       .text = "\n\n",
       .error = "line 1: no MEDLINE record (a TAG - value "
                "line) in the file"},
  };
  for (const Case& c : cases) {
    check(Format::medline, c);
  }
}

// Braces do more than group here: the "and" inside {Research and Development Lab} must not split
// the name, so the list yields three authors and not four. TeX accents become UTF-8 letters, "--"
// becomes an en dash and the line break in the abstract becomes one blank. @comment and @string
// are no entries, so only the @book without a title counts as untitled.
TEST(IntakeBibtex, Table) {
  const std::vector<Case> cases = {
      {.name = "TeX accents, braces, and in names, a macro",
       .text = "@string{jn = {Journal}}\n@article{Nunez2024:x,\n"
               "  title = {The {B}ayesian {\\\"U}ber-Model of Caf\\'{e}s -- na\\\"ive},\n"
               "  author = {N{\\'u}{\\~n}ez, Ana and {Research and Development Lab} and "
               "Stra\\ss{}e, Bo},\n"
               "  journal = jn,\n  year = 2024,\n  doi = {10.1000/ABC},\n"
               "  abstract = {We \\emph{study} 50\\% of\n    it.},\n}\n",
       .title = "The Bayesian Über-Model of Cafés – naïve",
       .abstract = "We study 50% of it.",
       .authors = {"Núñez, Ana", "Research and Development Lab", "Straße, Bo"},
       .doi = "10.1000/ABC",
       .year = 2024,
       .recordId = "Nunez2024:x"},
      {.name = "an arXiv eprint, a date, a URL, CRLF and a BOM",
       .text = "\xEF\xBB\xBF@misc{k,\r\n title = \"Quoted\",\r\n eprint = {2401.00001v1},\r\n"
               " archivePrefix = {arXiv},\r\n date = {2023-04-01},\r\n"
               " url = {https://example.org/k}\r\n}\r\n",
       .title = "Quoted",
       .arxivId = "2401.00001v1",
       .year = 2023,
       .recordId = "k",
       .url = "https://example.org/k"},
      {.name = "comments and an untitled entry",
       .text = "@comment{x}\n@book{a, author = {A}}\n@misc{b, title = {T}}\n",
       .title = "T",
       .recordId = "b",
       .untitled = 1},
      {.name = "a brace left open",
       .text = "@misc{a, title = {T}}\n@misc{b,\n  title = {Open\n}\n",
       .error = "!"},
      {.name = "no entry",
       .text = "just text\n",
       .error = "line 1: no BibTeX entry (@TYPE{KEY, "
                "...}) in the file"},
  };
  for (const Case& c : cases) {
    // In this case the brace after "Open" closes the title and leaves the entry itself open. Only
    // the "line " prefix is required, so the reader is free in which line it reports.
    if (c.error == "!") {
      const auto loaded = parseInput(Format::bibtex, c.text);
      ASSERT_FALSE(loaded.ok()) << c.name;
      EXPECT_TRUE(loaded.error().message().starts_with("line ")) << loaded.error().message();
      // Skips check, which would compare the message with the literal "!" and fail.
      continue;
    }
    check(Format::bibtex, c);
  }
}

TEST(IntakeCsv, Table) {
  const std::vector<Case> cases = {
      {.name = "Scopus: a BOM, quotes, author ids, the EID",
       .text = "\xEF\xBB\xBF\"Authors\",\"Author full names\",\"Title\",\"Year\",\"DOI\",\"Link\","
               "\"Abstract\",\"EID\"\r\n"
               "\"Lovelace A.; Turing A.\",\"Lovelace, Ada (57190000000); Turing, Alan (1)\","
               "\"Sparse, \"\"quoted\"\" title\",\"2024\",\"10.1000/abc\","
               "\"https://www.scopus.com/x\",\"Two\nlines\",\"2-s2.0-85\"\r\n",
       .title = "Sparse, \"quoted\" title",
       .abstract = "Two\nlines",
       .authors = {"Lovelace, Ada", "Turing, Alan"},
       .doi = "10.1000/abc",
       .year = 2024,
       .recordId = "2-s2.0-85",
       .url = "https://www.scopus.com/x"},
      {.name = "Zotero",
       .text = "Key,Item Type,Publication Year,Author,Title,DOI,Url,Abstract Note\n"
               "ABCD1234,journalArticle,2021,\"Lovelace, Ada; Turing, Alan\",T,,"
               "https://arxiv.org/abs/2101.00001,A\n",
       .title = "T",
       .abstract = "A",
       .authors = {"Lovelace, Ada", "Turing, Alan"},
       .arxivId = "2101.00001",
       .year = 2021,
       .recordId = "ABCD1234",
       .url = "https://arxiv.org/abs/2101.00001"},
      {.name = "names with commas and and",
       .text = "title,authors\nT,\"A. One, B. Two and C. Three\"\n",
       .title = "T",
       .authors = {"A. One", "B. Two", "C. Three"}},
      {.name = "a quote left open",
       .text = "title,abstract\nT,A\nU,\"open\n\n",
       .error = "line 3: a quoted field that is never closed"},
      {.name = "no title column",
       .text = "name,abstract\nT,A\n",
       .error = "line 1: no title column"},
      {.name = "an empty file", .text = "", .error = "line 1: no header row"},
  };
  for (const Case& c : cases) {
    check(Format::csv, c);
  }
}

// Two rules differ from the other formats. Quotes are plain characters here, so the title keeps
// them, and the ID column holds keywords, so the record id must come from UT, although ID is the
// record id in RIS. AF, the full names, is preferred to AU.
TEST(IntakeTsv, WebOfScienceIsReadByItsTags) {
  check(Format::tsv,
        {.name = "Web of Science",
         .text = "PT\tAU\tAF\tTI\tSO\tAB\tID\tPY\tDI\tUT\t\r\n"
                 "J\tLovelace, A; Turing, A\tLovelace, Ada; Turing, Alan\tA \"quoted\" word\tJ\t"
                 "Abs\tkeyword one; two\t2020\t10.1/w\tWOS:000123\t\r\n",
         .title = "A \"quoted\" word",
         .abstract = "Abs",
         .authors = {"Lovelace, Ada", "Turing, Alan"},
         .doi = "10.1/w",
         .year = 2020,
         .recordId = "WOS:000123"});
}

TEST(IntakeJsonLines, Table) {
  const std::vector<Case> cases = {
      {.name = "every member, a blank line, CRLF",
       .text = "{\"title\":\"T\",\"abstract\":\"A\",\"authors\":[\"X\"],\"doi\":\"doi:10.1/j\","
               "\"year\":2020,\"record_id\":17,\"url\":\"https://e.org\"}\r\n\r\n",
       .title = "T",
       .abstract = "A",
       .authors = {"X"},
       .doi = "10.1/j",
       .year = 2020,
       .recordId = "17",
       .url = "https://e.org"},
      {.name = "a bad line",
       .text = "{\"title\":\"T\"}\n{\"title\":5}\n",
       .error = "line 2: cannot unmarshal number into LLMPaper.title of type string"},
      {.name = "no object", .text = "\n", .error = "line 1: no paper object in the file"},
  };
  for (const Case& c : cases) {
    check(Format::jsonLines, c);
  }
}

TEST(IntakeMerge, RecordsThatAreOnePaper) {
  struct MergeCase {
    std::string name;
    std::string ris;
    std::size_t papers;
    // Records folded into an earlier paper, so papers and merged add up to the records in the
    // text: the chain has three records, giving 1 and 2.
    std::size_t merged;
  };
  // `fields` must end with a line break, or the ER tag would run into the last value and the
  // record would never close.
  const auto record = [](std::string fields) { return "TY  - JOUR\n" + fields + "ER  - \n"; };
  // The keys are compared in a normal form: DOIs without prefix or case, arXiv ids without
  // version, titles without case or punctuation and only together with the year. In the chain, the
  // third record shares only the DOI, which the first paper got from the second, so a filled field
  // must count as a key at once; otherwise two papers would be left.
  const std::vector<MergeCase> cases = {
      {"same DOI in another case",
       record("TI  - A\nDO  - 10.1/ABC\n") + record("TI  - B\nDO  - https://doi.org/10.1/abc\n"), 1,
       1},
      {"same arXiv id, other versions",
       record("TI  - A\nUR  - https://arxiv.org/abs/2401.00001v1\n") +
           record("TI  - B\nDO  - 10.48550/arXiv.2401.00001\n"),
       1, 1},
      {"same title and year, written differently",
       record("TI  - Deep Learning: A Review\nPY  - 2020\n") +
           record("TI  - deep learning - a review.\nPY  - 2020\n"),
       1, 1},
      {"same title, other years",
       record("TI  - Survey\nPY  - 2020\n") + record("TI  - Survey\nPY  - 2021\n"), 2, 0},
      {"a chain through a filled field",
       record("TI  - A\nPY  - 2020\n") + record("TI  - A\nPY  - 2020\nDO  - 10.1/x\n") +
           record("TI  - Other title\nDO  - 10.1/X\n"),
       1, 2},
  };
  for (const MergeCase& c : cases) {
    const auto loaded = parseInput(Format::ris, c.ris);
    // Unlike the ASSERTs in check, this one ends the whole test, so later cases do not run after a
    // failed read.
    ASSERT_TRUE(loaded.ok()) << c.name << loaded.error().message();
    EXPECT_EQ(loaded->papers.size(), c.papers) << c.name;
    EXPECT_EQ(loaded->merged, c.merged) << c.name;
  }
}

// Records 1 and 3 have different titles and share only the PMID, so the record id is what joins
// them here.
TEST(IntakeMerge, TheFirstIsKeptAndFilledFromTheLater) {
  const auto loaded = parseInput(
      Format::medline,
      "PMID- 1\nTI  - Kept\n\nPMID- 2\nTI  - Other\n\nPMID- 1\nTI  - Later\nAB  - Filled\n"
      "DP  - 2001\nFAU - A, B\n");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // Guards the indexing of papers[0] and papers[1] below.
  ASSERT_EQ(loaded->papers.size(), 2u);
  EXPECT_EQ(loaded->merged, 1u);
  const models::Paper& kept = loaded->papers[0];
  // Filling touches empty fields only: "Later" must not replace a title that is already there.
  EXPECT_EQ(kept.title, "Kept");
  EXPECT_EQ(kept.abstract, "Filled");
  EXPECT_EQ(kept.year, 2001);
  EXPECT_EQ(models::authorsOf(kept), Names{"A, B"});
  // The merged paper stays at the place of its first record, so the order of the others does not
  // change.
  EXPECT_EQ(loaded->papers[1].title, "Other");
}

TEST(IntakeFormats, ExtensionsInAnyCase) {
  EXPECT_EQ(formatFor("a.RIS"), Format::ris);
  // The dot in the directory name must not be taken for the start of the extension.
  EXPECT_EQ(formatFor("dir.x/a.Bib"), Format::bibtex);
  EXPECT_EQ(formatFor("a.nbib"), Format::medline);
  EXPECT_EQ(formatFor("a.MEDLINE"), Format::medline);
  EXPECT_EQ(formatFor("a.jsonl"), Format::jsonLines);
  EXPECT_EQ(formatFor("a.json"), Format::json);
  EXPECT_EQ(formatFor("a.tsv"), Format::tsv);
  EXPECT_EQ(formatFor("a.txt"), std::nullopt);
  // A name that is nothing but a leading dot and letters has no extension, so it gives no format,
  // just like the unknown .txt.
  EXPECT_EQ(formatFor(".ris"), std::nullopt);
}

}  // namespace
}  // namespace quorlane::intake
