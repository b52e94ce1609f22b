/*
 * Turns small tables of judged papers into CSV, RIS, BibTeX, JSON lines and HTML and compares the
 * text with what each format's readers need. Rows are built by hand with short helpers, gathered
 * in a table whose flags decide whether labels and scores appear, and passed to the renderers. CSV
 * and JSON are also read back through independent parsers, so an escaping mistake shows up as
 * changed data. Further tests cover the steps around rendering: getting identifiers and years from
 * what was listed, pairing papers with their verdicts, and writing the files to disk.
 */
#include "exports/exports.hpp"

#include "exports/formats.hpp"
#include "process.hpp"
#include "scoped.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <csv.h>
#include <dirent.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace quorlane::exports {
namespace {

// A row with just the fields a test cares about. The identifier is empty by default, which leaves
// out the link and the year derived from it.
Row row(std::string title, std::string decision = "ACCEPT", std::string arxivId = "",
        std::vector<std::string> authors = {}) {
  Row r;
  r.paper.title = std::move(title);
  r.paper.arxivId = std::move(arxivId);
  r.paper.authors = std::move(authors);
  r.decision = std::move(decision);
  return r;
}

// Scores stay at the table's own default here; tests that need them set withScores afterwards.
Table tableOf(std::vector<Row> rows, bool withLabels = false) {
  Table table;
  table.rows = std::move(rows);
  table.withLabels = withLabels;
  return table;
}

// The records of a CSV text as a strict RFC 4180 reader sees them, blanks around fields kept.
std::vector<std::vector<std::string>> readCsv(const std::string& text) {
  // Starts with one empty record, because fields are appended to the last record and the first
  // field arrives before any record has ended.
  struct Collected {
    std::vector<std::vector<std::string>> records{{}};
  } collected;
  csv_parser parser{};
  // Strict mode turns misplaced quotes into errors instead of guessing, and the second flag makes
  // csv_fini fail when a quoted field is still open at the end.
  EXPECT_EQ(csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI), 0);
  // The library normally strips blanks around unquoted fields. With no character counted as a
  // blank, a field that lost its padding in rendering cannot be confused with one the reader
  // trimmed.
  csv_set_space_func(&parser, [](unsigned char) { return 0; });
  // The callbacks capture nothing, so they convert to the plain function pointers of the C
  // library; the collected records travel through the data pointer.
  const auto onField = [](void* field, std::size_t size, void* data) {
    static_cast<Collected*>(data)->records.back().emplace_back(static_cast<char*>(field), size);
  };
  // The end of a record opens the next one, which leaves an empty one behind after the last.
  const auto onRecord = [](int, void* data) {
    static_cast<Collected*>(data)->records.emplace_back();
  };
  // The parser returns how many bytes it took, so a smaller number means it stopped at an error.
  EXPECT_EQ(csv_parse(&parser, text.data(), text.size(), onField, onRecord, &collected),
            text.size());
  EXPECT_EQ(csv_fini(&parser, onField, onRecord, &collected), 0);
  csv_free(&parser);
  collected.records.pop_back();  // the empty one after the last record
  return collected.records;
}

// True when every brace of each entry has its partner, counting as BibTeX does (a backslash
// before a brace does not hide it), and the entry closes where its text ends.
bool bracesPair(const std::string& bibtex) {
  // Number of braces open at this point. "}{" balances in number but takes the depth to -1 at once
  // and is refused.
  int depth = 0;
  for (const char c : bibtex) {
    if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth < 0) {
      return false;
    } else if (c == '@' && depth != 0) {
      return false;
    }
  }
  return depth == 0;
}

// Texts that break careless writers: separators and quotes, the three kinds of line break, braces
// without partners, LaTeX characters, letters outside ASCII, padding, markup and nothing at all.
// One literal is split after \x9F because the hex escape would otherwise swallow the following
// "e".
const std::vector<std::string> kHostileTexts = {
    "Plain",
    "Commas, and \"quotes\"",
    "Two\nlines\r\nand\rthree",
    "Unpaired { brace",
    "Closing } first {",
    "100% of R&D #1 in a_b",
    "x^2 ~ $y$ \\cite{z}",
    "Gr\xC3\xB6\xC3\x9F"
    "e \xE2\x80\x94 \xE6\xBC\xA2\xE5\xAD\x97",
    " padded ",
    "<script>&amp;</script>",
    "",
};

TEST(ExportFormats, EveryTextReadsBackFromCsvAndJsonLines) {
  for (const std::string& text : kHostileTexts) {
    // The same text goes into title, author, abstract and explanation, so each of those fields has
    // to escape it.
    Row r = row(text, "REJECT", "2401.00001", {text, "B. Author"});
    r.paper.abstract = text;
    r.explanation = text;
    const Table table = tableOf({r});

    const auto records = readCsv(renderCsv(table));
    ASSERT_EQ(records.size(), 2u) << text;
    // Record 0 is the header. The three empty cells at the end are record_id, doi and year, which
    // the row does not set.
    EXPECT_EQ(records[1], (std::vector<std::string>{
                              "REJECT", text, text + "; B. Author", "2401.00001",
                              "https://arxiv.org/abs/2401.00001", text, text, "", "", ""}))
        << text;

    const std::string lines = renderJsonLines(table);
    ASSERT_EQ(lines.back(), '\n');
    // The parser accepts the line break after the object as white space but would fail on a second
    // value, so this also shows that one row gives one object.
    const auto object = boost::json::parse(lines).as_object();
    EXPECT_EQ(object.at("title").as_string(), text);
    EXPECT_EQ(object.at("authors").as_array().at(0).as_string(), text);
    EXPECT_EQ(object.at("explanation").as_string(), text);
    EXPECT_EQ(lines.find('<'), std::string::npos) << "HTML-safe: " << lines;
    EXPECT_EQ(lines.find('&'), std::string::npos) << "HTML-safe: " << lines;

    const std::string bibtex = renderBibtex(table);
    EXPECT_TRUE(bracesPair(bibtex)) << bibtex;
  }
}

TEST(ExportFormats, EscapeTheirSpecialCharacters) {
  struct Case {
    std::string text;
    std::string csv;     // the field
    std::string ris;     // the TI line
    std::string bibtex;  // the title field
    std::string json;    // the title member
  };
  // A line break becomes a blank in RIS, where a field is one line: \r\n counts as one break and
  // gives one blank, while \n\n gives two. CSV quotes a field with commas, quotes, line breaks or
  // blanks at its edges. BibTeX names braces by command, so an unpaired one cannot upset the
  // entry. JSON escapes the ampersand and angle brackets.
  const std::vector<Case> cases = {
      {"Plain", "Plain", "TI  - Plain\r\n", "title = {Plain}", R"("title":"Plain")"},
      {"a, \"b\"", "\"a, \"\"b\"\"\"", "TI  - a, \"b\"\r\n", "title = {a, \"b\"}",
       R"("title":"a, \"b\"")"},
      {"one\r\ntwo\nthree\rfour", "\"one\r\ntwo\nthree\rfour\"", "TI  - one two three four\r\n",
       "title = {one\r\ntwo\nthree\rfour}", R"("title":"one\r\ntwo\nthree\rfour")"},
      {"a\n\nb", "\"a\n\nb\"", "TI  - a  b\r\n", "title = {a\n\nb}", R"("title":"a\n\nb")"},
      {"{x} }y{", "{x} }y{", "TI  - {x} }y{\r\n",
       "title = {\\textbraceleft{}x\\textbraceright{} \\textbraceright{}y\\textbraceleft{}}",
       R"("title":"{x} }y{")"},
      {"\\ $ & % # _ ^ ~", "\\ $ & % # _ ^ ~", "TI  - \\ $ & % # _ ^ ~\r\n",
       "title = {\\textbackslash{} \\$ \\& \\% \\# \\_ \\textasciicircum{} \\textasciitilde{}}",
       R"("title":"\\ $ \u0026 % # _ ^ ~")"},
      {"<b>", "<b>", "TI  - <b>\r\n", "title = {<b>}", R"("title":"\u003cb\u003e")"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "TI  - \xC3\xA9t\xC3\xA9\r\n",
       "title = {\xC3\xA9t\xC3\xA9}", "\"title\":\"\xC3\xA9t\xC3\xA9\""},
      {" edge\t", "\" edge\t\"", "TI  -  edge\t\r\n", "title = { edge\t}", R"("title":" edge\t")"},
  };
  for (const Case& c : cases) {
    const Table table = tableOf({row(c.text)});
    // The header takes 75 characters and its line break 2, so the row starts at 77. Eight commas
    // follow the title, for the eight columns after it that are all empty here.
    EXPECT_EQ(renderCsv(table).substr(77), "ACCEPT," + c.csv + ",,,,,,,,\r\n") << c.text;
    EXPECT_NE(renderRis(table).find(c.ris), std::string::npos) << c.text;
    EXPECT_NE(renderBibtex(table).find(c.bibtex), std::string::npos) << renderBibtex(table);
    EXPECT_NE(renderJsonLines(table).find(c.json), std::string::npos) << renderJsonLines(table);
  }
}

TEST(ExportFormats, AuthorsAreJoinedAsEachFormatAsks) {
  // The second name contains the word BibTeX uses to separate authors, and the third is empty.
  const Table table = tableOf({row("T", "ACCEPT", "", {"A. One", "Smith and Sons", "", "C. Two"})});
  // CSV keeps the empty name's place between two semicolons, as JSON does with an empty string.
  // RIS and BibTeX leave it out.
  EXPECT_NE(renderCsv(table).find(",A. One; Smith and Sons; ; C. Two,"), std::string::npos);
  EXPECT_NE(renderRis(table).find("AU  - A. One\r\nAU  - Smith and Sons\r\nAU  - C. Two\r\n"),
            std::string::npos);
  // Braces around the name stop BibTeX from reading it as two people.
  EXPECT_NE(renderBibtex(table).find("author = {A. One and {Smith and Sons} and C. Two}"),
            std::string::npos);
  EXPECT_NE(renderJsonLines(table).find(R"("authors":["A. One","Smith and Sons","","C. Two"])"),
            std::string::npos);

  // Without authors, BibTeX and RIS omit the field altogether, whereas JSON writes an empty array
  // so that the member is there for each paper.
  const Table nobody = tableOf({row("T")});
  EXPECT_EQ(renderBibtex(nobody).find("author"), std::string::npos);
  EXPECT_EQ(renderRis(nobody).find("AU  -"), std::string::npos);
  EXPECT_NE(renderJsonLines(nobody).find(R"("authors":[])"), std::string::npos);
}

TEST(ExportFormats, ControlCharactersAreDroppedFromRisAndBibtexOnly) {
  struct Case {
    std::string text;
    std::string cleaned;
  };
  // Texts with a zero byte give their length, since a string built from a bare literal would end
  // at that byte. A run of controls turns into one blank between letters and into nothing beside a
  // blank or at either end of the text. Tabs are kept.
  const std::vector<Case> cases = {
      {std::string("Deep\0Learning", 13), "Deep Learning"},  // letters on both sides
      {"a\x01\x02\x1f\x7f"
       "b",
       "a b"},                                        // a run is one blank
      {std::string("word \0next", 10), "word next"},  // a blank already there
      {std::string("end.\0", 5), "end."},
      {std::string("\0start", 6), "start"},
      {"\xC3\xA9\x1b\xC3\xA9", "\xC3\xA9 \xC3\xA9"},
      {"tab\tstays", "tab\tstays"},
  };
  for (const Case& c : cases) {
    // A second author follows, so the test also sees that cleaning the first name does not disturb
    // the separator.
    Row r = row(c.text, "ACCEPT", "", {c.text, "B. Author"});
    r.paper.abstract = c.text;
    const Table table = tableOf({r});
    const std::string ris = renderRis(table);
    EXPECT_NE(ris.find("TI  - " + c.cleaned + "\r\n"), std::string::npos) << ris;
    EXPECT_NE(ris.find("AU  - " + c.cleaned + "\r\nAU  - B. Author\r\n"), std::string::npos);
    const std::string bibtex = renderBibtex(table);
    EXPECT_NE(bibtex.find("title = {" + c.cleaned + "}"), std::string::npos) << bibtex;
    EXPECT_NE(bibtex.find("author = {" + c.cleaned + " and B. Author}"), std::string::npos);
    EXPECT_NE(bibtex.find("abstract = {" + c.cleaned + "}"), std::string::npos);
    // Scripts get the text as it is.
    EXPECT_EQ(boost::json::parse(renderJsonLines(table)).at("title").as_string(), c.text);
  }
  // A name of controls only is no name.
  const Table onlyControls = tableOf({row("T", "ACCEPT", "", {"\x01\x02", "B. Author"})});
  // Cleaning leaves this name empty, and it is then dropped like any empty one instead of
  // producing a blank author.
  EXPECT_NE(renderBibtex(onlyControls).find("author = {B. Author}"), std::string::npos);
  EXPECT_EQ(renderRis(onlyControls).find("AU  - \r\n"), std::string::npos);
}

TEST(ExportBibtex, NamesBibtexWouldSplitOrDropAreBracedWhole) {
  // A name is braced when "and" stands in it as a word of its own, in upper or lower case, at
  // either end or between blanks or tabs. One made of blanks alone is braced too. "Band", "Grand"
  // and "Anderson" merely contain the letters and stay bare.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"and", "{and}"},
      {"AND", "{AND}"},
      {"And Sons", "{And Sons}"},
      {"Smith and", "{Smith and}"},
      {"Smith and Sons", "{Smith and Sons}"},
      {"Smith\tand\tSons", "{Smith\tand\tSons}"},
      {"   ", "{   }"},
      {"Anderson", "Anderson"},
      {"Band, Ada", "Band, Ada"},
      {"Grand", "Grand"},
  };
  for (const auto& [name, written] : cases) {
    // The name comes second, so a missing brace would show right after the real separator.
    const Table table = tableOf({row("T", "ACCEPT", "", {"A. One", name})});
    EXPECT_NE(renderBibtex(table).find("author = {A. One and " + written + "}"), std::string::npos)
        << renderBibtex(table);
  }
}

TEST(ExportCsv, CellsASpreadsheetWouldRunAsFormulasStartWithAQuote) {
  // What counts is the first character: equals, plus, minus, at sign, tab or carriage return.
  // "a=b" and " =padded" begin with something else and stay as they are, and a text that already
  // starts with a quote gets no second one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"=HYPERLINK(\"x\")", "'=HYPERLINK(\"x\")"},
      {"+1", "'+1"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tindented", "'\tindented"},
      {"\rreturn", "'\rreturn"},
      {"a=b", "a=b"},
      {" =padded", " =padded"},
      {"'quoted", "'quoted"},
  };
  for (const auto& [text, cell] : cases) {
    Row r = row(text, "ACCEPT", "", {text});
    r.paper.abstract = text;
    r.explanation = text;
    const Table table = tableOf({r});
    // Reading the CSV back removes its own quoting, so the comparison sees just the added
    // apostrophe.
    const auto records = readCsv(renderCsv(table));
    ASSERT_EQ(records.size(), 2u) << text;
    EXPECT_EQ(records[1],
              (std::vector<std::string>{"ACCEPT", cell, cell, "", "", cell, cell, "", "", ""}))
        << text;
    // JSON goes to programs, not to a spreadsheet, so the text has no apostrophe there.
    EXPECT_EQ(boost::json::parse(renderJsonLines(table)).at("title").as_string(), text);
  }
}

TEST(ExportIdentifiers, GiveTheBareIdYearAndUrl) {
  // What a paper list may hold, the identifier expected from it, and the year that identifier
  // tells, if it tells one.
  struct Case {
    std::string listed;
    std::string bare;
    std::optional<int> year;
  };
  // The newer form starts with year and month, so 0704.0001 is from 2007. The older one has them
  // after the slash, where 99 means 1999 and 01 means 2001. A page address is cut down to its
  // identifier whatever the case of its scheme, and without a scheme it stays whole. Anything not
  // recognised passes through unchanged and has no year.
  const std::vector<Case> cases = {
      {"2401.00001", "2401.00001", 2024},
      {"2401.00001v3", "2401.00001v3", 2024},
      {"0704.0001", "0704.0001", 2007},
      {"http://arxiv.org/abs/2401.12345v1", "2401.12345v1", 2024},
      {"HTTPS://export.arxiv.org/abs/cs/0112017v2", "cs/0112017v2", 2001},
      {"cs/0112017", "cs/0112017", 2001},
      {"hep-th/9901001", "hep-th/9901001", 1999},
      {"math.GT/0309136", "math.GT/0309136", 2003},
      {"2413.00001", "2413.00001", std::nullopt},  // no month 13
      {"arxiv.org/abs/2401.00001", "arxiv.org/abs/2401.00001", std::nullopt},
      {"https://example.org/paper", "https://example.org/paper", std::nullopt},
      {"10.1000/xyz", "10.1000/xyz", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lib::abstractPageId(c.listed), c.bare) << c.listed;
    // The year is taken from the shortened identifier, so both functions have to agree on its
    // form.
    EXPECT_EQ(identifierYear(lib::abstractPageId(c.listed)), c.year) << c.listed;
  }
  EXPECT_EQ(abstractUrl("cs/0112017"), "https://arxiv.org/abs/cs/0112017");
  // Without an identifier there is no address, not one that lacks its end.
  EXPECT_EQ(abstractUrl(""), "");
  // All digits of the version go, not just the last. In "v2" nothing stands before the version, so
  // the text is kept and does not become empty.
  EXPECT_EQ(withoutVersion("2401.00001v12"), "2401.00001");
  EXPECT_EQ(withoutVersion("cs/0112017v1"), "cs/0112017");
  EXPECT_EQ(withoutVersion("v2"), "v2");
}

TEST(ExportBibtex, KeysAreUniqueAndUsable) {
  // Keys leave out the version, so the first three rows all want 2401.00001, and the later ones
  // get -2 and -3. Row D has no identifier and is named paper4 after its position. The last row
  // really is called paper4 and has to give way as paper4-2.
  const Table table = tableOf({
      row("A", "ACCEPT", "2401.00001v1"),
      row("B", "ACCEPT", "2401.00001v2"),
      row("C", "ACCEPT", "2401.00001"),
      row("D", "REJECT", ""),
      row("E", "REJECT", "cs/0112017"),
      row("F", "REJECT", "odd id, {x}"),
      row("G", "REJECT", "paper4"),
  });
  const std::string bibtex = renderBibtex(table);
  // Each key is searched with its opening and the comma behind it, so 2401.00001-2 cannot pass for
  // 2401.00001. In the odd identifier each blank, comma and brace becomes an underscore.
  for (const std::string key :
       {"@misc{2401.00001,\n", "@misc{2401.00001-2,\n", "@misc{2401.00001-3,\n", "@misc{paper4,\n",
        "@misc{cs_0112017,\n", "@misc{odd_id___x_,\n", "@misc{paper4-2,\n"}) {
    EXPECT_NE(bibtex.find(key), std::string::npos) << key << bibtex;
  }
}

TEST(ExportFormats, WholeRecordsOfAnAcceptedPaper) {
  // One row with nearly everything set and, below, one with nothing but a title and a decision, to
  // show which fields vanish and which stay empty.
  Row r = row("Grounded QA", "ACCEPT", "http://arxiv.org/abs/2401.00001v2", {"A. One", "B. Two"});
  r.paper.abstract = "We study X.";
  r.explanation = "Original decision: ACCEPT\nMeets criterion 1.";
  r.label = true;
  Row bare = row("No id", "ERROR");
  const Table table = tableOf({r, bare}, true);

  // The year column is empty although the identifier tells 2024: CSV and JSON leave it blank here,
  // while RIS and BibTeX work it out. A true label is written as 1, a missing one as an empty
  // cell.
  EXPECT_EQ(renderCsv(table),
            "decision,title,authors,arxiv_id,url,abstract,explanation,record_id,doi,year,"
            "label_included\r\n"
            "ACCEPT,Grounded QA,A. One; B. Two,2401.00001v2,https://arxiv.org/abs/2401.00001v2,"
            "We study X.,\"Original decision: ACCEPT\nMeets criterion 1.\",,,,1\r\n"
            "ERROR,No id,,,,,,,,,\r\n");
  // A paper with an arXiv identifier has the type UNPB, one without GEN. The bare row still has
  // its abstract line, but no address and no year. The line break in the explanation becomes a
  // blank.
  EXPECT_EQ(renderRis(table),
            "TY  - UNPB\r\nTI  - Grounded QA\r\nAU  - A. One\r\nAU  - B. Two\r\n"
            "AB  - We study X.\r\nUR  - https://arxiv.org/abs/2401.00001v2\r\nPY  - 2024\r\n"
            "KW  - quorlane:accept\r\n"
            "N1  - quorlane ACCEPT: Original decision: ACCEPT Meets criterion 1.\r\nER  - \r\n"
            "TY  - GEN\r\nTI  - No id\r\nAB  - \r\nKW  - quorlane:error\r\n"
            "N1  - quorlane ERROR: \r\nER  - \r\n");
  // The key drops the version, while eprint and url keep v2 and so point to the text that was
  // judged. A blank line separates entries but does not follow the last one.
  EXPECT_EQ(renderBibtex(table),
            "@misc{2401.00001,\n"
            "  title = {Grounded QA},\n"
            "  author = {A. One and B. Two},\n"
            "  year = {2024},\n"
            "  eprint = {2401.00001v2},\n"
            "  archivePrefix = {arXiv},\n"
            "  url = {https://arxiv.org/abs/2401.00001v2},\n"
            "  abstract = {We study X.},\n"
            "  keywords = {quorlane:accept},\n"
            "  note = {quorlane ACCEPT: Original decision: ACCEPT\nMeets criterion 1.}\n"
            "}\n"
            "\n"
            "@misc{paper2,\n"
            "  title = {No id},\n"
            "  abstract = {},\n"
            "  keywords = {quorlane:error},\n"
            "  note = {quorlane ERROR: }\n"
            "}\n");
  // The members come in the order of the CSV columns, and missing values are written as null or
  // empty instead of being left out, so each line has the same members.
  EXPECT_EQ(renderJsonLines(table),
            R"({"decision":"ACCEPT","title":"Grounded QA","authors":["A. One","B. Two"],)"
            R"("arxiv_id":"2401.00001v2","url":"https://arxiv.org/abs/2401.00001v2",)"
            R"("abstract":"We study X.","explanation":"Original decision: ACCEPT\nMeets )"
            R"(criterion 1.","record_id":"","doi":"","year":null,"label_included":1})"
            "\n"
            R"({"decision":"ERROR","title":"No id","authors":[],"arxiv_id":"","url":"",)"
            R"("abstract":"","explanation":"","record_id":"","doi":"","year":null,)"
            R"("label_included":null})"
            "\n");
}

TEST(ExportFormats, LabelsOnlyWhenTheRunHasThem) {
  Row zero = row("Z");
  // A label of false has to appear as 0, which differs from the empty cell or null of a paper
  // without a label.
  zero.label = false;
  const Table labelled = tableOf({zero}, true);
  EXPECT_NE(renderCsv(labelled).find(",,,,,0\r\n"), std::string::npos);
  EXPECT_NE(renderJsonLines(labelled).find(R"("label_included":0})"), std::string::npos);

  // The same row in a table without labels: the table's flag decides, not what the row holds.
  const Table plain = tableOf({zero});
  EXPECT_EQ(renderCsv(plain).find("label_included"), std::string::npos);
  EXPECT_EQ(renderJsonLines(plain).find("label_included"), std::string::npos);
}

TEST(ExportFormats, ScoresOnlyWhenTheRunHasThem) {
  Row scored = row("S", "ACCEPT", "2401.00001");
  scored.score = 0.8125;
  Row none = row("E", "ERROR");
  // Labels are switched on too, to pin the score's place before them.
  Table table = tableOf({scored, none}, true);
  table.withScores = true;
  EXPECT_NE(renderCsv(table).find(",year,score,label_included\r\n"), std::string::npos);
  // The score has all its digits here; the empty cell after it is the label, which this row lacks.
  EXPECT_NE(renderCsv(table).find(",0.8125,\r\n"), std::string::npos) << renderCsv(table);
  EXPECT_NE(renderJsonLines(table).find(R"("year":null,"score":0.8125,"label_included")"),
            std::string::npos);
  EXPECT_NE(renderJsonLines(table).find(R"("score":null)"), std::string::npos);
  const std::string ris = renderRis(table);
  // RIS and BibTeX round to three decimals. 0.8125 lies exactly halfway and comes out as 0.812,
  // with the even last digit. In RIS the score is a second note right after the first.
  EXPECT_NE(ris.find("N1  - quorlane ACCEPT: \r\nN1  - score 0.812\r\nER  - "), std::string::npos)
      << ris;
  // The search starts at the title of the second paper, which has no score, so the first paper's
  // note is not found again.
  EXPECT_EQ(ris.find("N1  - score", ris.find("TI  - E")), std::string::npos);
  EXPECT_NE(renderBibtex(table).find("note = {quorlane ACCEPT: ; score 0.812}"), std::string::npos);

  // With the flag off, the score the row still holds must not appear in any of the four formats,
  // column name included.
  table.withScores = false;
  for (const std::string& text :
       {renderCsv(table), renderJsonLines(table), renderRis(table), renderBibtex(table)}) {
    EXPECT_EQ(text.find("score"), std::string::npos) << text;
  }
}

TEST(ExportFormats, ThePageShowsScoresAndRanksEachGroupByThem) {
  Row low = row("Low", "ACCEPT", "1");
  low.score = 0.5;
  Row unscored = row("Unscored", "ACCEPT", "2");
  Row high = row("High", "ACCEPT", "3");
  high.score = 0.9375;
  // The list order is Low, Unscored, High, so ranking by score has to move papers for the checks
  // below to hold.
  Table table = tableOf({low, unscored, high});
  table.withScores = true;
  const std::string page = renderHtml(table);
  EXPECT_NE(page.find("<p class=\"score\">Score: 0.938</p>"), std::string::npos) << page;
  // Highest score first, papers without one last. The angle brackets around the titles find them
  // as the text of an element.
  EXPECT_LT(page.find(">High<"), page.find(">Low<"));
  EXPECT_LT(page.find(">Low<"), page.find(">Unscored<"));

  // With flag and scores both gone, the papers fall back to the order of the list, Low before
  // High.
  table.withScores = false;
  table.rows[0].score.reset();
  table.rows[2].score.reset();
  const std::string plain = renderHtml(table);
  EXPECT_EQ(plain.find("class=\"score\""), std::string::npos);
  EXPECT_LT(plain.find(">Low<"), plain.find(">High<"));
}

// A stored verdict on a paper with an empty abstract; the matching below goes by title and
// identifier.
models::Result record(std::string title, std::string id, std::string decision,
                      std::string explanation) {
  return {{std::move(title), "", std::move(id)}, std::move(decision), std::move(explanation)};
}

TEST(ExportRows, EveryPaperTakesItsOwnRecordInListOrder) {
  // "Twice" is listed two times with one identifier, so its two records have to be shared out.
  const std::vector<models::Paper> papers = {
      {"Twice", "", "1"},   {"Alone", "", "2"}, {"Twice", "", "1"},
      {"Missing", "", "3"}, {"Odd", "", "4"},   {"Other id", "", "9"},
  };
  // The error on "Twice" comes first, yet the first of the two papers is expected to get the
  // acceptance and the second the error. A decision other than the known ones becomes ERROR but
  // keeps its explanation. The last record has the right title and the wrong identifier, so it
  // belongs to no paper.
  const std::vector<models::Result> records = {
      record("Twice", "1", "ERROR", "timed out"),  record("Alone", "2", "REJECT", "no"),
      record("Twice", "1", "ACCEPT", "yes"),       record("Odd", "4", "MAYBE", "unsure"),
      record("Other id", "8", "ACCEPT", "not it"),
  };
  const auto rows = matchRecords(papers, records);
  // Stops the test on a wrong count, because the loop below indexes the expected values by row.
  ASSERT_EQ(rows.size(), papers.size());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ACCEPT", "yes"}, {"REJECT", "no"},    {"ERROR", "timed out"},
      {"ERROR", ""},     {"ERROR", "unsure"}, {"ERROR", ""},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].paper.title, papers[i].title);
    EXPECT_EQ(std::pair(rows[i].decision, rows[i].explanation), expected[i]) << i;
  }
}

// Names of files in the directory that start with ".quorlane-". The tests expect none after a
// write, whether it succeeded or failed.
std::vector<std::string> leftovers(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.starts_with(".quorlane-")) {
      names.push_back(name);
    }
  }
  ::closedir(dir);
  return names;
}

TEST(ExportFiles, AreWrittenWholeWithTheirFormat) {
  testing_support::ScopedTempDir dir("exports");
  const Table table = tableOf({row("T", "REJECT", "2401.00001")});
  // The ending picks the format whatever its case, so v.CSV and v.Bib count as well.
  for (const std::string name : {"v.CSV", "v.ris", "v.Bib", "v.jsonl"}) {
    ASSERT_TRUE(writeExport(dir.file(name), table).ok()) << name;
    EXPECT_EQ(testing_support::readTextFile(dir.file(name)), render(*formatFor(name), table));
    struct stat info {};
    ASSERT_EQ(::stat(dir.file(name).c_str(), &info), 0);
    // The file should have mode 0644 less what the process's mask takes away: 0644 under a mask of
    // 022, 0600 under 077.
    EXPECT_EQ(
        info.st_mode & 0777, 0644 & ~[] {
          // The mask can be read just by setting it, so it is set to 0 for a moment and put back
          // at once.
          const mode_t mask = ::umask(0);
          ::umask(mask);
          return mask;
        }());
  }
  // No format goes by .json, and of several endings the last decides.
  EXPECT_FALSE(formatFor("v.json"));
  EXPECT_FALSE(formatFor("v.csv.txt"));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(ExportFiles, ADirectoryInThePlaceOfTheFileFailsNamingIt) {
  testing_support::ScopedTempDir dir("exports");
  const std::string path = dir.file("taken.csv");
  // A directory already has the name, so the file cannot be put in its place. This gives a failure
  // that does not depend on permissions, which a privileged user would bypass.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  const Status written = writeExport(path, tableOf({row("T")}));
  // The error is read next, so the test must stop here if the write claims success.
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().message().find(path), std::string::npos) << written.error().message();
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

}  // namespace
}  // namespace quorlane::exports
