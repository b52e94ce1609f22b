/*
 * Turns stored verdicts back into lists of accepted and rejected results. processJsonFile tries
 * three decoders in turn and reports only the last one's error, though a file that cannot be
 * opened or read ends it at once. readFallbackDecisions instead goes line by line and passes over
 * what it cannot read. Field tables map the JSON keys to members; status arrays and fallback lines
 * both pass through StatusRecord, which judged turns into a result. Lists stay in file order until
 * rankByScore is called.
 */
#include "lib/decisions.hpp"

#include "base/files.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "storage/results_file.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace quorlane::lib {
namespace {

// An element of the status array.
struct StatusRecord {
  models::Paper paper;
  std::string explanation;
  std::string status;
  // Filled from fallback lines only: kStatusFields has no score row, so results from a status
  // array carry none.
  std::optional<double> score;
};

constexpr std::string_view kAccept = "ACCEPT";
constexpr std::string_view kReject = "REJECT";

// Moves the paper and explanation out, so the record must not be used afterwards. The decision
// word comes from the caller because a status array spells its verdicts differently ("accepted",
// not "ACCEPT").
models::Result judged(StatusRecord&& record, std::string_view decision) {
  return {.paper = std::move(record.paper),
          .decision = std::string(decision),
          .explanation = std::move(record.explanation),
          .score = record.score};
}

// There is no row for a decision key; readDecisionData sets that member once the lists are read.
constexpr std::array<json::Field<models::Result>, 3> kDecisionFields{{
    {"paper", "PaperDecision.paper",
     &json::bindRecord<&models::Result::paper, storage::readResultPaper>},
    {"explanation", "PaperDecision.explanation", &json::bindText<&models::Result::explanation>},
    {"score", "PaperDecision.score", &json::bindNumber<&models::Result::score>},
}};

quorlane::Status readDecision(const json::Value& value, models::Result& decision) {
  return json::readRecord(value, decision, "PaperDecision", kDecisionFields);
}

constexpr std::array<json::Field<DecisionData>, 2> kDecisionDataFields{{
    {"accepted", "DecisionData.accepted", &json::bindList<&DecisionData::accepted, readDecision>},
    {"rejected", "DecisionData.rejected", &json::bindList<&DecisionData::rejected, readDecision>},
}};

Result<DecisionData> readDecisionData(const json::Value& value) {
  DecisionData data;
  TRY(json::readRecord(value, data, "DecisionData", kDecisionDataFields));
  // The list a record stands in is its verdict.
  for (models::Result& record : data.accepted) {
    record.decision = kAccept;
  }
  for (models::Result& record : data.rejected) {
    record.decision = kReject;
  }
  return data;
}

constexpr std::array<json::Field<StatusRecord>, 3> kStatusFields{{
    {"paper", "StatusRecord.paper",
     &json::bindRecord<&StatusRecord::paper, storage::readResultPaper>},
    {"explanation", "StatusRecord.explanation", &json::bindText<&StatusRecord::explanation>},
    {"status", "StatusRecord.status", &json::bindText<&StatusRecord::status>},
}};

quorlane::Status readStatusRecord(const json::Value& value, StatusRecord& record) {
  return json::readRecord(value, record, "StatusRecord", kStatusFields);
}

// The first JSON value of the open file, as a results object.
Result<DecisionData> decodeFirstValue(const File& file) {
  // The parser asks for bytes through this callback as it needs them. It refers to `file`, which
  // outlives the parse.
  const json::ByteReader reader = [&](char* buffer, std::size_t capacity) {
    return file.readSome(buffer, capacity);
  };
  TRY_ASSIGN(const json::Value value, json::parseFirstValue(reader));
  return readDecisionData(value);
}

Result<DecisionData> decodeStatusArray(std::string_view text, const Print& print) {
  TRY_ASSIGN(const json::Value value, json::parseExactlyOne(text));
  std::vector<StatusRecord> records;
  TRY(json::readList(value, records, "[]StatusRecord", readStatusRecord));
  DecisionData data;
  // Warnings can start only after the whole list has been read, so a text that fails as a status
  // array prints none before the next decoder is tried.
  for (StatusRecord& record : records) {
    // The match is exact: "Accepted" with a capital gets the warning, and its paper goes into
    // neither list.
    if (record.status == "accepted") {
      data.accepted.push_back(judged(std::move(record), kAccept));
    } else if (record.status == "rejected") {
      data.rejected.push_back(judged(std::move(record), kReject));
    } else {
      print(fmt::format("Warning: Paper '{}' has unknown status '{}'\n", record.paper.title,
                        record.status));
    }
  }
  return data;
}

// A line of the fallback file: a result with its decision word, kept in `Status`.
constexpr std::array<json::Field<StatusRecord>, 4> kFallbackFields{{
    {"paper", "Result.paper", &json::bindRecord<&StatusRecord::paper, storage::readResultPaper>},
    {"decision", "Result.decision", &json::bindText<&StatusRecord::status>},
    {"explanation", "Result.explanation", &json::bindText<&StatusRecord::explanation>},
    {"score", "Result.score", &json::bindNumber<&StatusRecord::score>},
}};

Result<DecisionData> decodeWholeObject(std::string_view text) {
  TRY_ASSIGN(const json::Value value, json::parseExactlyOne(text));
  return readDecisionData(value);
}

}  // namespace

Result<DecisionData> processJsonFile(const std::string& inputPath) {
  return processJsonFile(inputPath, printOut);
}

Result<DecisionData> processJsonFile(const std::string& inputPath, const Print& print) {
  TRY_ASSIGN(const File file, wrap(File::open(inputPath, O_RDONLY), "error opening input file"));
  if (auto data = decodeFirstValue(file); data.ok()) {
    return data;
  }
  // Read afresh by path, because the first attempt has already taken bytes from the open file.
  TRY_ASSIGN(const std::string text, wrap(readFile(inputPath), "error reading input file"));
  if (auto data = decodeStatusArray(text, print); data.ok()) {
    return data;
  }
  return wrap(decodeWholeObject(text), "error decoding JSON");
}

void rankByScore(DecisionData& data) {
  // A scored record goes before one without a score, and two without are equal, which lets the
  // stable sort keep their order. Scores 0.4, none, 0.9 become 0.9, 0.4, none.
  const auto higher = [](const models::Result& a, const models::Result& b) {
    return a.score.has_value() && (!b.score || *a.score > *b.score);
  };
  std::stable_sort(data.accepted.begin(), data.accepted.end(), higher);
  std::stable_sort(data.rejected.begin(), data.rejected.end(), higher);
}

Result<DecisionData> readFallbackDecisions(const std::string& path, std::uint64_t offset) {
  auto text = readFile(path);
  if (!text.ok()) {
    // Only a missing file counts as empty; another failure, such as a denied permission, is
    // returned as an error.
    if (text.error().osErrorCode() == ENOENT) {
      return DecisionData{};
    }
    return Error::wrap("error reading fallback file", std::move(text).error());
  }
  DecisionData data;
  // The offset is held to the text's size because substr throws beyond it; a file now shorter than
  // the offset gives no records. `rest` points into `text`, which must stay alive through the
  // loop.
  std::string_view rest =
      std::string_view(*text).substr(std::min<std::uint64_t>(offset, text->size()));
  while (!rest.empty()) {
    // Without a newline, find gives npos and the minimum makes the rest the last line. For
    // "{}\n{}" the first pass takes 2 bytes and drops 3; the second takes 2 and drops 2, which
    // ends the loop.
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    auto value = json::parseExactlyOne(line);
    StatusRecord record;
    if (!value.ok() || !json::readRecord(*value, record, "Result", kFallbackFields).ok()) {
      continue;
    }
    // Another decision word drops the record without a warning, unlike in decodeStatusArray.
    if (record.status == "ACCEPT") {
      data.accepted.push_back(judged(std::move(record), kAccept));
    } else if (record.status == "REJECT") {
      data.rejected.push_back(judged(std::move(record), kReject));
    }
  }
  return data;
}

}  // namespace quorlane::lib
