/*
 * Reads labels from CSV and JSON text and checks which label each paper ends up with. The table
 * tests hand text to parseLabels through check, which compares either the whole error message or
 * the label found for each probe. The file test goes through readLabels with a temporary
 * directory, so messages there begin with the real path. The matching tests skip parsing and fill
 * Labels by hand with add, then query it through find or turn it into one label per paper with
 * labelPapers.
 */
#include "screening/labels.hpp"

#include "process.hpp"
#include "scoped.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlane::screening {
namespace {

// A paper looked up in the labels, and the label it should get.
struct Probe {
  // Both keys go to find together. Either may be empty, which leaves the lookup to the other one.
  std::string arxivId;
  std::string title;
  Label expected;
};

// Label::none comes only from find returning no row, because relevant has just two answers. A row
// whose label is empty, such as Gamma in the first CSV case, must therefore not be findable at
// all. The expected member is not read here, so callers that only want a lookup may put any value
// in it.
Label labelOf(const Labels& labels, const Probe& probe) {
  const auto row = labels.find(probe.arxivId, probe.title);
  if (!row) {
    return Label::none;
  }
  return labels.relevant(*row) ? Label::relevant : Label::notRelevant;
}

// One text to parse and what should come of it: either the probes hold or the parse fails with
// exactly this error. When error is set the probes are not looked at.
struct ReadCase {
  const char* name;
  std::string text;
  std::vector<Probe> probes;
  std::string error;  // empty: the file reads
};

// Returns void because the ASSERT macros need that: a fatal failure leaves check only, so the
// caller's loop still runs the remaining cases.
void check(const ReadCase& c) {
  // JSON cases pass through here under the name labels.csv too, so the format has to be told from
  // the text and not from the extension. The name also starts every expected error message.
  const auto labels = parseLabels(c.text, "labels.csv");
  if (!c.error.empty()) {
    ASSERT_FALSE(labels.ok()) << c.name;
    EXPECT_EQ(labels.error().message(), c.error) << c.name;
    // There is no value to dereference after a failed parse, so the probes below must not be
    // reached.
    return;
  }
  ASSERT_TRUE(labels.ok()) << c.name << ": " << labels.error().message();
  for (const Probe& probe : c.probes) {
    EXPECT_EQ(labelOf(*labels, probe), probe.expected) << c.name << ": " << probe.title;
  }
}

TEST(LabelsCsv, FormsAndFaults) {
  const Label yes = Label::relevant;
  const Label no = Label::notRelevant;
  const Label none = Label::none;
  // The probes also pin how forgiving the reading is: labels are trimmed and compared without case
  // (" TRUE "), a line break inside a title matches a space, and "ALPHA!" repeats "Alpha". A
  // repeat is accepted while its label agrees, and refused as soon as it differs.
  const ReadCase cases[] = {
      {"plain rows, other columns ignored",
       "record_id,title,abstract,label_included\n1,Alpha,x,1\n2,Beta,y,0\n3,Gamma,z,\n",
       {{"", "Alpha", yes}, {"", "Beta", no}, {"", "Gamma", none}, {"", "Delta", none}},
       ""},
      {"quoted comma, doubled quote and line break in a field",
       "title,label_included\n\"Alpha, \"\"the\"\" first\",1\n\"Two\nlines\",0\n",
       {{"", "Alpha, \"the\" first", yes}, {"", "Two lines", no}},
       ""},
      {"CRLF line ends and a byte-order mark",
       "\xEF\xBB\xBFtitle,label_included\r\nAlpha,1\r\nBeta,0\r\n",
       {{"", "Alpha", yes}, {"", "Beta", no}},
       ""},
      {"header names in any case, no line end at the end",
       "Arxiv_ID,TITLE,Label_Included\n2202.12139,Alpha,yes",
       {{"2202.12139v2", "Other", yes}},
       ""},
      {"every spelling of a label",
       "title,label_included\na,1\nb, TRUE \nc,Yes\nd,include\ne,Included\n"
       "f,0\ng,false\nh,NO\ni,exclude\nj,excluded\n",
       {{"", "a", yes},
        {"", "b", yes},
        {"", "c", yes},
        {"", "d", yes},
        {"", "e", yes},
        {"", "f", no},
        {"", "g", no},
        {"", "h", no},
        {"", "i", no},
        {"", "j", no}},
       ""},
      {"a repeated row with the same label in another spelling",
       "title,label_included\nAlpha,1\nALPHA!,yes\n",
       {{"", "Alpha", yes}},
       ""},
      {"blank lines are skipped", "title,label_included\n\nAlpha,1\n\n", {{"", "Alpha", yes}}, ""},
      {"no label column",
       "title,included\nAlpha,1\n",
       {},
       "labels.csv line 1: no label_included column"},
      {"no key column",
       "name,label_included\nAlpha,1\n",
       {},
       "labels.csv line 1: no arxiv_id, title, record_id or doi column"},
      {"an empty file", "", {}, "labels.csv: no header row"},
      {"a bad value, quoted",
       "title,label_included\nAlpha,1\nBeta,maybe\n",
       {},
       "labels.csv line 3: bad label_included value \"maybe\""},
      {"too many fields",
       "title,label_included\nAlpha,1,extra\n",
       {},
       "labels.csv line 2: 3 fields, but the header has 2"},
      {"a conflicting duplicate, named at the later row after a multi-line one",
       "arxiv_id,title,label_included\n2202.12139,\"A\nB\",1\nhttp://arxiv.org/abs/"
       "2202.12139v3,C,0\n",
       {},
       "labels.csv line 4: line 2 gives the same paper the other label"},
      {"a conflicting title without identifiers",
       "title,label_included\nAlpha Beta,1\nalpha-beta,0\n",
       {},
       "labels.csv line 3: line 2 gives the same paper the other label"},
      {"an unclosed quote at the end",
       "title,label_included\nAlpha,1\n\"Beta,0\n",
       {},
       "labels.csv line 3: a quoted field that is never closed"},
      {"a stray quote",
       "title,label_included\nAl\"pha,1\n",
       {},
       "labels.csv line 2: a quote inside a field that is not quoted whole, or text after a "
       "closing quote"},
  };
  for (const ReadCase& c : cases) {
    check(c);
  }
}

// JSON follows the same rules as CSV, but faults are placed by element, counted from 1, instead of
// by line.
TEST(LabelsJson, ReadLikeAPaperList) {
  const Label yes = Label::relevant;
  const Label no = Label::notRelevant;
  const Label none = Label::none;
  // A missing label and a null one both give none, and a null element is passed over without an
  // error. Numbers are as strict as words: 0 and 1 are labels, 2 is a fault. A conflict is found
  // across versions, as 2401.00001 and 2401.00001v2 are one paper.
  const ReadCase cases[] = {
      {"literals, words, null and missing members",
       R"( [{"title":"A","label_included":true},{"title":"B","label_included":0},)"
       R"({"TITLE":"C","Label_Included":"Included"},{"title":"D","label_included":null},)"
       R"({"title":"E"},null,{"arxiv_id":"cs/0112017v1","label_included":1}])",
       {{"", "A", yes},
        {"", "B", no},
        {"", "C", yes},
        {"", "D", none},
        {"", "E", none},
        {"cs/0112017", "", yes}},
       ""},
      {"a paper list that carries its own labels",
       R"([{"title":"A","abstract":"x","arxiv_id":"2401.00001","authors":["P"],"label_included":"no"}])",
       {{"2401.00001", "A", no}},
       ""},
      {"a bad number",
       R"([{"title":"A","label_included":2}])",
       {},
       "labels.csv element 1: bad label_included value \"2\""},
      {"a bad word",
       R"([{"title":"A","label_included":1},{"title":"B","label_included":"perhaps"}])",
       {},
       "labels.csv element 2: bad label_included value \"perhaps\""},
      {"a title of the wrong kind",
       R"([{"title":7,"label_included":1}])",
       {},
       "labels.csv element 1: cannot unmarshal number into label.title of type string"},
      {"a conflict",
       R"([{"arxiv_id":"2401.00001","label_included":1},{"arxiv_id":"2401.00001v2","label_included":0}])",
       {},
       "labels.csv element 2: element 1 gives the same paper the other label"},
  };
  for (const ReadCase& c : cases) {
    check(c);
  }
  // Only the prefix is compared, so the wording of the syntax error may change without breaking
  // this test.
  const auto broken = parseLabels("[{\"title\":", "labels.json");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().message().starts_with("labels.json: ")) << broken.error().message();
}

// The sample column is optional and takes the same kind of values as the label: 1 or "yes" marks a
// row, while 0, "no", empty and null do not.
TEST(Labels, SampleColumnMarksTheRowsDrawnFromTheRejectedPapers) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<bool> sampled;  // of Alpha, Beta, Gamma
    bool hasSample;
  };
  // In the third case the column exists and Delta is marked, yet hasSample is false: Delta has no
  // label, and none of the labelled rows is marked. The flag thus speaks of usable sampled rows,
  // not of the column.
  const Case cases[] = {
      {"csv",
       "title,label_included,Sample\nAlpha,1,1\nBeta,0,\nGamma,0,0\nDelta,,1\n",
       {true, false, false},
       true},
      {"csv without the column",
       "title,label_included\nAlpha,1\nBeta,0\nGamma,0\n",
       {false, false, false},
       false},
      {"csv whose sampled rows are not labelled yet",
       "title,label_included,sample\nAlpha,1,0\nBeta,0,\nGamma,0,no\nDelta,,1\n",
       {false, false, false},
       false},
      {"json",
       R"([{"title":"Alpha","label_included":1,"sample":1},{"title":"Beta","label_included":0,)"
       R"("sample":null},{"title":"Gamma","label_included":0,"sample":"yes"}])",
       {true, false, true},
       true},
  };
  // Delta is left out of the list on purpose of the expected vectors: sampled has one entry per
  // paper here, in this order, whatever other rows the file holds.
  const std::vector<models::Paper> papers = {
      {"Alpha", "", ""}, {"Beta", "", ""}, {"Gamma", "", ""}};
  for (const Case& c : cases) {
    const auto labels = parseLabels(c.text, "labels.csv");
    ASSERT_TRUE(labels.ok()) << c.name << ": " << labels.error().message();
    const PaperLabels matched = labelPapers(*labels, papers);
    EXPECT_EQ(matched.sampled, c.sampled) << c.name;
    EXPECT_EQ(matched.hasSample, c.hasSample) << c.name;
  }
  // The labels in these rows are valid, so the sample value alone causes the error. A value that
  // is neither word nor number is quoted as its JSON text, here [1].
  const std::pair<std::string, std::string> faults[] = {
      {"title,label_included,sample\nAlpha,1,2\n", "labels.csv line 2: bad sample value \"2\""},
      {R"([{"title":"A","label_included":1,"sample":"twice"}])",
       "labels.csv element 1: bad sample value \"twice\""},
      {R"([{"title":"A","label_included":1,"sample":[1]}])",
       "labels.csv element 1: bad sample value \"[1]\""},
  };
  for (const auto& [text, error] : faults) {
    const auto labels = parseLabels(text, "labels.csv");
    ASSERT_FALSE(labels.ok()) << text;
    EXPECT_EQ(labels.error().message(), error);
  }
}

TEST(LabelsFile, ReadsInPiecesAndNamesTheFile) {
  const testing_support::ScopedTempDir dir("labels");
  // Longer than one read, so that rows and a quoted field cross the pieces.
  std::string text = "title,label_included\n";
  for (int i = 0; i < 5000; ++i) {
    text += "\"Paper number " + std::to_string(i) + ", with a comma\",";
    text += (i % 3 == 0 ? "1" : "0");
    text += "\n";
  }
  text += "Last,maybe\n";
  const std::string path = dir.file("labels.csv");
  testing_support::writeTextFile(path, text);
  const auto labels = readLabels(path);
  ASSERT_FALSE(labels.ok());
  EXPECT_EQ(labels.error().message(), path + " line 5002: bad label_included value \"maybe\"");

  // "Last,maybe" and its line end are 11 characters, so this cuts off exactly the bad row and
  // leaves the 5000 good ones.
  testing_support::writeTextFile(path, text.substr(0, text.size() - 11));
  const auto read = readLabels(path);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->size(), 5000u);
  // 4998 is divisible by 3 and was written with 1, 4999 is not and got 0. The lower-case title and
  // the one without its comma must still find their rows.
  EXPECT_EQ(labelOf(*read, {"", "paper number 4998, with a comma", Label::none}), Label::relevant);
  EXPECT_EQ(labelOf(*read, {"", "Paper number 4999 with a comma", Label::none}),
            Label::notRelevant);

  // The file still ends in .csv, and blanks stand before the bracket: the text must be recognised
  // as JSON all the same.
  testing_support::writeTextFile(path, "\n  [{\"title\":\"A\",\"label_included\":1}]");
  const auto json = readLabels(path);
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_EQ(labelOf(*json, {"", "A", Label::none}), Label::relevant);

  const auto missing = readLabels(dir.file("none.csv"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + dir.file("none.csv") + ": no such file or directory");
}

TEST(Matching, ByIdentifierWhenBothHaveOneElseByTitle) {
  // The values given to add are identifier, title, whether the paper is relevant, and the line to
  // name in a conflict.
  Labels labels;
  ASSERT_TRUE(labels.add({"http://arxiv.org/abs/2202.12139v1", "Shared Title", true, 2}).ok());
  ASSERT_TRUE(labels.add({"cs/0112017v1", "", false, 3}).ok());
  ASSERT_TRUE(labels.add({"", "Ünïcode Straße: A Study", true, 4}).ok());
  // A title of punctuation alone is accepted but leaves nothing to match by. The row is relevant,
  // so if it matched an empty title, the last two probes would get yes instead of none.
  ASSERT_TRUE(labels.add({"", "?!", true, 5}).ok());
  const Label yes = Label::relevant;
  const Label no = Label::notRelevant;
  const Label none = Label::none;
  const std::vector<Probe> probes = {
      {"2202.12139", "Anything", yes},
      {"2202.12139v3", "", yes},
      {"https://arxiv.org/abs/2202.12139", "", yes},
      {"arXiv:2202.12139v2", "", yes},
      {"cs/0112017", "", no},
      {"http://arxiv.org/abs/cs/0112017v2", "", no},
      {"2202.12140", "Shared Title", none},   // differing ids never match by title
      {"", "shared   TITLE.", yes},           // no id on the paper: its title
      {"", "ünïcode strasse a study", none},  // simple folding keeps ß
      {"", "ÜNÏCODE STRASSE", none},
      {"", "ÜNÏCODE STRAẞE — a study", yes},
      {"2501.00001", "Ünïcode Straße - a study", yes},  // the row has no id: by title
      {"", "", none},
      {"", "...", none},
  };
  for (const Probe& probe : probes) {
    EXPECT_EQ(labelOf(labels, probe), probe.expected) << probe.arxivId << " / " << probe.title;
  }
}

TEST(Matching, PapersInListOrderAndTheRowsNoPaperMatched) {
  Labels labels;
  ASSERT_TRUE(labels.add({"2401.00001", "", true, 2}).ok());
  ASSERT_TRUE(labels.add({"", "Beta", false, 3}).ok());
  ASSERT_TRUE(labels.add({"", "Never Listed", false, 4}).ok());
  // The first and last papers are one identifier with and without its version, so a single row
  // labels both.
  const std::vector<models::Paper> papers = {{"Alpha", "", "2401.00001v1"},
                                             {"Beta", "", ""},
                                             {"Gamma", "", ""},
                                             {"Alpha", "", "2401.00001"}};
  const PaperLabels matched = labelPapers(labels, papers);
  EXPECT_EQ(matched.labels, (std::vector<Label>{Label::relevant, Label::notRelevant, Label::none,
                                                Label::relevant}));
  // Papers are counted, not rows: the two Alphas and Beta make 3, though only two rows matched.
  // The unmatched count goes by rows, leaving just "Never Listed".
  EXPECT_EQ(matched.labelled(), 3u);
  EXPECT_EQ(matched.unmatchedRows, 1u);
}

}  // namespace
}  // namespace quorlane::screening
