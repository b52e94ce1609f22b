/*
 * Converts results between memory and two JSON forms: the indented document with three lists, and
 * a compact object on one line. The indented form is built by hand with a fixed layout, which lets
 * appendSplice work out an edit from recorded offsets and applySplice carry it out without
 * encoding the document again. Reading goes through field tables that nest, from document to
 * result to paper and vote. The decoders differ in strictness: the resuming and single-line ones
 * also insist on a paper in each record, and the streaming one accepts a narrower document in
 * exchange for holding less of it.
 */
#include "storage/results_file.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorlane::storage {
namespace {

// Subscripted by the numbers of ListName, like listBegin and listEnd, so the order must match the
// enum.
constexpr std::array<std::string_view, 3> kListKeys = {"accepted", "rejected", "errors"};
// How a non-empty list ends: its last result block, then this.
constexpr std::string_view kListClose = "\n  ]";

std::size_t index(ListName list) {
  return static_cast<std::size_t>(list);
}

// A panel's votes after a result's explanation, each an object of three lines at the votes'
// indentation.
void appendVotes(std::string& out, const std::vector<models::Vote>& votes) {
  // Starts with a comma because the explanation, or the score, always stands before it. An empty
  // panel is written as [], while a result without votes never gets here and has no such member.
  out += ",\n      \"votes\": ";
  if (votes.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < votes.size(); ++i) {
    out += i > 0 ? ",\n        {\n          \"model\": " : "        {\n          \"model\": ";
    json::appendString(out, votes[i].model);
    out += ",\n          \"decision\": ";
    json::appendString(out, votes[i].decision);
    out += ",\n          \"explanation\": ";
    json::appendString(out, votes[i].explanation);
    // This and the credits test ask whether a value is present, so a count of 0 is still written.
    if (votes[i].requests) {
      out += fmt::format(",\n          \"requests\": {}", *votes[i].requests);
    }
    if (votes[i].credits) {
      out += fmt::format(",\n          \"credits\": {}", *votes[i].credits);
    }
    out += "\n        }";
  }
  out += "\n      ]";
}

// The members a paper has beyond the first three, each on a line of its own inside the paper.
void appendPaperExtras(std::string& out, const models::Paper& paper) {
  // Each member brings its own leading comma, which works because arxiv_id is written before it in
  // every case. The members and their order match writePaperExtras, which does the same for the
  // compact line.
  for (const auto& [key, text] : {std::pair{"doi", &paper.doi}, std::pair{"url", &paper.url}}) {
    if (!text->empty()) {
      out += fmt::format(",\n        \"{}\": ", key);
      json::appendString(out, *text);
    }
  }
  if (paper.year) {
    out += fmt::format(",\n        \"year\": {}", *paper.year);
  }
  if (!paper.recordId.empty()) {
    out += ",\n        \"record_id\": ";
    json::appendString(out, paper.recordId);
  }
}

}  // namespace

// Appends to `out` and adds no separator of its own: callers put a comma and line feed between
// blocks and kListClose after the last. The journal's snapshot uses these blocks too, so a change
// of layout here reaches both writers of the document.
void appendResultBlock(std::string& out, const models::Result& result) {
  out += "    {\n      \"paper\": {\n        \"title\": ";
  json::appendString(out, result.paper.title);
  out += ",\n        \"abstract\": ";
  json::appendString(out, result.paper.abstract);
  out += ",\n        \"arxiv_id\": ";
  json::appendString(out, result.paper.arxivId);
  appendPaperExtras(out, result.paper);
  out += "\n      },\n      \"decision\": ";
  json::appendString(out, result.decision);
  out += ",\n      \"explanation\": ";
  json::appendString(out, result.explanation);
  if (result.score) {
    out += fmt::format(",\n      \"score\": {}", *result.score);
  }
  if (result.votes) {
    appendVotes(out, *result.votes);
  }
  out += "\n    }";
}

namespace {

// An absent list and an empty one stay distinct, as null and []. appendSplice recognises these two
// spellings literally and expects any other value to end in kListClose.
void appendList(std::string& out, const std::optional<std::vector<models::Result>>& list) {
  if (!list) {
    out += "null";
    return;
  }
  if (list->empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i > 0) {
      out += ",\n";
    }
    appendResultBlock(out, (*list)[i]);
  }
  out += kListClose;
}

// Steps over whole sequences, so a continuation byte is never taken for a start. For the bytes C3
// A9 21 it moves by 2, then by 1, and ends at 3.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text.substr(i));
    if (length == 0) {
      return false;
    }
    i += length;
  }
  return true;
}

// Each row gives the JSON key, a qualified name and the function that binds the member. A new
// paper member also needs a place in both writers and, if it is text, in readsBackUnchanged.
constexpr std::array<json::Field<models::Paper>, 7> kPaperFields{{
    {"title", "Paper.title", &json::bindText<&models::Paper::title>},
    {"abstract", "Paper.abstract", &json::bindText<&models::Paper::abstract>},
    {"arxiv_id", "Paper.arxiv_id", &json::bindText<&models::Paper::arxivId>},
    {"doi", "Paper.doi", &json::bindLooseText<&models::Paper::doi>},
    {"url", "Paper.url", &json::bindLooseText<&models::Paper::url>},
    {"year", "Paper.year", &json::bindLooseInteger<&models::Paper::year>},
    {"record_id", "Paper.record_id", &json::bindLooseText<&models::Paper::recordId>},
}};

}  // namespace

// Declared in the header as well, so it stands outside the unnamed namespace, which closes before
// it and opens again after it. It must precede kResultFields, which takes it as a template
// argument.
Status readResultPaper(const json::Value& value, models::Paper& paper) {
  return json::readRecord(value, paper, "Paper", kPaperFields);
}

namespace {

constexpr std::array<json::Field<models::Vote>, 5> kVoteFields{{
    {"model", "Vote.model", &json::bindText<&models::Vote::model>},
    {"decision", "Vote.decision", &json::bindText<&models::Vote::decision>},
    {"explanation", "Vote.explanation", &json::bindText<&models::Vote::explanation>},
    {"requests", "Vote.requests", &json::bindInteger<&models::Vote::requests>},
    {"credits", "Vote.credits", &json::bindNumber<&models::Vote::credits>},
}};

Status readVote(const json::Value& value, models::Vote& vote) {
  return json::readRecord(value, vote, "Vote", kVoteFields);
}

// The paper and votes rows name the readers of the nested objects, so one readRecord call on a
// result descends through all of it.
constexpr std::array<json::Field<models::Result>, 5> kResultFields{{
    {"paper", "Result.paper", &json::bindRecord<&models::Result::paper, readResultPaper>},
    {"decision", "Result.decision", &json::bindText<&models::Result::decision>},
    {"explanation", "Result.explanation", &json::bindText<&models::Result::explanation>},
    {"score", "Result.score", &json::bindNumber<&models::Result::score>},
    {"votes", "Result.votes", &json::bindList<&models::Result::votes, readVote>},
}};

Status readResult(const json::Value& value, models::Result& result) {
  return json::readRecord(value, result, "Result", kResultFields);
}

// Besides driving the decoding, the keys of this table tell decodeResultsToResume which lists to
// inspect.
constexpr std::array<json::Field<models::OrganizedResults>, 3> kResultsFields{{
    {"accepted", "OrganizedResults.accepted",
     &json::bindList<&models::OrganizedResults::accepted, readResult>},
    {"rejected", "OrganizedResults.rejected",
     &json::bindList<&models::OrganizedResults::rejected, readResult>},
    {"errors", "OrganizedResults.errors",
     &json::bindList<&models::OrganizedResults::errors, readResult>},
}};

// The member that decides the field `key` of a record: the last one whose key is `key` or
// matches it under simple case folding.
const json::Value* findField(const json::Value::Object& object, std::string_view key) {
  // The loop runs to the end instead of stopping at a match, so a later duplicate wins: with
  // "paper" followed by "Paper", the value of "Paper" is returned.
  const json::Value* found = nullptr;
  for (const json::Member& member : object) {
    if (member.key == key || equalFold(member.key, key)) {
      found = &member.value;
    }
  }
  return found;
}

// A record read back must say which paper it judged: an object with a "paper" object.
bool holdsPaper(const json::Value& record) {
  if (!record.isObject()) {
    return false;
  }
  // Only the kind of value is tested: null or a string fails, while an empty object passes.
  const json::Value* paper = findField(record.object(), "paper");
  return paper != nullptr && paper->isObject();
}

}  // namespace

ListName listFor(std::string_view decision) {
  // The comparison is case-sensitive, so "accept" is filed with the errors.
  if (decision == "ACCEPT") {
    return ListName::accepted;
  }
  if (decision == "REJECT") {
    return ListName::rejected;
  }
  return ListName::errors;
}

// Notes where each value begins and ends while the text grows. With three empty lists the values
// lie at 16 to 18, 34 to 36 and 50 to 52, each end being one past the last byte.
ResultsText encodeResults(const models::OrganizedResults& data) {
  const std::array<const std::optional<std::vector<models::Result>>*, 3> lists = {
      &data.accepted, &data.rejected, &data.errors};
  ResultsText doc;
  doc.text = "{\n";
  for (std::size_t i = 0; i < lists.size(); ++i) {
    doc.text += "  \"";
    doc.text += kListKeys[i];
    doc.text += "\": ";
    doc.listBegin[i] = doc.text.size();
    appendList(doc.text, *lists[i]);
    doc.listEnd[i] = doc.text.size();
    doc.text += i + 1 < lists.size() ? ",\n" : "\n";
  }
  doc.text += "}\n";
  return doc;
}

// Computes the edit without touching `doc`. Its offsets hold for the document as it stands now, so
// it has to be applied before another splice is computed. For an empty accepted list at 16 to 18
// and a block of 100 bytes, pos is 16, removed is 2 and inserted has 2 + 100 + 4 = 106 bytes. The
// next record of that list then goes in at 122 - 4 = 118, with nothing removed.
Splice appendSplice(const ResultsText& doc, ListName list, const models::Result& result) {
  const std::size_t begin = doc.listBegin[index(list)];
  const std::size_t end = doc.listEnd[index(list)];
  const std::string_view value = std::string_view(doc.text).substr(begin, end - begin);
  Splice splice;
  splice.list = list;
  if (value == "[]" || value == "null") {
    splice.pos = begin;
    splice.removed = value.size();
    splice.inserted = "[\n";
    appendResultBlock(splice.inserted, result);
    splice.inserted += kListClose;
  } else {
    // A non-empty list: the new block goes after the last one, before the closing bracket.
    splice.pos = end - kListClose.size();
    splice.inserted = ",\n";
    appendResultBlock(splice.inserted, result);
  }
  return splice;
}

// Keeps the offsets true after the edit. When 106 bytes replace 2, grown is 104: the accepted list
// now ends at 18 + 104 = 122 and the rejected one moves from 34 to 138. The edited list's own
// begin stays, as the edit lies at or after it. The subtraction is unsigned and relies on
// `inserted` being no shorter than `removed`, which holds for the splices appendSplice makes.
void applySplice(ResultsText& doc, const Splice& splice) {
  doc.text.replace(splice.pos, splice.removed, splice.inserted);
  const std::size_t grown = splice.inserted.size() - splice.removed;
  doc.listEnd[index(splice.list)] += grown;
  for (std::size_t i = index(splice.list) + 1; i < kListKeys.size(); ++i) {
    doc.listBegin[i] += grown;
    doc.listEnd[i] += grown;
  }
}

// Covers the paper, the result and each vote; a result without votes passes that part. A text
// member added to any of these has to be added here too.
bool readsBackUnchanged(const models::Result& result) {
  const auto voteOk = [](const models::Vote& vote) {
    return isValidUtf8(vote.model) && isValidUtf8(vote.decision) && isValidUtf8(vote.explanation);
  };
  return isValidUtf8(result.paper.title) && isValidUtf8(result.paper.abstract) &&
         isValidUtf8(result.paper.arxivId) && isValidUtf8(result.paper.doi) &&
         isValidUtf8(result.paper.url) && isValidUtf8(result.paper.recordId) &&
         isValidUtf8(result.decision) && isValidUtf8(result.explanation) &&
         (!result.votes || std::all_of(result.votes->begin(), result.votes->end(), voteOk));
}

Result<models::OrganizedResults> decodeResults(std::string_view text) {
  TRY_ASSIGN(const json::Value value, json::parseExactlyOne(text));
  models::OrganizedResults data;
  TRY(json::readRecord(value, data, "OrganizedResults", kResultsFields));
  return data;
}

// Works in two passes. While the parser runs, `take` turns each list element into a record and
// files it by key; afterwards the members of the root are checked, since repeated keys and values
// that are not lists show up only there. Records gathered before such a failure are discarded with
// the local lists.
Result<models::OrganizedResults> readResultsStream(
    const std::function<Result<std::size_t>(char* buffer, std::size_t capacity)>& read) {
  std::array<std::vector<models::Result>, 3> lists;
  // Matches keys exactly, unlike findField, so a document with "Accepted" is refused here.
  const auto listAt = [](std::string_view key) -> std::optional<std::size_t> {
    const auto* found = std::find(kListKeys.begin(), kListKeys.end(), key);
    return found == kListKeys.end()
               ? std::nullopt
               : std::optional(static_cast<std::size_t>(found - kListKeys.begin()));
  };
  const Error notPlain("not a document of the three lists alone");
  const json::OnElement take = [&](std::string_view key, json::Value element) -> Status {
    const auto list = listAt(key);
    if (!list) {
      return notPlain;
    }
    models::Result record;
    TRY(readResult(element, record));
    lists[*list].push_back(std::move(record));
    return {};
  };
  TRY_ASSIGN(const json::Value root, json::parseExactlyOne(read, take));
  if (!root.isObject()) {
    return notPlain;
  }
  models::OrganizedResults data;
  const std::array<std::optional<std::vector<models::Result>>*, 3> out = {
      &data.accepted, &data.rejected, &data.errors};
  // Catches a key that appears twice, whose elements `take` has already put together in one list.
  std::array<bool, 3> seen{};
  for (const json::Member& member : root.object()) {
    const auto list = listAt(member.key);
    if (!list || seen[*list]) {
      return notPlain;
    }
    seen[*list] = true;
    // An empty array gives a list that is present and empty, while null or a missing member leaves
    // it absent.
    if (member.value.isArray()) {
      *out[*list] = std::move(lists[*list]);
    } else if (!member.value.isNull() || !lists[*list].empty()) {
      return notPlain;
    }
  }
  return data;
}

// The checks run on the parsed tree because a decoded record would not show whether its paper was
// missing or just had empty members. Decoding then uses the same tree, so the text is parsed once.
Result<models::OrganizedResults> decodeResultsToResume(std::string_view text) {
  TRY_ASSIGN(const json::Value value, json::parseExactlyOne(text));
  if (!value.isObject()) {
    return json::typeError(value, "OrganizedResults", "object");
  }
  bool anyList = false;
  for (const auto& field : kResultsFields) {
    const json::Value* list = findField(value.object(), field.key);
    // The key alone is enough: a document whose one list is null still counts as a results file.
    anyList = anyList || list != nullptr;
    if (list == nullptr || !list->isArray()) {
      continue;  // null or absent; a list of the wrong kind fails when it is decoded
    }
    const json::Value::Array& records = list->array();
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!holdsPaper(records[i])) {
        // Records are counted from 1 in the message: the second one of the rejected list is
        // reported as record 2.
        return Error(fmt::format("record {} of the {} list has no paper", i + 1, field.key));
      }
    }
  }
  if (!anyList) {
    return Error("not a results file: it has no accepted, rejected or errors list");
  }
  models::OrganizedResults data;
  TRY(json::readRecord(value, data, "OrganizedResults", kResultsFields));
  return data;
}

Result<models::Result> decodeResultLine(std::string_view line) {
  TRY_ASSIGN(const json::Value value, json::parseExactlyOne(line));
  // holdsPaper would turn down a non-object too, but this test comes first so that the error names
  // the wrong type and not a missing paper.
  if (!value.isObject()) {
    return json::typeError(value, "Result", "object");
  }
  if (!holdsPaper(value)) {
    return Error("the record has no paper");
  }
  models::Result result;
  TRY(readResult(value, result));
  return result;
}

// Writes the members in the order appendResultBlock uses, leaving out those that are absent. The
// journal also hashes this text to compare records, so a member left out here would not count in
// that comparison.
std::string encodeResultLine(const models::Result& result) {
  json::Writer writer;
  writer.beginObject().key("paper").beginObject();
  writer.member("title", result.paper.title)
      .member("abstract", result.paper.abstract)
      .member("arxiv_id", result.paper.arxivId);
  writePaperExtras(writer, result.paper);
  writer.endObject();
  writer.member("decision", result.decision).member("explanation", result.explanation);
  if (result.score) {
    writer.key("score").number(*result.score);
  }
  if (result.votes) {
    writer.key("votes").beginArray();
    for (const models::Vote& vote : *result.votes) {
      writer.beginObject()
          .member("model", vote.model)
          .member("decision", vote.decision)
          .member("explanation", vote.explanation);
      if (vote.requests) {
        writer.key("requests").integer(*vote.requests);
      }
      if (vote.credits) {
        writer.key("credits").number(*vote.credits);
      }
      writer.endObject();
    }
    writer.endArray();
  }
  writer.endObject();
  std::string line = writer.take();
  // Must be the one raw line feed in the text: readJournal splits on it and takes a line without
  // it for an append cut short. Line feeds inside JSON strings are escaped.
  line += '\n';
  return line;
}

// The caller must have the paper object open in `writer` and close it afterwards.
void writePaperExtras(json::Writer& writer, const models::Paper& paper) {
  if (!paper.doi.empty()) {
    writer.member("doi", paper.doi);
  }
  if (!paper.url.empty()) {
    writer.member("url", paper.url);
  }
  if (paper.year) {
    writer.key("year").integer(*paper.year);
  }
  if (!paper.recordId.empty()) {
    writer.member("record_id", paper.recordId);
  }
}

Result<std::vector<models::Paper>> decodePapers(std::string_view text) {
  TRY_ASSIGN(const json::Value value, json::parseExactlyOne(text));
  std::optional<std::vector<models::Paper>> papers;
  TRY(json::readList(value, papers, "[]Paper", readResultPaper));
  // A list left unset by the reader comes back as an empty vector, so callers cannot tell the two
  // apart.
  return papers ? std::move(*papers) : std::vector<models::Paper>{};
}

}  // namespace quorlane::storage
